#!/bin/bash
# The whole query at 1,000,000 stored chunks (the engine set up as the
# retrieval service sets it up) against a plain read of vectors.bin, on the
# uniform and the skewed fixture, on 1 thread (pinned to one core) and on
# every core: min / median / max over the repetitions of p50_ms, read_ms and
# their ratio, with the load average before each run. Goals: uniform at most
# 1.2x on 1 thread and 1.0x on every core; skewed at most 1.5x on both.
#
#   bench/run_query_figures.sh [bench build folder, default build/bench] [repetitions, default 3] [core for 1 thread, default 7]
#
# TESSEL_QUERY_BENCH names another bench_tessel_query binary (an earlier
# build, for a before/after). The first run over a fixture writes it (about
# 3 GB each, some minutes); later runs reuse it.
set -euo pipefail
build=${1:-build/bench}
repetitions=${2:-3}
core=${3:-7}
bench=${TESSEL_QUERY_BENCH:-$build/bench/bench_tessel_query}
# The benchmark registers its many-thread case at every online processor,
# whatever the affinity it is started with (nproc would count only those).
all=$(getconf _NPROCESSORS_ONLN)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[[ -x $bench ]] || { echo "no benchmark at $bench (build the target bench_tessel_query)" >&2; exit 2; }

run() {
  local name=$1 pin=$2 filter=$3
  echo "$name: load average before $(cut -d' ' -f1-3 /proc/loadavg)"
  local command=("$bench" "--benchmark_filter=$filter" "--benchmark_repetitions=$repetitions"
    "--benchmark_out=$work/$name.json" "--benchmark_out_format=json")
  if [[ -n $pin ]]; then taskset -c "$pin" "${command[@]}" 2>/dev/null; else "${command[@]}" 2>/dev/null; fi
}

run one-thread "$core" "BM_Query/1000000/1/[01]/"
run all-threads "" "BM_Query/1000000/$all/[01]/"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work" <<'EOF'
import glob, json, statistics, sys
rows = {}
for path in sorted(glob.glob(sys.argv[1] + "/*.json")):
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        rows.setdefault(b["run_name"], []).append(b)
goal = {(0, True): 1.2, (0, False): 1.0, (1, True): 1.5, (1, False): 1.5}
print(f"{'benchmark':44} {'p50_ms min/median/max':26} {'read_ms median':15} {'p50/read min/median/max':26} goal")
for name, runs in rows.items():
    _, stored, threads, skewed = name.split("/")[:4]
    def spread(key):
        v = sorted(r[key] for r in runs)
        return f"{v[0]:.1f} / {statistics.median(v):.1f} / {v[-1]:.1f}"
    ratios = sorted(r["p50_vs_read"] for r in runs)
    limit = goal[(int(skewed), threads == "1")]
    verdict = "met" if statistics.median(ratios) <= limit else "missed"
    print(f"{name:44} {spread('p50_ms'):26} {statistics.median(r['read_ms'] for r in runs):<15.1f} "
          f"{ratios[0]:.2f} / {statistics.median(ratios):.2f} / {ratios[-1]:.2f}       <= {limit} ({verdict}, {len(runs)} runs)")
EOF
