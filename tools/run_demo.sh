#!/usr/bin/env bash
# Builds the library, the master simulator and the demo host for Linux, starts the simulator in
# a private folder and runs the demo host against it: one line a step of the host.
#
#   run_demo.sh [--trace]
#
# --trace (or VELK_LOG_LEVEL=2) adds the library's trace at level 2 on standard error.
# VELK_JOBS caps the build's parallel jobs (default: the number of cores). The output of the
# package manager and of the build goes to logs under build/, shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-} in
"") ;;
--trace) export VELK_LOG_LEVEL=2 ;;
*)
    echo "usage: $0 [--trace]" >&2
    exit 2
    ;;
esac
jobs=${VELK_JOBS:-$(nproc)}
build=build/demo

echo "demo: installing what the build needs, when it is missing"
bash tools/setup.sh demo

# As a host's own build would make it: the default options, no test suites or benchmarks.
mkdir -p "$build"
log=$build/build.log
echo "demo: building the library, the master simulator and the demo host (-j $jobs)"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF \
    -DVELK_BUILD_BENCH=OFF && cmake --build "$build" -j "$jobs" --target demo_host \
    velk_master_simulator; } >"$log" 2>&1; then
    echo "demo: the build failed; its output ($log):" >&2
    cat "$log" >&2
    exit 1
fi

echo "demo: running the demo host against the master simulator"
echo
status=0
bash examples/c_host/run_with_simulator.sh --script examples/demo_master.txt \
    --log "$build/master.log" "$build" "$build/bin/demo_host" || status=$?
echo
echo "demo: what the master simulator received and answered is in $build/master.log"
exit "$status"
