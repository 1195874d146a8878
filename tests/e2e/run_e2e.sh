#!/bin/bash
# Single entry point of the browser end-to-end tests. Installs nothing: it checks
# what it needs, moves into a private network namespace, makes a throw-away test
# CA, starts coturn there, and runs one scenario of driver.mjs.
#
#   run_e2e.sh SCENARIO [--sender PATH] [--verbose] [--stdio] [--tone-ms N] [--pause-ms N]
#   run_e2e.sh plugin-SCENARIO --host PATH [--verbose]
#
# Offer and answer go through tests/mock_signaling/mock_service.py when it exists
# (run by /usr/bin/python3); --stdio hands them over directly instead.
# SCENARIO: direct | turn-udp | turn-tcp | turn-tls          (native sender, needs --sender)
#           turn-tls-untrusted   (native sender trusting another CA: must get no relay)
#           selftest-direct | selftest-turn-udp | selftest-turn-tcp | selftest-turn-tls
#                                                         (Chromium page as the sender)
#           plugin-direct | plugin-turn-udp | plugin-turn-tcp | plugin-turn-tls | plugin-restart
#                     (the processor in tv_e2e_plugin_host, needs --host; plugin_driver.mjs)
#
# Exit status: 0 all checks passed; 1 a check failed; 77 a prerequisite is missing
# (a failure instead when CI=true); other values: harness error.
# TV_E2E_KEEP=1 keeps the work folder (certificates, coturn and sender logs).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)

usage() {
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
    exit 2
}

[ $# -ge 1 ] || usage
scenario=$1
case "$scenario" in
    direct|turn-udp|turn-tcp|turn-tls|turn-tls-untrusted|selftest-direct|selftest-turn-udp|selftest-turn-tcp|selftest-turn-tls) ;;
    plugin-direct|plugin-turn-udp|plugin-turn-tcp|plugin-turn-tls|plugin-restart) ;;
    -h|--help) usage ;;
    *) echo "run_e2e.sh: unknown scenario '$scenario'" >&2; usage ;;
esac

missing() {
    echo "run_e2e.sh: prerequisite missing: $*" >&2
    if [ "${CI:-}" = "true" ]; then
        exit 1
    fi
    echo "run_e2e.sh: skipping $scenario" >&2
    exit 77
}

# Options are checked before anything starts.
all_args=("$@")
shift
sender=""
plugin_host=""
driver_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --sender) sender=${2:?--sender needs a path}; shift 2 ;;
        --host) plugin_host=${2:?--host needs a path}; shift 2 ;;
        --verbose|--stdio) driver_args+=("$1"); shift ;;
        --tone-ms|--pause-ms) driver_args+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
        *) echo "run_e2e.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
driver=driver.mjs
case "$scenario" in
    selftest-*) ;;
    plugin-*)
        [ -n "$plugin_host" ] || { echo "run_e2e.sh: scenario $scenario needs --host PATH" >&2; exit 2; }
        [ -x "$plugin_host" ] || { echo "run_e2e.sh: host $plugin_host is not executable" >&2; exit 2; }
        for a in "${driver_args[@]}"; do
            [ "$a" = "--verbose" ] || { echo "run_e2e.sh: $scenario takes only --host and --verbose" >&2; exit 2; }
        done
        driver=plugin_driver.mjs
        driver_args+=(--host "$plugin_host")
        ;;
    *)
        [ -n "$sender" ] || { echo "run_e2e.sh: scenario $scenario needs --sender PATH" >&2; exit 2; }
        [ -x "$sender" ] || { echo "run_e2e.sh: sender $sender is not executable" >&2; exit 2; }
        driver_args+=(--sender "$sender")
        ;;
esac


if [ "${TV_E2E_NETNS:-}" != "1" ]; then
    chromium_bin=${TV_E2E_CHROMIUM:-/usr/bin/chromium}
    [ -x "$chromium_bin" ] || missing "Chromium at $chromium_bin (Debian package chromium)"
    command -v node >/dev/null || missing "node (Debian package nodejs)"
    node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' \
        || missing "node 20 or newer (playwright-core needs it)"
    [ -f "$here/node_modules/playwright-core/package.json" ] \
        || missing "playwright-core (run 'npm ci' in tests/e2e)"
    command -v turnserver >/dev/null || missing "turnserver (Debian package coturn)"
    command -v certutil >/dev/null || missing "certutil (Debian package libnss3-tools)"
    command -v openssl >/dev/null || missing "openssl"
    command -v unshare >/dev/null || missing "unshare (util-linux)"
    command -v ip >/dev/null || missing "ip (Debian package iproute2)"
    command -v ss >/dev/null || missing "ss (Debian package iproute2)"
    case "$scenario" in
        plugin-*) [ -x /usr/bin/python3 ] || missing "/usr/bin/python3 (for the mock signaling service)" ;;
    esac
    unshare --net --pid --fork --mount-proc true 2>/dev/null \
        || missing "permission to create network and PID namespaces (run as root)"
    exec bash "$here/netns_run.sh" bash "$0" "${all_args[@]}"
fi

# ---- inside the namespace from here on
# shellcheck source=turn/turn_env.sh
. "$here/turn/turn_env.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tv-e2e-XXXXXX")
cleanup() {
    bash "$here/turn/stop_turn.sh" "$work"
    if [ "${TV_E2E_KEEP:-}" = "1" ]; then
        echo "run_e2e.sh: work folder kept: $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

bash "$here/turn/make_certs.sh" "$work" "$TV_E2E_ADDR_A" || exit 4
# coturn serves every scenario: STUN for the direct ones, TURN for the rest, each
# time on the scenario's client transport only.
case "$scenario" in
    *turn-tcp) turn_only=tcp ;;
    *turn-tls*) turn_only=tls ;;
    *) turn_only=udp ;;
esac
bash "$here/turn/start_turn.sh" "$work" "$TV_E2E_ADDR_A" "$turn_only" || exit 4

node "$here/$driver" --scenario "$scenario" --work "$work" --ip "$TV_E2E_ADDR_A" "${driver_args[@]}"
status=$?
if [ $status -ne 0 ] && [ -f "$work/turnserver.log" ]; then
    echo "---- coturn log (last lines)" >&2
    tail -25 "$work/turnserver.log" >&2
fi
exit $status
