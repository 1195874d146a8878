#!/bin/bash
# Runs the hosted-editor test: the built VST3 bundle in a JUCE host, on its own Xvfb, talking to the
# local mock service at the plug-in's built-in service address. Inside a private network namespace
# (tests/e2e/netns_run.sh) and a private mount namespace, the service name resolves to 127.0.0.1
# through a bind-mounted hosts file, and a throw-away test CA joins the system trust store through a
# bind-mounted CA bundle, so the shipped bundle runs unchanged, with peer verification on, and
# nothing leaves the machine. The hosts file and resolv.conf are writable copies in the work folder
# (TV_HOSTED_WORK), beside the texts of a working and an offline name service, and a name server on
# 127.0.0.1 takes every query and answers none: a test can make every lookup work, fail at once or
# hang (tests/ui/hosted/HostedSupport.h).
#
#   run_hosted.sh HOST_TEST_BINARY BUNDLE [--listener] [gtest options]
#
# HOST_TEST_BINARY may be any host program that takes the bundle first (the host-holds benchmark too).
#
# --listener: a headless Chromium listener (tests/e2e harness) opens the link and checks that it
# hears 440 Hz left and 660 Hz right before the test clicks Stop.
# Exit status: 0 passed; 1 failed; 77 a prerequisite is missing (a failure when CI=true).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
service_host=signaling.torvel.invalid

. "$root/tests/common/netns_prereqs.sh" || exit 2

[ $# -ge 2 ] || { echo "usage: $0 HOST_TEST_BINARY BUNDLE [--listener] [gtest options]" >&2; exit 2; }

if [ "${TV_HOSTED_INNER:-}" != "1" ]; then
    command -v Xvfb >/dev/null || missing "Xvfb (Debian package xvfb)"
    command -v openssl >/dev/null || missing openssl
    need_namespaces
    if [ "${3:-}" = "--listener" ]; then
        [ -x "${TV_E2E_CHROMIUM:-/usr/bin/chromium}" ] || missing "Chromium (Debian package chromium)"
        command -v node >/dev/null || missing "node (Debian package nodejs)"
        command -v certutil >/dev/null || missing "certutil (Debian package libnss3-tools)"
        [ -f "$root/tests/e2e/node_modules/playwright-core/package.json" ] || missing "playwright-core (run 'npm ci' in tests/e2e)"
    fi
    exec env TV_HOSTED_INNER=1 bash "$root/tests/e2e/netns_run.sh" unshare --mount --propagation private -- bash "$0" "$@"
fi

# ---- inside the namespaces from here on
binary=$1
bundle=$2
shift 2
listener=0
if [ "${1:-}" = "--listener" ]; then listener=1; shift; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-hosted-XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    [ "${TV_HOSTED_KEEP:-}" = "1" ] && echo "run_hosted.sh: kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# Test CA and a server certificate for the service's name; no key outlives this folder.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Torvel hosted test CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null || exit 4
openssl req -newkey rsa:2048 -nodes -subj "/CN=$service_host" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null || exit 4
printf 'subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' "$service_host" > "$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 1 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null || exit 4

cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" > "$work/ca-certificates.crt"
mount --bind "$work/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt || exit 4
cp /etc/hosts "$work/hosts.offline"
{ cat /etc/hosts; echo "127.0.0.1 $service_host"; } > "$work/hosts.working"
cp "$work/hosts.working" "$work/hosts"
mount --bind "$work/hosts" /etc/hosts || exit 4
cp /etc/resolv.conf "$work/resolv.working" 2>/dev/null || : > "$work/resolv.working"
cp "$work/resolv.working" "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf || exit 4
export TV_HOSTED_WORK=$work

start_silent_name_server "$work" || exit 4
pids+=("$silent_name_server")

static_args=()
[ -d "$root/tests/e2e" ] && static_args=(--static-dir "$root/tests/e2e")
/usr/bin/python3 "$root/tests/mock_signaling/mock_service.py" --cert "$work/server.pem" --key "$work/server.key" \
    --host 0.0.0.0 --port 443 "${static_args[@]}" > "$work/mock.out" 2> "$work/mock.err" &
pids+=($!)
for _ in $(seq 1 300); do grep -q '^PORT' "$work/mock.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^PORT' "$work/mock.out" || { echo "mock service did not start" >&2; cat "$work/mock.err" >&2; exit 4; }

display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
export DISPLAY=$display

mkdir -p "$work/home"
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME

if [ $listener = 1 ]; then
    export TV_HOSTED_LISTENER_DONE="$work/listener.done"
    bash "$here/listen_hosted.sh" "$work" "$TV_HOSTED_LISTENER_DONE" &
    pids+=($!)
fi

"$binary" "$bundle" "$@"
status=$?
if [ $status -ne 0 ]; then
    echo "---- mock service (last lines)" >&2
    tail -20 "$work/mock.err" >&2
    echo "---- plug-in log (last lines)" >&2
    tail -30 "$HOME/.config/TorvelVey/torvel_vey.log" >&2 2>/dev/null
fi
exit $status
