#!/usr/bin/env bash
# refresh-fuzz-corpus.sh on a scratch copy of the repository's layout around
# one built fuzz target (FUZZER, its program) and that target's committed
# corpus:
# - a relative TMPDIR: the refresh ends well (no false finding) and leaves
#   nothing there; the scratch folder beside the corpus that a run killed
#   outright left is removed, one that a running run holds is not;
# - a TMPDIR with a blank, which libFuzzer's merge cannot take: refused
#   before any work, the corpus as it was;
# - stopped (SIGTERM) in its merge: nothing of it is left in TMPDIR
#   (libFuzzer's merge control file included) or beside the corpus, and the
#   corpus is as it was.
#   test-refresh-fuzz-corpus.sh FUZZER
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fuzzer=$(realpath -- "$1")
name=$(basename "$fuzzer")
work=$(mktemp -d "${TMPDIR:-/tmp}/zeva-refresh-corpus.XXXXXX")
pid=
trap '[ -z "$pid" ] || kill "$pid" 2> /dev/null || true; wait; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; [ ! -e "$work/out" ] || sed 's/^/  output: /' "$work/out" >&2; exit 1; }

repo=$work/repo corpora=$work/repo/tests/fuzz/corpus
mkdir -p "$repo/scripts" "$corpora" "$repo/build-asan" "$work/tmp"
cp "$here/scripts/refresh-fuzz-corpus.sh" "$repo/scripts/"
touch "$repo/tests/fuzz/$name.cpp"
ln -s "$fuzzer" "$repo/build-asan/$name"
cp -r "$here/tests/fuzz/corpus/$name" "$work/committed"
# refresh TMPDIR: starts the script on the copy (a second of fuzzing) from
# the scratch folder, its output in work/out; pid is the script's own (not a
# shell's around it: the one a signal stops)
refresh() {
  (cd "$work" && TMPDIR=$1 SECONDS_EACH=1 exec "$repo/scripts/refresh-fuzz-corpus.sh" "$name") > "$work/out" 2>&1 &
  pid=$!
}
left() { find "$@" -mindepth 1 | head -n 5; }

# ---- a relative TMPDIR; scratch folders beside the corpus
rm -rf "${corpora:?}/$name" && cp -r "$work/committed" "$corpora/$name"
killed=$(mktemp -d "$corpora/.$name.XXXXXX") in_use=$(mktemp -d "$corpora/.$name.XXXXXX")
mkdir "$killed/merged" "$in_use/merged" "$work/rel"
touch "$killed/merged/input" "$in_use/merged/input"
exec {in_use_fd}< "$in_use"
flock "$in_use_fd"  # as the run that made it holds it
refresh rel
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "a relative TMPDIR: exit status $rc"
[ -z "$(left "$work/rel")" ] || fail "a relative TMPDIR: left $(left "$work/rel")"
[ ! -e "$killed" ] || fail "the scratch folder of a killed run beside the corpus is still there"
[ -e "$in_use/merged/input" ] || fail "the scratch folder of a running run was removed"
exec {in_use_fd}<&-
rm -rf "$in_use"

# ---- a TMPDIR with a blank
rm -rf "${corpora:?}/$name" && cp -r "$work/committed" "$corpora/$name"
mkdir "$work/a blank"
refresh "$work/a blank"
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 1 ] || fail "a TMPDIR with a blank: exit status $rc, not 1"
grep -q '^TMPDIR .*: a path with a blank' "$work/out" || fail "a TMPDIR with a blank: no refusal"
[ -z "$(left "$work/a blank")" ] || fail "a TMPDIR with a blank: left $(left "$work/a blank")"
diff -r "$work/committed" "$corpora/$name" > /dev/null || fail "a TMPDIR with a blank: the corpus changed"

# ---- stopped in the merge. The merge's process group (the script's one
# child while it waits for the merge) is held stopped while the script gets
# the signal, so that however slow the machine, the merge cannot end first;
# a merge that ended before it was held does not count: again.
while :; do
  rm -rf "${corpora:?}/$name" && cp -r "$work/committed" "$corpora/$name"
  refresh "$work/tmp"
  until [ -n "$(find "$work/tmp" -name 'libFuzzerTemp.Merge*' 2> /dev/null)" ] || ! kill -0 "$pid" 2> /dev/null; do
    sleep 0.01
  done
  merge=$(pgrep -P "$pid" | head -n 1 || true)
  if [ -n "$merge" ] && kill -STOP -- "-$merge" 2> /dev/null; then
    if [[ $(ps -o stat= -p "$merge" 2> /dev/null) == T* ]]; then
      kill -TERM "$pid" 2> /dev/null || true
    fi
    kill -CONT -- "-$merge" 2> /dev/null || true
  fi
  rc=0; wait "$pid" || rc=$?
  pid=
  [ "$rc" = 0 ] || break
done
[ "$rc" = 143 ] || fail "stopped in its merge: exit status $rc, not 143"
[ -z "$(left "$work/tmp")" ] || fail "stopped in its merge: left in TMPDIR $(left "$work/tmp")"
[ -z "$(find "$corpora" -mindepth 1 -maxdepth 1 -name ".$name.*")" ] || fail "stopped in its merge: a folder left beside the corpus"
diff -r "$work/committed" "$corpora/$name" > /dev/null || fail "stopped in its merge: the corpus changed"
echo "corpus refresh: ok"
