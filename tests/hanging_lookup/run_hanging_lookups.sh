#!/bin/bash
# Runs a command in a world where every name lookup hangs: a private network namespace with only
# loopback, and a private mount namespace whose /etc/resolv.conf names one name server on 127.0.0.1
# that takes every query and answers none (each lookup gives up after TV_LOOKUP_HANG_SECONDS, 20 s
# unless set; at most 30). Nothing leaves the machine; addresses in the hosts file and literal IP
# addresses still work.
#
#   run_hanging_lookups.sh COMMAND [ARGS...]
#
# With TV_LOOKUPS_HANG_OVER_TCP=1 the name server answers every query "truncated" and holds the
# resolver's TCP connection open without answering: each lookup then waits until the name server is
# sent SIGUSR1 (its process id in TV_NAME_SERVER_PID), whatever the time-out.
#
# Inside, TV_LOOKUPS_HANG=1 and TV_LOOKUP_HANG_SECONDS are set. Exit status: the command's; 77 when the namespaces can't be
# made (a failure when CI=true).
set -uo pipefail

. "$(dirname "$0")/../common/netns_prereqs.sh" || exit 2

[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

if [ "${TV_LOOKUPS_HANG_INNER:-}" != "1" ]; then
    command -v ip >/dev/null || missing "ip (iproute2)"
    need_namespaces
    # And a PID namespace whose first process is this script: when the outer process ends in any
    # way, --kill-child kills the script and the kernel every process of the namespace with it (the
    # name server, the command, whatever it started). Its own /proc matches the ids used inside.
    exec unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc \
        -- env TV_LOOKUPS_HANG_INNER=1 bash "$0" "$@"
fi

# ---- inside the namespaces from here on
work=$(mktemp -d "${TMPDIR:-/tmp}/tv-hanging-XXXXXX")
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up || exit 4

if [ "${TV_LOOKUPS_HANG_OVER_TCP:-}" = "1" ]; then
    start_holding_name_server "$work" || exit 4
else
    start_silent_name_server "$work" || exit 4
fi
server=$silent_name_server

hang=${TV_LOOKUP_HANG_SECONDS:-20}
printf 'nameserver 127.0.0.1\noptions timeout:%s attempts:1\n' "$hang" > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf || exit 4

TV_LOOKUPS_HANG=1 TV_LOOKUP_HANG_SECONDS=$hang TV_NAME_SERVER_PID=$server "$@"
