#!/usr/bin/env bash
# Builds and runs every test: the optimised build, the AddressSanitizer + UndefinedBehavior-
# Sanitizer build, the concurrency tests under ThreadSanitizer, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

step() { echo; echo "=== $* ==="; }

step "optimised build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

step "ThreadSanitizer build (concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
# ThreadSanitizer needs the address-space layout it was built for; high ASLR entropy breaks it.
setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs"

step "fuzzing the wire parser"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp fuzz/corpus/wire_parser/* "$corpus"/ 2>/dev/null || true
build/fuzz/bin/wire_parser_fuzz -max_total_time="${VELK_FUZZ_SECONDS:-30}" -print_final_stats=1 \
    "$corpus" 2>&1 | tail -n 5

# The summary of the last full run, so that the whole command ends on the test count.
step "summary"
ctest --preset release -j "$jobs" | tail -n 3
