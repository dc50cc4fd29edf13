#!/usr/bin/env bash
# Builds bench_give_back (or another C-interface-only benchmark of bench/)
# against each tree's build/libzeva.so and runs each build, three runs of
# each scenario, then prints each figure's median of three side by side
# (with the real time of benchmarks timed in ms, us or ns).
# Usage: bench/compare-trees.sh [--bench NAME] [--out DIR] TREE... [-- BENCHMARK_ARGS...]
#   bench/compare-trees.sh ../base-32d45c2 ../base-62b663b .
#   bench/compare-trees.sh ../base-62b663b . -- --benchmark_filter=DataLimit
# BENCHMARK_ARGS come after --benchmark_repetitions=3
# --benchmark_display_aggregates_only=true and override them.
# A TREE is a checkout of the library, such as one of an older commit made
# beside this one (git worktree add ../base-32d45c2 32d45c2: the library
# when large blocks lived in the heap). Each needs its library built
# first, e.g.
#   cmake -S TREE -B TREE/build -DCMAKE_BUILD_TYPE=Release && cmake --build TREE/build -j4 --target zeva
# The programs and their JSON results go to DIR (default: a new folder in
# TMPDIR, named at the start), one per tree, named after the tree's folder;
# ZEVA_SHARED_DIR (default: shared/ beside this tree) serves benchmarks that
# read the shared photos.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bench=bench_give_back
out=
trees=()
usage() { sed -n "2,/^set -euo/p" "$0" | sed "\$d"; exit "${1:-2}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --bench | --out)
      [ $# -ge 2 ] || usage
      if [ "$1" = --bench ]; then bench=$2; else out=$2; fi
      shift ;;
    -h | --help) usage 0 ;;
    --) shift; break ;;
    *) [ -d "$1" ] || { echo "no tree $1 (see the usage: $0 --help)" >&2; exit 1; }
       trees+=("$(cd "$1" && pwd)") ;;
  esac
  shift
done
[ ${#trees[@]} -gt 0 ] || usage
args=(--benchmark_repetitions=3 --benchmark_display_aggregates_only=true "$@")
# A folder of this run's own unless one is named: runs side by side do not
# overwrite each other's programs and results.
if [ -n "$out" ]; then mkdir -p "$out"; else out=$(mktemp -d "${TMPDIR:-/tmp}/zeva-compare-trees.XXXXXX"); fi
echo "programs and results in $out"

results=()
for n in "${!trees[@]}"; do
  tree=${trees[$n]}
  [ -f "$tree/build/libzeva.so" ] || { echo "no $tree/build/libzeva.so: build the tree's library first" >&2; exit 1; }
  name=$(basename "$tree")
  # two trees of one folder name keep apart
  for other in "${trees[@]:0:$n}"; do [ "$(basename "$other")" != "$name" ] || { name="$name-$n"; break; }; done
  exe="$out/$bench-$name"
  g++ -O2 -std=c++17 -Wall -Wextra -I"$tree/include" -I"$here/bench" "$here/bench/$bench.cpp" -o "$exe" \
    -DZEVA_SHARED_DIR="\"${ZEVA_SHARED_DIR:-$here/../shared}\"" -L"$tree/build" -Wl,-rpath,"$tree/build" -lzeva -lbenchmark -lpthread
  echo "== $name ($(git -C "$tree" rev-parse --short HEAD 2>/dev/null || echo '?'))  $(uptime)"
  # (in place once whole: an interrupted run leaves NAME.json.part, never a
  # NAME.json cut short)
  "$exe" "${args[@]}" --benchmark_out="$out/$name.json.part" --benchmark_out_format=json
  mv "$out/$name.json.part" "$out/$name.json"
  results+=("$out/$name.json")
done

# Each counter's median over the repetitions (the single run's figure
# without repetitions), one column per tree.
python3 - "${results[@]}" <<'EOF'
import json, os, sys
cols, rows = [], {}
for path in sys.argv[1:]:
    col = os.path.basename(path)[:-5]
    cols.append(col)
    runs = json.load(open(path))["benchmarks"]
    with_medians = {b["run_name"] for b in runs if b.get("aggregate_name") == "median"}
    for b in runs:
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            rows.setdefault((name, "skipped"), {})[col] = b.get("error_message", "?")
            continue
        if b.get("aggregate_name", "median" if name not in with_medians else "") != "median":
            continue
        # the time of a benchmark timed in ms, us or ns (a child scenario's
        # seconds are its whole run, not a figure)
        if b.get("time_unit", "s") != "s":
            rows.setdefault((name, "time_" + b["time_unit"]), {})[col] = "%.4g" % b["real_time"]
        for key, value in b.items():
            if isinstance(value, (int, float)) and key not in (
                    "family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
                    "iterations", "real_time", "cpu_time"):
                rows.setdefault((name, key), {})[col] = "%.4g" % value
width = max([len("%s %s" % k) for k in rows] + [10])
print("%-*s %s" % (width, "median of runs", " ".join("%14s" % c for c in cols)))
for (name, key), values in rows.items():
    print("%-*s %s" % (width, "%s %s" % (name, key), " ".join("%14s" % values.get(c, "-") for c in cols)))
EOF
