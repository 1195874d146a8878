#!/bin/bash
# The host-holds benchmark (bench/host_holds_bench.cpp) inside run_hosted.sh's namespaces.
#   bench/host_holds.sh [BUILD_DIR (default: build)] [ROUNDS (default: 3)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-3}
binary=$(find "$build/bench" -type f -name tv_host_holds_bench -perm -u+x | head -1)
bundle=$(find "$build" -type d -name 'Torvel Vey.vst3' -path '*VST3*' | head -1)
[ -n "$binary" ] || { echo "build tv_host_holds_bench first (cmake --build $build --target tv_host_holds_bench)" >&2; exit 2; }
[ -n "$bundle" ] || { echo "no built bundle under $build" >&2; exit 2; }
exec bash "$root/tests/ui/hosted/run_hosted.sh" "$binary" "$bundle" "$rounds"
