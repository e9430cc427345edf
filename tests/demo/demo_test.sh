#!/usr/bin/env bash
# Runs the demo host against the master simulator and checks that it ends well and that every
# step it shows happened: the host's own lines, and what the simulator saw of them.
#
#   demo_test.sh <build dir> <source dir> [<wine>]
#
# With <wine> the build is the Windows one: the demo and the simulator run under Wine.
set -euo pipefail
build=$1
source=$2
host=$build/bin/demo_host
if [ $# -ge 3 ] && [ -n "$3" ]; then
    export WINE=$3
    host+=.exe
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velk-demo-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}
# Runs a program of the build, under Wine when the build is the Windows one.
run() { ${WINE:+"$WINE"} "$@"; }

# Usage on request, with success; anything else is a wrong argument.
run "$host" --help >"$scratch/help.txt" 2>&1 || fail "--help did not exit 0"
grep -q "^usage: demo_host" "$scratch/help.txt" || fail "--help printed no usage"
status=0
run "$host" --no-such-option >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "a wrong argument gave exit status $status, not 2"

status=0
bash "$source/examples/c_host/run_with_simulator.sh" --script "$source/examples/demo_master.txt" \
    --log "$scratch/master.log" "$build" "$host" >"$scratch/out.txt" 2>"$scratch/err.txt" ||
    status=$?
[ "$status" -eq 0 ] || fail "the demo ended with status $status"
# The progress bar redraws its line with carriage returns, and Windows ends lines with them:
# each drawing becomes a line of its own.
tr '\r' '\n' <"$scratch/out.txt" >"$scratch/lines.txt"
[ -f "$scratch/master.log" ] || : >"$scratch/master.log"
tr -d '\r' <"$scratch/master.log" >"$scratch/log.txt"

uuid='[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'
ok=VELK_RESULT_OK
# The host's line of every step, in the order of the steps.
expected=(
    "^init +start with the session functions -> $ok$"
    "^register +product 42 with a session token -> $ok, client session key $uuid$"
    "^context +create a context -> $ok, context key $uuid$"
    "^command +execute 0x3001 tracked -> $ok, immediate result $ok with report 0x10100$"
    "^results +3 of 3 later results arrived, the last no\. 3 with 0x20ff0001$"
    "^event +register interest in event 0x100 -> $ok$"
    "^event +send event 0x100 value 17 -> $ok$"
    "^event +received event 0x100 value 17 \"hello from the demo\"$"
    "^event +unregister interest -> $ok$"
    "^config +get update\.channel -> $ok, \"stable\"$"
    "^config +set update\.channel to \"beta\" -> $ok, \"beta\"$"
    "^config +get update\.channel -> $ok, \"beta\"$"
    "^update +\[#+-*\] event 1$"
    "^update +\[#{24}\] all 12 events; master's result $ok$"
    "^cancel +\[#{12}-{12}\] event 6$"
    "^cancel +\[#{12}-{12}\] cancelled after event 6, then its end; master's result $ok$"
    "^context +destroy the context -> $ok$"
    "^log off +log the product off -> $ok$"
    "^unregister +unregister the product -> $ok$"
    "^end client +end the client and wait for its deliveries -> $ok$"
    "^uninit +release the library -> $ok$"
    "^done +every step succeeded$"
)
# What the master saw: the session token's trailer, the setting changed, every update event
# answered by the host, the second update's events after the cancellation answered for it, and
# both updates closed.
expected_log=(
    "request 0x2002 .* token length=[0-9]+ block=32 "
    "request 0x2012 .*0x20b02 string \"beta\""
    "^update event 11 for .* -> 0x20ff0000$"
    "^update event 7 for .* -> 0x60220002$"
    "ended after 12 events$"
    "ended after 8 events, cancelled$"
)
line=0
for pattern in "${expected[@]}"; do
    # In order: each after the one before.
    found=$(tail -n +$((line + 1)) "$scratch/lines.txt" | grep -n -m 1 -E -- "$pattern" | cut -d: -f1) || true
    if [ -z "$found" ]; then
        fail "no line (after line $line) matching: $pattern"
    else
        line=$((line + found))
    fi
done
for pattern in "${expected_log[@]}"; do
    grep -q -E -- "$pattern" "$scratch/log.txt" || fail "the simulator's log has no line matching: $pattern"
done
# Nothing after the cancellation reached the host's callback: its bar never passed event 6.
grep -q -E "^cancel +\[.*\] event ([7-9]|1[01])$" "$scratch/lines.txt" &&
    fail "the second update's callback ran after the cancellation"

if [ "$failed" -ne 0 ]; then
    echo "--- the demo's output:"
    cat "$scratch/lines.txt"
    echo "--- its standard error:"
    cat "$scratch/err.txt"
    echo "--- the simulator's log:"
    cat "$scratch/log.txt"
    exit 1
fi
echo "the demo's $((${#expected[@]} + ${#expected_log[@]})) checks passed"
