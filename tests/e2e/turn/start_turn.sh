#!/bin/bash
# Starts Debian's coturn for the harness, inside the caller's network namespace.
#
#   start_turn.sh WORK_DIR LISTEN_IP [udp|tcp|tls|all]
#
# WORK_DIR must hold server.pem / server.key from make_certs.sh; the config,
# pid file and log are written there. Clients reach the server on LISTEN_IP:
# UDP+TCP 3478 and TLS 5349. With udp, tcp or tls only that client transport is
# served (a client that quietly used another one then fails instead of passing). Relayed addresses are on 127.0.0.1, where neither
# Chromium nor libnice gathers host candidates, so a relayed pair can only be
# formed through the relay itself. Long-term credentials: the static test user
# from turn_env.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: start_turn.sh WORK_DIR LISTEN_IP}
listen_ip=${2:?usage: start_turn.sh WORK_DIR LISTEN_IP}
only=${3:-all}
case "$only" in
    udp) restrict=$'no-tcp\nno-tls' ;;
    tcp) restrict=$'no-udp\nno-tls' ;;
    tls) restrict=$'no-udp\nno-tcp' ;;
    all) restrict="" ;;
    *) echo "start_turn.sh: transport must be udp, tcp, tls or all" >&2; exit 2 ;;
esac
# shellcheck source=turn_env.sh
. "$here/turn_env.sh"

if [ "${TV_E2E_NETNS:-}" != "1" ]; then
    echo "start_turn.sh: refusing to start outside the test network namespace" >&2
    exit 2
fi

conf="$work/turnserver.conf"
cat > "$conf" <<CONF
listening-ip=$listen_ip
relay-ip=127.0.0.1
listening-port=$TV_TURN_PORT
tls-listening-port=$TV_TURNS_PORT
min-port=49152
max-port=49999
fingerprint
lt-cred-mech
user=$TV_TURN_USER:$TV_TURN_PASS
realm=$TV_TURN_REALM
cert=$work/server.pem
pkey=$work/server.key
no-dtls
no-tlsv1
no-tlsv1_1
no-cli
no-rfc5780
no-stun-backward-compatibility
allow-loopback-peers
no-multicast-peers
pidfile=$work/turnserver.pid
userdb=$work/turndb
relay-threads=2
log-file=$work/turnserver.log
simple-log
verbose
$restrict
CONF

rm -f "$work/turnserver.pid" "$work/turnserver.log"
turnserver -c "$conf" >"$work/turnserver.out" 2>&1 &
echo $! > "$work/turnserver.child"

# Wait until all three listeners are up (bounded: 60 s).
for _ in $(seq 1 600); do
    if ! kill -0 "$(cat "$work/turnserver.child")" 2>/dev/null; then
        echo "start_turn.sh: turnserver exited; log follows" >&2
        cat "$work/turnserver.out" "$work/turnserver.log" 2>/dev/null | tail -40 >&2
        exit 1
    fi
    up_udp=$(ss -Hlnu "sport = :$TV_TURN_PORT" | grep -c . || true)
    up_tcp=$(ss -Hlnt "sport = :$TV_TURN_PORT" | grep -c . || true)
    up_tls=$(ss -Hlnt "sport = :$TV_TURNS_PORT" | grep -c . || true)
    case "$only" in
        udp) [ "$up_udp" -gt 0 ] && exit 0 ;;
        tcp) [ "$up_tcp" -gt 0 ] && exit 0 ;;
        tls) [ "$up_tls" -gt 0 ] && exit 0 ;;
        all) [ "$up_udp" -gt 0 ] && [ "$up_tcp" -gt 0 ] && [ "$up_tls" -gt 0 ] && exit 0 ;;
    esac
    sleep 0.1
done
echo "start_turn.sh: turnserver did not open its $only ports in 60 s" >&2
tail -40 "$work/turnserver.log" >&2 2>/dev/null || true
exit 1
