#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with CTest.
#   ./test.sh              normal build in build/
#   ./test.sh --sanitize   address + undefined-behaviour build in build-asan/
# Any further arguments go to ctest (for example: -L genapi, -LE slow, -R Ini).
set -euo pipefail
cd "$(dirname "$0")"
dir=build
opts=()
if [[ ${1:-} == --sanitize ]]; then
    shift
    dir=build-asan
    opts=(-DCXP_SANITIZE=ON)
fi
scripts/setup.sh
scripts/build.sh "$dir" "${opts[@]}"
cd "$dir"
exec ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
