#!/usr/bin/env bash
# Runs a command on an X display of its own: a fresh Xvfb with its own authorisation cookie, ended (and its
# files removed) when the command ends. The GUI tests run through this script.
#   cmake/run_on_xvfb.sh COMMAND [ARGS...]      exit status: the command's, or 1 when no server started
#
# Why not `xvfb-run -a`: its free display number comes from a scan for lock files, and commands started at the
# same moment were handed the same number (one of them then talks to the other's server without its cookie, or
# loses the server when the other ends). Here the server chooses the number itself (-displayfd): it takes one
# only once it holds that display's socket, so no two servers share one. And the server does not reset when
# its last client leaves (-noreset): a program that closes its display and opens it again at once (a second
# window after the first) otherwise meets the reset and has its new connection dropped.
set -uo pipefail
if (($# == 0)); then
    echo "run_on_xvfb.sh: usage: run_on_xvfb.sh COMMAND [ARGS...]" >&2
    exit 2
fi
start_bound=60   # seconds for the server to come up; it takes well under one even on a loaded machine
dir=$(mktemp -d "${TMPDIR:-/tmp}/xvfb-test.XXXXXX") || exit 1
server=
stop_server() {
    if [[ -n $server ]]; then
        kill -TERM "$server" 2>/dev/null
        # A bounded wait: a server that ignores the request is killed after 10 s.
        (
            exec >/dev/null 2>&1
            sleep 10 &
            nap=$!
            trap 'kill "$nap"; exit 0' TERM
            wait "$nap"
            kill -KILL "$server"
        ) &
        local watchdog=$!
        wait "$server" 2>/dev/null
        kill "$watchdog" 2>/dev/null
        wait "$watchdog" 2>/dev/null
        server=
    fi
    rm -rf "$dir"
}
trap stop_server EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The cookie is written before the display number is known: an entry for any display of this machine.
auth=$dir/Xauthority
touch "$auth"
cookie=$(mcookie) || exit 1
printf 'ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n' "$cookie" |
    xauth -q -f "$auth" nmerge - || { echo "run_on_xvfb.sh: could not write the cookie" >&2; exit 1; }

# The server writes its display number to its standard output once it accepts connections, and is ended by the
# kernel if this script dies without its clean-up (setpriv's parent-death signal).
exec {numbers}< <(exec setpriv --pdeathsig TERM Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset \
                      -auth "$auth" </dev/null 2>"$dir/xvfb.log")
server=$!
display=
read -r -t "$start_bound" -u "$numbers" display
exec {numbers}<&-
if [[ ! $display =~ ^[0-9]+$ ]]; then
    echo "run_on_xvfb.sh: Xvfb did not start within ${start_bound} s; its output:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi

DISPLAY=:$display XAUTHORITY=$auth "$@"
