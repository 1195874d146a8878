#!/usr/bin/env bash
# Builds every test and runs them all: the thread-heavy tests under ThreadSanitizer first, the
# lifecycle under load under AddressSanitizer, then the whole suite in a normal build. Expects the
# dependencies of scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

export CCACHE_SLOPPINESS=time_macros CCACHE_BASEDIR="$PWD"
jobs=$(nproc)
ctest_jobs=$(( jobs > 4 ? 4 : jobs ))

# The sanitizer builds make only the programs their pass runs.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_SANITIZER=thread -DTV_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target tv_sanitize_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" xvfb-run -a \
    ctest --test-dir build-tsan --output-on-failure --no-tests=ignore -L "sanitize|rtc" -j "$ctest_jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_SANITIZER=address -DTV_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs" --target tv_asan_tests
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" xvfb-run -a \
    ctest --test-dir build-asan --output-on-failure --no-tests=ignore -L asan -j "$ctest_jobs"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
# Tests that open windows need a display: the whole run gets a virtual one.
xvfb-run -a -s "-screen 0 1280x800x24" \
    ctest --test-dir build --output-on-failure -j "$ctest_jobs"
