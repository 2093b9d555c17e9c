#!/usr/bin/env bash
# Configures (once) and builds the tree.
# Usage: scripts/build.sh BUILD_DIR [--target TARGET] [cmake -D options...]
# Without --target everything is built (the suite, its tests, fuzz targets and benchmarks).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
target=()
if [[ ${1:-} == --target ]]; then
    target=(--target "$2")
    shift 2
fi
if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
elif (($# > 0)); then
    cmake "$dir" "$@" >/dev/null
fi
jobs=$(nproc)
cmake --build "$dir" -j "$jobs" "${target[@]}"
