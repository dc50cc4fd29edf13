#!/usr/bin/env bash
# Grows and minimises the committed fuzz corpora (tests/fuzz/corpus/NAME):
# each target runs SECONDS_EACH seconds (default 60) from its seeds and
# current corpus, then libFuzzer's merge keeps the smallest set of inputs
# (each at most MAX_LEN bytes, default 4096) that covers the same code.
# Needs the target built in build-asan: `cmake --preset asan && cmake --build
# build-asan -j4 --target NAME` (scripts/run-fuzzers.sh builds them all).
# Usage: refresh-fuzz-corpus.sh [NAME...]
# A finding stops the script; the input that crashed (leaked, timed out) is
# kept as FINDINGS/NAME/crash-... with the run's log beside it (default
# FINDINGS: build-asan/findings), and build-asan/NAME FILE replays it; when
# libFuzzer names no input, the log alone is kept there. SIGTERM (SIGINT,
# SIGHUP) stops the script within seconds, the running fuzzer included. The
# scratch folders of each target are removed however the script ends, and
# so is a findings folder left empty; the fuzzers' own temporary files
# (libFuzzer's merge control file) go into the scratch folder in TMPDIR
# with them. The merged corpus is made in a scratch folder beside the
# corpus (tests/fuzz/corpus/.NAME.XXXXXX), so that the swap is two renames
# on one file system, wherever TMPDIR lies. One run refreshes a target at
# a time: a second one is refused (it holds a lock on tests/fuzz/NAME.cpp,
# as do the fuzzers it starts). A run killed outright (SIGKILL) leaves its
# scratch folders: the next run of the target removes the one beside the
# corpus once no process of the killed run holds it (a run holds a lock on
# its own for as long as it, or a fuzzer it started, runs), and puts the
# corpus back from it first if the run was killed between the two renames
# of its swap; the one in TMPDIR is left to the system's cleaning of TMPDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-asan"
findings=$(realpath -m -- "${FINDINGS:-$build/findings}")
# (absolute: the fuzzers run in their scratch folder, to which a relative
# path would not lead)
tmp=$(realpath -m -- "${TMPDIR:-/tmp}")
corpora="$here/tests/fuzz/corpus"
# libFuzzer's merge runs its own program again through /bin/sh, its paths
# joined unquoted: a space (or another character the shell would take)
# splits or changes them, and the merge keeps nothing. The fuzzers run in
# the scratch folder in TMPDIR and name what lies there relative to it
# (any TMPDIR works); the repository's path and FINDINGS are checked.
shell_safe() { [[ $1 =~ ^[A-Za-z0-9._/+@%,:=-]*$ ]]; }
shell_safe "$here" || { echo "$here: the repository's path holds what libFuzzer's merge would split (a space, a quote, ...)"; exit 1; }
shell_safe "$findings" || { echo "FINDINGS=$findings: holds what libFuzzer's merge would split (a space, a quote, ...)"; exit 1; }
seconds=${SECONDS_EACH:-60}
max_len=${MAX_LEN:-4096}
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in "$here"/tests/fuzz/fuzz_*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
work='' side='' keep='' found='' job=''
# A findings folder the script makes goes again when it is left empty; one
# that was there before stays.
mine=$findings
[ ! -d "$findings" ] || mine=''
# (a corpus moved aside whose replacement failed goes back first)
trap '[ -z "$side" ] || [ ! -d "$side/old" ] || [ -e "$keep" ] || mv -T "$side/old" "$keep"
      rm -rf "$work" "$side"; [ -z "$found" ] || rmdir "$found" ${mine:+"$mine"} 2> /dev/null || true' EXIT
# A signal ends the running step's process group (the fuzzer, and the
# process a merge starts) and then the script.
stop() {
  if [ -n "$job" ]; then
    kill -TERM -- "-$job" 2> /dev/null || true
    # 10 seconds for its own cleanup, then SIGKILL
    for _ in $(seq 100); do kill -0 -- "-$job" 2> /dev/null || break; sleep 0.1; done
    kill -KILL -- "-$job" 2> /dev/null || true
    wait "$job" 2> /dev/null || true
  fi
  exit $((128 + $(kill -l "$1")))
}
# shellcheck disable=SC2064  # each signal's own name
for sig in HUP INT TERM; do trap "stop $sig" $sig; done
# step DIR CMD...: CMD run in DIR, with DIR as its TMPDIR (.), as a job of its
# own process group, which the script waits for: a trap runs at once in
# `wait`, but only after a command in the foreground has ended (the fuzzer:
# SECONDS_EACH).
step() {
  set -m
  (cd "$1" && export TMPDIR=. && exec "${@:2}") &
  job=$!
  set +m
  local rc=0
  wait "$job" || rc=$?
  job=
  return "$rc"
}
# side_folder NAME: a new scratch folder beside NAME's corpus (side) and a
# lock on it (side_fd) that this run, and every fuzzer it starts, holds. A
# folder there whose lock no process holds is a killed run's, and goes (a
# run that finds its new folder gone, removed that way between its making
# and its lock, makes another).
side_folder() {
  while :; do
    side=$(mktemp -d "$corpora/.$1.XXXXXX")
    exec {side_fd}< "$side"
    flock "$side_fd"
    [ -d "$side" ] && return
    exec {side_fd}<&-
  done
}
for name in "${names[@]}"; do
  [ -f "$here/tests/fuzz/$name.cpp" ] || { echo "$name: no such fuzz target (tests/fuzz/NAME.cpp)"; exit 1; }
  [ -x "$build/$name" ] || { echo "$name: not built (cmake --build build-asan --target $name)"; exit 1; }
  exec {target_fd}< "$here/tests/fuzz/$name.cpp"
  flock -n "$target_fd" || { echo "$name: another run refreshes its corpus"; exit 1; }
  for old in "$corpora/.$name".??????; do
    [ -d "$old" ] || continue
    { exec {old_fd}< "$old"; } 2> /dev/null || continue
    if flock -n "$old_fd"; then
      # (killed between the two renames of its swap: the corpus is there)
      if [ ! -e "$corpora/$name" ] && [ -d "$old/old" ]; then
        mv -T "$old/old" "$corpora/$name"
        echo "$name: its corpus put back from ${old#"$here"/}"
      fi
      rm -rf "$old"
      echo "removed ${old#"$here"/}, the scratch folder of a run killed before its end"
    fi
    exec {old_fd}<&-
  done
  work=$(mktemp -d "$tmp/zeva-fuzz-$name.XXXXXX")
  keep="$corpora/$name" found="$findings/$name"
  mkdir -p "$keep" "$found" "$work/grow" "$work/seeds"
  [ -d "$here/tests/fuzz/seeds/$name" ] && cp "$here/tests/fuzz/seeds/$name"/* "$work/seeds/"
  if [ -x "$here/tests/fuzz/seeds/$name.sh" ] && ! step "$work" "$here/tests/fuzz/seeds/$name.sh" "$work/seeds"; then
    echo "$name: its seed script failed"; exit 1
  fi
  if ! step "$work" "$build/$name" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 \
          -print_final_stats=0 -artifact_prefix="$found/" grow "$keep" seeds >"$work/log" 2>&1; then
    echo "$name: finding"; tail -n 30 "$work/log"
    input=$({ grep -o "Test unit written to .*" "$work/log" || true; } | tail -n 1 | cut -d' ' -f5-)
    if [ -n "$input" ] && [ -f "$input" ]; then
      cp "$work/log" "$input.log"
      echo "$name: its input kept as $input (the log beside it); $build/$name $input replays it"
    else
      cp "$work/log" "$found/log-$(date -u +%Y%m%d-%H%M%S)"
      echo "$name: libFuzzer named no input; its log is kept in $found"
    fi
    exit 1
  fi
  side_folder "$name"
  mkdir "$side/merged"
  if ! step "$work" "$build/$name" -merge=1 -max_len="$max_len" -artifact_prefix="$found/" "$side/merged" "$keep" \
       grow > "$work/merge.log" 2>&1; then
    echo "$name: the merge failed (the corpus is left as it was):"
    tail -n 30 "$work/merge.log"
    exit 1
  fi
  find "$side/merged" -type f -size +"$max_len"c -delete
  # (a merge that kept nothing of a corpus went wrong, whatever its status)
  if [ -z "$(ls -A "$side/merged")" ] && [ -n "$(ls -A "$keep")" ]; then
    echo "$name: the merge kept no input (the corpus is left as it was):"
    tail -n 30 "$work/merge.log"
    exit 1
  fi
  # The corpus is swapped by two renames in its own folder, no signal between
  # them: it is never gone, whenever the script is stopped.
  trap '' HUP INT TERM
  mv -T "$keep" "$side/old"
  mv -T "$side/merged" "$keep"
  for sig in HUP INT TERM; do trap "stop $sig" $sig; done
  rmdir "$found" ${mine:+"$mine"} 2> /dev/null || true
  echo "$name: $(ls "$keep" | wc -l) inputs, $(du -sk "$keep" | cut -f1) KB"
  rm -rf "$work" "$side"
  exec {side_fd}<&- {target_fd}<&-
done
