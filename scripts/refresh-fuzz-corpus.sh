#!/usr/bin/env bash
# Grows and minimises the committed fuzz corpora (tests/fuzz/corpus/NAME):
# each target runs SECONDS (default 60) from its seeds and current corpus,
# then libFuzzer's merge keeps the smallest set of inputs (each at most
# MAX_LEN bytes, default 4096) that covers the same code. Needs the build of
# scripts/run-fuzzers.sh (build-fuzz). Usage: refresh-fuzz-corpus.sh [NAME...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-fuzz"
seconds=${SECONDS_EACH:-60}
max_len=${MAX_LEN:-4096}
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in "$here"/tests/fuzz/fuzz_*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
for name in "${names[@]}"; do
  [ -x "$build/$name" ] || { echo "$name: not built (run scripts/run-fuzzers.sh first)"; exit 1; }
  work=$(mktemp -d); keep="$here/tests/fuzz/corpus/$name"; mkdir -p "$keep" "$work/grow" "$work/seeds"
  [ -d "$here/tests/fuzz/seeds/$name" ] && cp "$here/tests/fuzz/seeds/$name"/* "$work/seeds/"
  [ -x "$here/tests/fuzz/seeds/$name.sh" ] && "$here/tests/fuzz/seeds/$name.sh" "$work/seeds"
  (cd "$work" && "$build/$name" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 \
     -print_final_stats=0 "$work/grow" "$keep" "$work/seeds" >"$work/log" 2>&1) ||
    { echo "$name: finding"; tail -n 30 "$work/log"; exit 1; }
  mkdir "$work/merged"
  (cd "$work" && "$build/$name" -merge=1 -max_len="$max_len" "$work/merged" "$keep" "$work/grow" >/dev/null 2>&1)
  find "$work/merged" -type f -size +"$max_len"c -delete
  rm -rf "$keep"; mv "$work/merged" "$keep"
  echo "$name: $(ls "$keep" | wc -l) inputs, $(du -sk "$keep" | cut -f1) KB"
  rm -rf "$work"
done
