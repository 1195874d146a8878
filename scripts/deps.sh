#!/usr/bin/env bash
# Installs everything Torvel Vey needs to build, and to run its tests, from Debian's packages and npm.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

$SUDO apt-get update -qq
# libcurl4-openssl-dev stays in this same command: alone, apt may settle on the GnuTLS flavour.
# libsrtp2-dev for its static archive, which the WebRTC layer links privately with the NSS it is built on.
$SUDO apt-get install -y -qq --no-install-recommends \
    g++ cmake ninja-build pkg-config ccache git ca-certificates \
    juce-modules-source libcurl4-openssl-dev libopus-dev libsoxr-dev libssl-dev openssl \
    libnice-dev libsrtp2-dev libnss3-dev libnspr4-dev libglib2.0-dev \
    libgtest-dev libgmock-dev libbenchmark-dev \
    xvfb xauth libxtst-dev python3 iproute2 util-linux \
    coturn chromium libnss3-tools ardour >/dev/null

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# The browser tests drive Debian's Chromium through playwright-core (no browser download).
if [ -f tests/e2e/package.json ]; then
    (cd tests/e2e && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --silent; else npm install --no-audit --no-fund --silent; fi)
fi
