#!/usr/bin/env bash
# Installs what is missing, builds, and starts the suite on the simulated boards of sim/profiles/default/.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh build
exec scripts/start_suite.sh build/bin
