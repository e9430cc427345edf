#!/usr/bin/env bash
# Checks that wide texts use the platform's character type, then builds and runs every test: the
# optimised build and a short soak run, a packager's build without presets, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the concurrency tests under ThreadSanitizer, a short fuzzing
# run, and the Windows x64 build with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

# VELK_JOBS caps the parallel jobs of the builds and of CTest.
jobs=${VELK_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

step() { echo; echo "=== $* ==="; }

step "text hygiene"
# Wide texts in a fixed character type build on one platform only; the run stops on them.
bash tools/check_text_hygiene.sh

logs=$(mktemp -d)
wineserver_started=0
cleanup() {
    if [ "$wineserver_started" -eq 1 ]; then
        wineserver -k 2>/dev/null || true
    fi
    rm -rf "$logs"
}
trap cleanup EXIT
# Runs CTest and keeps its summary for the total at the end.
run_ctest() {
    local name=$1
    shift
    "$@" 2>&1 | tee "$logs/$name.log"
}

step "optimised build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
run_ctest release ctest --preset release -j "$jobs"

step "soak: 8 host threads while the master is killed every second"
# It fails only on a result lost or run twice, a crash, a hang (it bounds itself) or grown
# descriptors; the figures it prints are for reading, not checked.
build/release/bin/velk_soak --seconds 5 --restart-every 1000

step "packager's build (no preset, g++, Release)"
# As a distribution builds it: the default options, no warnings as errors, -O3.
cmake -S . -B build/packager -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build/packager -j "$jobs"
run_ctest packager ctest --test-dir build/packager -j "$jobs" --output-on-failure

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
run_ctest asan ctest --preset asan -j "$jobs"

step "ThreadSanitizer build (concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
# ThreadSanitizer needs the address-space layout it was built for; high ASLR entropy breaks it.
run_ctest tsan setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs"

step "fuzzing the wire parser, the client manager's dispatcher and the update records"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
# Each target starts from its seed corpus in a scratch copy, so that a run adds nothing to it.
for target in wire_parser manager_dispatch update_records; do
    corpus="$logs/corpus-$target"
    mkdir -p "$corpus"
    cp fuzz/corpus/$target/* "$corpus"/ 2>/dev/null || true
    build/fuzz/bin/${target}_fuzz -max_total_time="${VELK_FUZZ_SECONDS:-30}" -print_final_stats=1 \
        "$corpus" 2>&1 | tail -n 5
done

step "Windows build under Wine"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
# The prefix and settings of the windows test preset: a private prefix, no debug output.
export WINEPREFIX="$PWD/build/windows/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One server for the whole run: without it every test process starts and stops its own, which
# costs seconds per test. A server left over in this private prefix is stopped first; the server
# needs the prefix's folder to exist.
wineserver -k 2>/dev/null || true
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wineserver_started=1
# The first program creates the prefix and starts Wine's services; they outlive it, so they get
# no descriptor of this run's pipes.
/usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1
# A Wine process can end before the test program's own code runs: no line of output, within a
# second (seen once in many runs, with nothing to show why). Only such a start is made once more,
# and the summary names it; a test that printed anything, or took longer, has run and failed.
restarted=()
if ! run_ctest windows ctest --preset windows -j "$jobs"; then
    temporary=build/windows/Testing/Temporary
    mapfile -t silent < <(awk '
        /^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, ": ") + 2); lines = 0 }
        /^Output:$/ { getline; inside = 1; next }
        /^<end of output>$/ { inside = 0; next }
        inside { lines++ }
        /^Test time = / { seconds = $4 }
        /^Test Failed\.$/ && lines == 0 && seconds < 1 { print name }
    ' "$temporary/LastTest.log")
    mapfile -t failed < <(sed 's/^[0-9]*://' "$temporary/LastTestsFailed.log")
    [ "${#silent[@]}" -gt 0 ] && [ "${#silent[@]}" -eq "${#failed[@]}" ] || exit 1
    for name in "${silent[@]}"; do
        number=$(awk -F: -v name="$name" 'substr($0, index($0, ":") + 1) == name { print $1 }' \
            "$temporary/LastTestsFailed.log")
        echo "--- started once more after a Wine start failure: $name"
        ctest --preset windows -I "$number,$number" 2>&1 | tee "$logs/restart-$number.out"
        restarted+=("$name")
    done
fi
wineserver -k
wineserver_started=0

step "summary"
passed=0
failed=0
for log in "$logs"/*.log; do
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
    # A start made once more that passed stands for the start that failed before it ran.
    if [ "$(basename "$log")" = windows.log ]; then
        bad=$((bad - ${#restarted[@]}))
    fi
    echo "$(basename "$log" .log): $((total - bad)) of $total passed"
    passed=$((passed + total - bad))
    failed=$((failed + bad))
done
echo "total: $passed passed, $failed failed"
for name in "${restarted[@]}"; do
    echo "started once more after a Wine start failure: $name"
done
[ "$failed" -eq 0 ]
