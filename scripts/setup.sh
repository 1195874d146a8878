#!/usr/bin/env bash
# Fresh Debian 12: install the dependencies, build the plug-in and install it into ~/.vst3.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

# ccache shared with other clones (see scripts/test.sh).
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD" CCACHE_SLOPPINESS=pch_defines,time_macros
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTV_BUILD_TESTS=OFF -DTV_BUILD_BENCH=OFF
cmake --build build-release --target TorvelVey_VST3

bundle="build-release/TorvelVey_artefacts/Release/VST3/Torvel Vey.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Torvel Vey.vst3"
cp -r "$bundle" "$HOME/.vst3/"
echo "Installed: $HOME/.vst3/Torvel Vey.vst3"
