#!/usr/bin/env bash
# Starts what the suite has to run on the simulated boards: the driver host serving the default profiles.
# Usage: scripts/start_suite.sh BIN_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$1" && pwd)
devdir=${CORVANE_CXP_DEVDIR:-${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/corvane_cxp}}
devdir=${devdir:-/tmp/corvane_cxp-$(id -u)}
host="$bin/corvane_cxp_host"
profiles=("$top"/sim/profiles/default/*.json)
# The viewer runs in the program folder (it finds its icons under res/ there) and loads the producer
# from there; without a display it is not started and the command to start it is shown instead.
start_viewer() {
    local viewer="$bin/vantio_viewer"
    [[ -x "$viewer" ]] || return 0
    local env=(GENICAM_GENTL64_PATH_BRENLY="$bin/" GENICAM_GENTL64_PATH="$bin/" CORVANE_CXP_DEVDIR="$devdir")
    if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
        mkdir -p -m 0700 "$devdir"
        # One viewer at a time: the producer serves one process, so a second viewer would show an empty tree.
        local running
        running=$(cat "$devdir/viewer.pid" 2>/dev/null || true)
        if [[ -n "$running" ]] && [[ "$(cat "/proc/$running/comm" 2>/dev/null)" == vantio_viewer ]]; then
            echo "run: viewer already running (pid $running, log in $devdir/viewer.log); close it to start another"
            return 0
        fi
        (
            cd "$bin" || exit 1
            env "${env[@]}" nohup "$viewer" >"$devdir/viewer.log" 2>&1 &
            echo $! >"$devdir/viewer.pid"
        )
        echo "run: viewer started (pid $(cat "$devdir/viewer.pid"), log in $devdir/viewer.log); close its window to stop it"
    else
        echo "run: no display; start the viewer with: cd $bin && ${env[*]} ./vantio_viewer"
    fi
}
if [[ ! -x "$host" ]] || ! "$host" --version >/dev/null 2>&1 || [[ ! -e "${profiles[0]}" ]]; then
    echo "run: build finished in $bin; the driver host is not part of this build yet, no boards started."
    start_viewer
    exit 0
fi
[[ -d "$devdir" ]] || mkdir -p -m 0700 "$devdir"
if [[ -f "$devdir/host.pid" ]] && kill -0 "$(cat "$devdir/host.pid")" 2>/dev/null; then
    echo "run: driver host already running (pid $(cat "$devdir/host.pid")), boards in $devdir"
    start_viewer
    exit 0
fi
CORVANE_CXP_DEVDIR="$devdir" nohup "$host" "${profiles[@]}" >"$devdir/host.log" 2>&1 &
echo $! >"$devdir/host.pid"
for _ in $(seq 1 100); do
    ls "$devdir"/board0 >/dev/null 2>&1 && break
    sleep 0.1
done
echo "run: driver host started (pid $(cat "$devdir/host.pid")) with ${#profiles[@]} simulated board(s); device nodes in $devdir, log in $devdir/host.log"
echo "run: programs are in $bin (set GENICAM_GENTL64_PATH=$bin/ for the producer); stop with: kill \$(cat $devdir/host.pid)"
start_viewer
