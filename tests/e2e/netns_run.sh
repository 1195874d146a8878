#!/bin/bash
# Runs a command inside a private network namespace so that nothing it does can
# reach beyond this machine, and a private PID namespace so that nothing it starts
# outlives it. The network namespace has loopback plus one veth pair
# (198.18.0.1 <-> 198.18.0.2, the benchmarking range) and a default route, because
# Chromium gathers no ICE candidate when loopback is the only interface.
#
#   netns_run.sh COMMAND [ARGS...]
#
# Inside, TV_E2E_NETNS=1 is set and the addresses are exported as
# TV_E2E_ADDR_A / TV_E2E_ADDR_B.
set -euo pipefail

if [ "${TV_E2E_NETNS:-}" != "1" ]; then
    if [ $# -eq 0 ]; then
        echo "usage: $0 COMMAND [ARGS...]" >&2
        exit 2
    fi
    # The command is the PID namespace's first process: when this process ends in any way (ctest's
    # time-out, SIGKILL), --kill-child kills it, and with it the kernel kills every process of the
    # namespace (coturn, the mock service, Chromium, Xvfb, the host), wherever they hang in the
    # tree. The namespace's own /proc shows the ids that getpid() and gettid() give inside.
    exec unshare --net --pid --fork --kill-child --mount-proc -- env TV_E2E_NETNS=1 bash "$0" "$@"
fi

# IPv4 only: IPv6 link-local addresses would appear a moment after the links come
# up, which Chromium reports as a network change in the middle of a test.
for knob in /proc/sys/net/ipv6/conf/default/disable_ipv6 /proc/sys/net/ipv6/conf/all/disable_ipv6; do
    if [ -w "$knob" ]; then echo 1 > "$knob"; fi
done
ip link set lo up
ip link add tve0 type veth peer name tve1
ip addr add 198.18.0.1/24 dev tve0
ip addr add 198.18.0.2/24 dev tve1
ip link set tve0 up
ip link set tve1 up
ip route add default dev tve0

# Start only once both ends report carrier (bounded: 30 s).
for _ in $(seq 1 300); do
    if ip -o link show tve0 | grep -q 'state UP' && ip -o link show tve1 | grep -q 'state UP'; then
        break
    fi
    sleep 0.1
done

export TV_E2E_ADDR_A=198.18.0.1
export TV_E2E_ADDR_B=198.18.0.2
exec "$@"
