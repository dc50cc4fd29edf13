#!/usr/bin/env bash
# Grows and minimises the committed fuzz corpora (tests/fuzz/corpus/NAME):
# each target runs SECONDS (default 60) from its seeds and current corpus,
# then libFuzzer's merge keeps the smallest set of inputs (each at most
# MAX_LEN bytes, default 4096) that covers the same code. Needs the build of
# scripts/run-fuzzers.sh (build-asan). Usage: refresh-fuzz-corpus.sh [NAME...]
# A finding stops the script; the input that crashed (leaked, timed out) is
# kept as FINDINGS/NAME/crash-... (default FINDINGS: build-asan/findings),
# and build-asan/NAME FILE replays it. The scratch folder of each target is
# removed however the script ends.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-asan"
findings=${FINDINGS:-$build/findings}
seconds=${SECONDS_EACH:-60}
max_len=${MAX_LEN:-4096}
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in "$here"/tests/fuzz/fuzz_*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
work=
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2064  # the status is that of each signal
for sig in HUP INT TERM; do trap "exit $((128 + $(kill -l $sig)))" $sig; done
for name in "${names[@]}"; do
  [ -x "$build/$name" ] || { echo "$name: not built (run scripts/run-fuzzers.sh first)"; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/zeva-fuzz-$name.XXXXXX")
  keep="$here/tests/fuzz/corpus/$name" found="$findings/$name"
  mkdir -p "$keep" "$found" "$work/grow" "$work/seeds"
  [ -d "$here/tests/fuzz/seeds/$name" ] && cp "$here/tests/fuzz/seeds/$name"/* "$work/seeds/"
  [ -x "$here/tests/fuzz/seeds/$name.sh" ] && "$here/tests/fuzz/seeds/$name.sh" "$work/seeds"
  if ! (cd "$work" && "$build/$name" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 \
          -print_final_stats=0 -artifact_prefix="$found/" "$work/grow" "$keep" "$work/seeds" >"$work/log" 2>&1); then
    echo "$name: finding"; tail -n 30 "$work/log"
    input=$(grep -o "Test unit written to .*" "$work/log" | tail -n 1 | cut -d' ' -f5-)
    if [ -n "$input" ] && [ -f "$input" ]; then
      cp "$work/log" "$input.log"
      echo "$name: its input kept as $input (the log beside it); $build/$name $input replays it"
    else
      cp "$work/log" "$found/log-$(date -u +%Y%m%d-%H%M%S)"
      echo "$name: libFuzzer named no input; its log is kept in $found"
    fi
    exit 1
  fi
  mkdir "$work/merged"
  (cd "$work" && "$build/$name" -merge=1 -max_len="$max_len" -artifact_prefix="$found/" "$work/merged" "$keep" \
     "$work/grow" >/dev/null 2>&1)
  find "$work/merged" -type f -size +"$max_len"c -delete
  rm -rf "$keep"; mv "$work/merged" "$keep"
  rmdir "$found" "$findings" 2> /dev/null || true
  echo "$name: $(ls "$keep" | wc -l) inputs, $(du -sk "$keep" | cut -f1) KB"
  rm -rf "$work"
done
