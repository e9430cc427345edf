#!/usr/bin/env bash
# Before and after: the benchmarks of two builds, run alternately, old then new, PAIRS times,
# then for every figure of each benchmark's "summary:" line the median of the old runs, the
# median of the new runs and new/old, and the lowest and highest run of each side: on a shared
# machine a small call's figures can jump several times over between runs, and a new/old inside
# both spreads says little. A figure in microseconds is better lower, one per second better
# higher; a ratio figure is the benchmark's own side against its raw baseline in the same run.
#
#   tools/bench_pairs.sh OLD_BIN_DIR NEW_BIN_DIR [PAIRS]     # PAIRS defaults to 5
#   tools/bench_pairs.sh /work/baseline/bin build/release/bin
#
# A bin folder holds the benchmarks and the master simulator they start; each run's whole
# output stays in the folder named at the end. Exit status 1 when a run failed or printed no
# summary (the table then leaves it out), 2 on wrong arguments.
set -euo pipefail

benchmarks=(rpc_bench command_bench results_bench delivery_bench)

if [[ $# -lt 2 || $# -gt 3 || ! ${3:-5} =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 OLD_BIN_DIR NEW_BIN_DIR [PAIRS, default 5]" >&2
    exit 2
fi
declare -A dirs=([old]=$1 [new]=$2)
pairs=${3:-5}
for side in old new; do
    for program in "${benchmarks[@]}" velk_master_simulator; do
        if [[ ! -x ${dirs[$side]}/$program ]]; then
            echo "$0: no $program in ${dirs[$side]}" >&2
            exit 2
        fi
    done
done

logs=$(mktemp -d /tmp/bench-pairs-XXXXXX)
failed=0
for ((pair = 1; pair <= pairs; pair++)); do
    for bench in "${benchmarks[@]}"; do
        for side in old new; do
            log=$logs/$bench.$side.$pair.txt
            echo "pair $pair/$pairs: $side $bench" >&2
            if ! "${dirs[$side]}/$bench" >"$log" 2>&1 || ! grep -q '^summary:' "$log"; then
                echo "$0: $side $bench failed in pair $pair, see $log" >&2
                failed=1
                continue
            fi
            # One line per run: the benchmark, the side, then the summary's name=value pairs.
            echo "$bench $side $(grep '^summary:' "$log" | tail -n 1 | cut -d' ' -f2-)" \
                >>"$logs/summaries.txt"
        done
    done
done

echo "old: ${dirs[old]}"
echo "new: ${dirs[new]}"
echo "medians of $pairs runs each, run alternately (old, new, old, new, ...)"
[[ -s $logs/summaries.txt ]] && awk '
    # The median of the figures in `list`; their lowest and highest in `spread`.
    function median(list,    n, v, i, j, t) {
        n = split(list, v, " ")
        for (i = 2; i <= n; i++)
            for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
                t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
            }
        spread = n == 0 ? "" : sprintf("%.4g..%.4g", v[1], v[n])
        if (n == 0) return "-"
        return sprintf("%.6g", n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2)
    }
    {
        bench = $1
        if (!(bench in seen)) { seen[bench] = 1; benches[++nb] = bench }
        for (f = 3; f <= NF; f++) {
            split($f, kv, "=")
            key = bench SUBSEP kv[1]
            if (!(key in named)) { named[key] = 1; names[bench, ++nn[bench]] = kv[1] }
            values[key, $2] = values[key, $2] " " kv[2]
        }
    }
    END {
        for (b = 1; b <= nb; b++) {
            bench = benches[b]
            printf "\n%-26s %11s %11s %8s   %-20s %s\n", bench, "old", "new", "new/old",
                "old lowest..highest", "new lowest..highest"
            for (k = 1; k <= nn[bench]; k++) {
                key = bench SUBSEP names[bench, k]
                old = median(values[key, "old"]); oldSpread = spread
                new = median(values[key, "new"]); newSpread = spread
                ratio = old != "-" && new != "-" && old + 0 != 0 ? sprintf("%.3f", new / old) : "-"
                printf "  %-24s %11s %11s %8s   %-20s %s\n", names[bench, k], old, new, ratio,
                    oldSpread, newSpread
            }
        }
    }' "$logs/summaries.txt"
echo
echo "each run's output: $logs"
exit "$failed"
