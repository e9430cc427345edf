#!/usr/bin/env bash
# Runs a host against the master simulator of an installed client library: starts the
# simulator in a private folder, runs the host with the same settings, stops the simulator and
# removes the folder. The exit status is the host's.
#
#   run_with_simulator.sh [--script <file>] [--log <file>] <prefix> <host program> [host arguments...]
#
# --script: the simulator's script instead of the one this example expects.
# --log: keep the simulator's log in <file> instead of printing it after the host's output.
#
# A host ending in .exe (a Windows build) runs under Wine ($WINE, default wine), as does the
# simulator of the prefix then; the prefix's bin/ folder holds the DLLs both need.
set -euo pipefail
usage() {
    echo "usage: $0 [--script <file>] [--log <file>] <prefix> <host program> [host arguments...]" >&2
    exit 2
}
script_file=
log_file=
while [ $# -gt 0 ]; do
    case $1 in
    --script | --log)
        [ $# -ge 2 ] || usage
        if [ "$1" = --script ]; then script_file=$2; else log_file=$2; fi
        shift 2
        ;;
    *) break ;;
    esac
done
[ $# -ge 2 ] || usage
prefix=$1
host=$2
shift 2

simulator=$prefix/bin/velk_master_simulator
run=()
native() { printf '%s' "$1"; }
# Also when this script is killed the simulator does not live on. (A Windows process knows
# process IDs of its own only.)
exit_with=(--exit-with $$)
if [[ $host == *.exe ]]; then
    simulator+=.exe
    run=("${WINE:-wine}")
    exit_with=()
    native() { winepath -w "$1" 2>/dev/null; }
    export WINEPATH
    WINEPATH=$(native "$prefix/bin")
fi

folder=$(mktemp -d "${TMPDIR:-/tmp}/velk-host.XXXXXX") # mode 0700: only this user enters
simulator_pid=
# Asks the simulator to stop, and ends it after 10 s if it has not.
stop() {
    if [ -n "$simulator_pid" ]; then
        kill -TERM "$simulator_pid" 2>/dev/null || true
        for _ in $(seq 100); do
            kill -0 "$simulator_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$simulator_pid" 2>/dev/null || true
        wait "$simulator_pid" 2>/dev/null || true
    fi
    rm -rf "$folder"
}
trap stop EXIT

# The endpoints' folder must belong to this user and admit no one else. On Windows the
# endpoints are pipes of the whole session: the prefix keeps this run's apart.
mkdir -m 0700 "$folder/runtime" "$folder/registry"
export VELK_RUNTIME_DIR=$folder/runtime VELK_REGISTRY_DIR=$folder/registry
export VELK_PIPE_PREFIX=velk-host-$$-

if [ -n "$script_file" ]; then
    cp "$script_file" "$folder/script.txt"
else
    # Command 0x3001 gets an immediate reply with a report 0x10100, then three results 20 ms
    # apart.
    cat >"$folder/script.txt" <<'END'
command 0x3001 report 0x10100 reply result 0x20ff0000
results 0x3001 3 code 0x20ff0001 every 20
END
fi

# The configuration files that a host imports and exports stay in the private folder too. The
# ready file says when it serves: its line on standard output is not needed.
"${run[@]}" "$simulator" --script "$(native "$folder/script.txt")" \
    --config-dir "$(native "$folder/config")" --log "$(native "$folder/master.log")" \
    --ready-file "$(native "$folder/ready")" "${exit_with[@]}" >/dev/null &
simulator_pid=$!
# Starting takes well under a second, under Wine a few; a bound, not a hang.
for _ in $(seq 300); do
    [ -f "$folder/ready" ] && break
    if ! kill -0 "$simulator_pid" 2>/dev/null; then
        echo "$0: the simulator ended before it served" >&2
        cat "$folder/master.log" >&2 2>/dev/null || true
        exit 1
    fi
    sleep 0.1
done
if [ ! -f "$folder/ready" ]; then
    echo "$0: the simulator did not serve within 30 s" >&2
    exit 1
fi

status=0
"${run[@]}" "$host" "$@" || status=$?
if [ -n "$log_file" ]; then
    cp "$folder/master.log" "$log_file"
else
    echo "--- what the simulator received:"
    cat "$folder/master.log"
fi
exit "$status"
