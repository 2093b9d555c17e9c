#!/usr/bin/env bash
# Runs the test suite again and again under parallel load and prints every failure with its test and run.
#   scripts/stress.sh [options] [-- further ctest arguments]
#     -n RUNS       full runs, one after the other (default 5)
#     -j JOBS       tests at once in each run (default twice the cores)
#     -k REPEATS    each run is `ctest --repeat until-fail:REPEATS` (default 1)
#     -s SUITES     suites at the same time, each with -j JOBS (default 1)
#     -c HOGS       busy-looping processes beside the suites for the whole time (default 0)
#     --sanitize    the address and undefined-behaviour build (build-asan/) in place of build/
#     --no-build    runs what is built, without building first
#   Examples: scripts/stress.sh -n 20 -s 2 -c 4
#             scripts/stress.sh -n 50 -k 1 -- -R 'CoaxDiscovery|JxConsumer'
# Each run's output is kept in build*/stress/; the summary at the end lists every failed test by run. The suites
# share the build tree (the programs and build/bin); each runs CTest from a folder of its own in build*/stress/,
# which holds what CTest writes for it (Testing/Temporary: its log and cost data) and its listing of build/bin
# for the leftover check.
# Exits 1 when any test failed, 0 when none did.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=5 jobs=$(( $(nproc) * 2 )) repeats=1 suites=1 hogs=0 dir=build opts=() build=1
while (($# > 0)); do
    case $1 in
        -n) runs=$2; shift 2 ;;
        -j) jobs=$2; shift 2 ;;
        -k) repeats=$2; shift 2 ;;
        -s) suites=$2; shift 2 ;;
        -c) hogs=$2; shift 2 ;;
        --sanitize) dir=build-asan; opts=(-DCXP_SANITIZE=ON); shift ;;
        --no-build) build=0; shift ;;
        --) shift; break ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        *) echo "stress.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
for n in "$runs" "$jobs" "$repeats" "$suites" "$hogs"; do
    [[ $n =~ ^[0-9]+$ ]] || { echo "stress.sh: counts are whole numbers" >&2; exit 2; }
done
cd "$top"
if ((build)); then
    scripts/setup.sh
    scripts/build.sh "$dir" "${opts[@]}"
fi
[[ -f $dir/CTestTestfile.cmake ]] || { echo "stress.sh: $dir is not built (run without --no-build)" >&2; exit 2; }
# The test lists of the gtest programs are written when CTest first reads the tree after a build; two suites
# starting at once would both write them and one could read a half-written list (and miss tests). List once first.
( cd "$dir" && ctest -N >/dev/null 2>&1 )
out=$top/$dir/stress/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"

hog_pids=()
stop_hogs() {
    local p
    for p in "${hog_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${hog_pids[@]}"; do wait "$p" 2>/dev/null || true; done
    hog_pids=()
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM
for ((h = 0; h < hogs; ++h)); do
    ( while :; do :; done ) &
    hog_pids+=($!)
done

echo "stress: $runs run(s) of $suites suite(s) at -j $jobs, repeat until-fail:$repeats, $hogs hog(s), in $dir;" \
     "logs in $out"
failed_runs=0
for ((r = 1; r <= runs; ++r)); do
    pids=()
    for ((s = 1; s <= suites; ++s)); do
        log=$out/run$r.suite$s.log
        # Each suite has its own CTest folder, which takes the build tree's tests in, so that two suites never
        # share CTest's own files or the listing of build/bin; the cost data of the last build-tree run orders
        # the tests as there.
        suite_dir=$out/run$r.suite$s
        mkdir -p "$suite_dir/Testing/Temporary"
        printf 'subdirs("%s")\n' "$top/$dir" >"$suite_dir/CTestTestfile.cmake"
        if [[ -f $dir/Testing/Temporary/CTestCostData.txt ]]; then
            cp "$dir/Testing/Temporary/CTestCostData.txt" "$suite_dir/Testing/Temporary/"
        fi
        ( cd "$suite_dir" && CXP_BIN_LISTING="$suite_dir/bin_listing.txt" \
              ctest --output-on-failure --timeout 600 -j "$jobs" --repeat "until-fail:$repeats" \
              --output-junit "$out/run$r.suite$s.xml" "$@" >"$log" 2>&1 ) &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || true; done
    for ((s = 1; s <= suites; ++s)); do
        log=$out/run$r.suite$s.log
        summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (ctest ended early)")
        echo "run $r suite $s: $summary"
        if grep -qE '^The following tests FAILED:' "$log" || ! grep -qE '^100% tests passed' "$log"; then
            failed_runs=$((failed_runs + 1))
            sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' |
                sed -E "s/^\s+/  FAILED run $r suite $s: #/" || true
        fi
    done
done

echo
echo "stress: $((runs * suites)) suite run(s), $failed_runs with failures; logs in $out"
if ((failed_runs > 0)); then
    echo "failures (test: what it said) -- see the logs for the whole output:"
    for log in "$out"/run*.log; do
        # gtest's own failure lines name the test case inside the CTest test.
        grep -E '^\[  FAILED  \] [A-Za-z0-9_/.]+(, where| \()' "$log" | sort -u |
            sed "s|^|  $(basename "$log" .log): |" || true
    done
    exit 1
fi
