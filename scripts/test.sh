#!/usr/bin/env bash
# Builds every test and runs them all: the thread-heavy tests under ThreadSanitizer first, the
# lifecycle under load under AddressSanitizer, then the whole suite in a normal build. Expects the
# dependencies of scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

# ccache hits across clones in any folder: paths relative to the clone, the folder left out of the
# hash (the build adds -ffile-prefix-map), precompiled headers cacheable. The build's compiler
# launcher sets the same for builds started by hand.
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD" CCACHE_SLOPPINESS=pch_defines,time_macros
jobs=$(nproc)
ctest_jobs=$(( jobs > 4 ? 4 : jobs ))

# The wall and CPU time of every build and pass, printed at the end (also when a step fails), so
# the cost of the command stays visible.
step_times=()
step_name=""
step_start=0
step_cpu=0
cpu_now=0
cpu_file=$(mktemp)
# Sets cpu_now to the user plus system CPU seconds of everything this script has started so far:
# the second line of `times`, run in this shell (in a subshell it would count only the subshell's
# own children).
read_cpu() {
    times > "$cpu_file"
    cpu_now=$(tail -n 1 "$cpu_file" | awk '{
        total = 0
        for (i = 1; i <= 2; ++i) { split($i, part, "m"); total += part[1] * 60 + part[2] }
        printf "%.2f", total }')
}
end_step() {
    read_cpu
    step_times+=("$(printf '%-24s %5d s %6s CPU-min%s' "$step_name" $((SECONDS - step_start)) \
        "$(awk -v now="$cpu_now" -v start="$step_cpu" 'BEGIN { printf "%.1f", (now - start) / 60 }')" "$1")")
    step_name=""
}
step() {
    step_name=$1
    step_start=$SECONDS
    read_cpu
    step_cpu=$cpu_now
    shift
    "$@"
    end_step ""
}
print_times() {
    if [ -n "$step_name" ]; then
        end_step "  (failed)"
    fi
    echo
    echo "Wall and CPU (user + system) time of each step:"
    printf '  %s\n' "${step_times[@]}"
    printf '  %-24s %5d s\n' "total" "$SECONDS"
    times > "$cpu_file"
    echo "  CPU time (user, system): $(tail -n 1 "$cpu_file")"
    rm -f "$cpu_file"
}
trap print_times EXIT

# The sanitizer builds make only the programs their pass runs.
build_tsan() {
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_SANITIZER=thread -DTV_BUILD_BENCH=OFF
    cmake --build build-tsan -j "$jobs" --target tv_sanitize_tests
}
step "ThreadSanitizer build" build_tsan
# The sanitizers' options are set on each test by the build, so a plain ctest in a sanitizer tree
# gives the same verdict as these passes.
step "ThreadSanitizer pass" xvfb-run -a \
    ctest --test-dir build-tsan --output-on-failure --no-tests=ignore -L "sanitize|rtc" -j "$ctest_jobs"

build_asan() {
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTV_SANITIZER=address -DTV_BUILD_BENCH=OFF
    cmake --build build-asan -j "$jobs" --target tv_asan_tests
}
step "AddressSanitizer build" build_asan
step "AddressSanitizer pass" xvfb-run -a ctest --test-dir build-asan --output-on-failure --no-tests=ignore -L asan -j "$ctest_jobs"

build_all() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j "$jobs"
}
step "Build" build_all
# Tests that open windows need a display: the whole run gets a virtual one.
step "Full suite" xvfb-run -a -s "-screen 0 1280x800x24" \
    ctest --test-dir build --output-on-failure -j "$ctest_jobs"
