#!/usr/bin/env bash
# See the plug-in work on this machine, without the real signaling service:
#
#   bash scripts/demo.sh [FILE.wav] [--window|--headless] [--seconds N]
#
# Starts the local mock signaling service (tests/mock_signaling) on a throw-away test CA,
# runs the plug-in's processor in a small host program (tests/e2e/plugin_host.cpp) at
# real-time pace on a 440 Hz / 660 Hz stereo test tone or on the WAV file given, and opens
# a Chromium listener on the listen link the plug-in reports. Headless it prints what the
# listener hears every second (frequencies, level, packets, lost); with a display it opens
# a visible window that plays the stream. Ctrl-C stops the stream and deletes the session.
#
# Needs what scripts/setup.sh installs, plus chromium, nodejs/npm and libnss3-tools; builds
# the host program in build/ (the test build) and runs `npm ci` in tests/e2e once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

wav=""
mode=auto
seconds=0
while [ $# -gt 0 ]; do
    case "$1" in
        --window) mode=window; shift ;;
        --headless) mode=headless; shift ;;
        --seconds) seconds=${2:?--seconds needs a value}; shift 2 ;;
        -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "demo.sh: unknown option $1" >&2; exit 2 ;;
        *) wav=$1; shift ;;
    esac
done
if [ -n "$wav" ] && [ ! -f "$wav" ]; then
    echo "demo.sh: no such file: $wav" >&2
    exit 2
fi
if [ "$mode" = auto ]; then
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then mode=window; else mode=headless; fi
fi

for tool in node npm cmake ninja openssl certutil /usr/bin/python3 /usr/bin/chromium; do
    command -v "$tool" >/dev/null || { echo "demo.sh: $tool is missing (see README: scripts/setup.sh)" >&2; exit 1; }
done

# The host program lives in the test build (the same folder scripts/test.sh uses); ninja
# rebuilds only what changed.
host="$root/build/tests/e2e/tv_e2e_plugin_host"
# ccache shared with other clones (see scripts/test.sh).
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$root" CCACHE_SLOPPINESS=pch_defines,time_macros
if [ ! -f "$root/build/build.ninja" ]; then
    echo "demo.sh: configuring the test build (build/)..."
    cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
echo "demo.sh: building the host program..."
cmake --build "$root/build" --target tv_e2e_plugin_host -- -j4 | tail -1
if [ ! -f "$root/tests/e2e/node_modules/playwright-core/package.json" ]; then
    (cd "$root/tests/e2e" && npm ci --no-audit --no-fund)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
bash "$root/tests/e2e/turn/make_certs.sh" "$work" 127.0.0.1

args=(--host "$host" --work "$work")
[ -n "$wav" ] && args+=(--wav "$wav")
[ "$mode" = window ] && args+=(--window)
[ "$seconds" != 0 ] && args+=(--seconds "$seconds")
echo "demo.sh: log of the plug-in: $work/host.log (removed at the end)"
node "$root/tests/e2e/demo.mjs" "${args[@]}"
