#!/usr/bin/env bash
# Installs what is missing, builds, prepares the simulated boards' firmware folder, and starts the suite on the
# simulated boards of sim/profiles/default/.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh build
# The firmware folder of the simulated boards (boot images, stage-2 designs and their "firmware_info.dat"), made
# by the simulator's own generator. The driver host and fw_manager take it from CORVANE_CXP_SYSROOT, else from
# "sysroot" beside the programs: a folder named by CORVANE_CXP_SYSROOT is the user's and is left alone; the
# default one is made when it is missing (delete it to make it again).
if [[ -n "${CORVANE_CXP_SYSROOT:-}" ]]; then
    echo "run: firmware folder $CORVANE_CXP_SYSROOT (from CORVANE_CXP_SYSROOT)"
elif [[ ! -d build/bin/sysroot/VirarUrororuZozi ]]; then
    build/bin/cxp_sim_fwgen tree build/bin/sysroot >/dev/null
    echo "run: firmware folder of the simulated boards made in $PWD/build/bin/sysroot"
else
    echo "run: firmware folder $PWD/build/bin/sysroot"
fi
exec scripts/start_suite.sh build/bin
