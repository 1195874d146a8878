#!/bin/bash
# Stops the coturn that start_turn.sh started from WORK_DIR (by its own pid only).
#   stop_turn.sh WORK_DIR
set -uo pipefail
work=${1:?usage: stop_turn.sh WORK_DIR}
pidfile="$work/turnserver.child"
[ -f "$pidfile" ] || exit 0
pid=$(cat "$pidfile")
if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
fi
rm -f "$pidfile"
exit 0
