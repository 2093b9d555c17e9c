#!/usr/bin/env bash
# Installs what is missing, builds the suite's programs and libraries (not the tests and benchmarks: ./test.sh
# builds those), installs them into build/suite, and starts the suite from there on the simulated boards of
# sim/profiles/default/.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh build --target cxp_suite
# The install also makes the simulated boards' firmware folder (boot images, stage-2 designs and their
# "firmware_info.dat") in build/suite/sysroot when it is missing; delete it to have it made again. The driver
# host and fw_manager take it from CORVANE_CXP_SYSROOT, else from "sysroot" beside the programs.
suite=$PWD/build/suite
cmake --install build --prefix "$suite" >/dev/null
echo "run: suite installed in $suite"
if [[ -n "${CORVANE_CXP_SYSROOT:-}" ]]; then
    echo "run: firmware folder $CORVANE_CXP_SYSROOT (from CORVANE_CXP_SYSROOT)"
else
    echo "run: firmware folder $suite/sysroot"
fi
exec scripts/start_suite.sh "$suite"
