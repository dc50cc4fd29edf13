#!/usr/bin/env bash
# refresh-fuzz-corpus.sh on a scratch copy of the repository's layout around
# one built fuzz target (FUZZER, its program) and that target's committed
# corpus:
# - a relative TMPDIR with a space (libFuzzer's merge passes its paths
#   through a shell): the refresh ends well (no false finding, a corpus
#   merged) and leaves nothing there; the scratch folder beside the corpus
#   that a run killed outright between the two renames of its swap left
#   gives the corpus back and is removed, one that a running run holds is
#   not;
# - a second run while one refreshes the target: refused, nothing touched;
# - stopped (SIGTERM) in its merge (held there): nothing of it is left in TMPDIR
#   (libFuzzer's merge control file included) or beside the corpus, and the
#   corpus is as it was.
#   test-refresh-fuzz-corpus.sh FUZZER
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fuzzer=$(realpath -- "$1")
name=$(basename "$fuzzer")
# (the copy's path must not hold a space: the script refuses such a repository)
tmp=${TMPDIR:-/tmp}
[[ $tmp =~ ^[A-Za-z0-9._/+@%,:=-]*$ ]] || tmp=/tmp
work=$(mktemp -d "$tmp/zeva-refresh-corpus.XXXXXX")
pid=
trap '[ -z "$pid" ] || kill "$pid" 2> /dev/null || true; wait; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; [ ! -e "$work/out" ] || sed 's/^/  output: /' "$work/out" >&2; exit 1; }

repo=$work/repo corpora=$work/repo/tests/fuzz/corpus
mkdir -p "$repo/scripts" "$corpora" "$repo/build-asan" "$work/tmp"
cp "$here/scripts/refresh-fuzz-corpus.sh" "$repo/scripts/"
touch "$repo/tests/fuzz/$name.cpp"
# The target, but the inner run of a merge (libFuzzer's merge starts its own
# program again) first says so in HOLD_MERGE, a file, and waits for the
# signal that ends it: a stop lands in the merge however fast it is.
cat > "$repo/build-asan/$name" <<EOF
#!/usr/bin/env bash
case " \$* " in
  *" -merge_inner=1 "*) if [ -n "\${HOLD_MERGE:-}" ]; then touch "\$HOLD_MERGE"; exec sleep infinity; fi ;;
esac
exec -a "\$0" "$fuzzer" "\$@"
EOF
chmod +x "$repo/build-asan/$name"
cp -r "$here/tests/fuzz/corpus/$name" "$work/committed"
# refresh TMPDIR [ENV...]: starts the script on the copy (a second of
# fuzzing) from the scratch folder, its output in work/out; pid is the
# script's own (not a shell's around it: the one a signal stops)
refresh() {
  (cd "$work" && TMPDIR=$1 SECONDS_EACH=1 exec env "${@:2}" "$repo/scripts/refresh-fuzz-corpus.sh" "$name") \
    > "$work/out" 2>&1 &
  pid=$!
}
left() { find "$@" -mindepth 1 | head -n 5; }

# ---- a relative TMPDIR with a space; scratch folders beside the corpus
killed=$(mktemp -d "$corpora/.$name.XXXXXX") in_use=$(mktemp -d "$corpora/.$name.XXXXXX")
cp -r "$work/committed" "$killed/old"  # the corpus moved aside, its replacement not yet in place
mkdir "$killed/merged" "$in_use/merged" "$work/rel dir"
touch "$killed/merged/input" "$in_use/merged/input"
exec {in_use_fd}< "$in_use"
flock "$in_use_fd"  # as the run that made it holds it
refresh "rel dir"
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "a relative TMPDIR with a space: exit status $rc"
[ -z "$(left "$work/rel dir")" ] || fail "a relative TMPDIR with a space: left $(left "$work/rel dir")"
[ "$(find "$corpora/$name" -type f | wc -l)" -gt 1 ] || fail "a relative TMPDIR with a space: the merge kept no corpus"
grep -q "^$name: its corpus put back from " "$work/out" || fail "the corpus a killed run left aside was not put back"
[ ! -e "$killed" ] || fail "the scratch folder of a killed run beside the corpus is still there"
[ -e "$in_use/merged/input" ] || fail "the scratch folder of a running run was removed"
exec {in_use_fd}<&-
rm -rf "$in_use"

# ---- a second run of the target while one goes on (holds its lock) is
# refused, and touches nothing
exec {target_fd}< "$repo/tests/fuzz/$name.cpp"
flock "$target_fd"
cp -r "$corpora/$name" "$work/before"
refresh "$work/tmp"
rc=0; wait "$pid" || rc=$?
pid=
exec {target_fd}<&-
[ "$rc" = 1 ] || fail "a second run: exit status $rc, not 1"
grep -q "^$name: another run refreshes its corpus" "$work/out" || fail "a second run: no refusal"
diff -r "$work/before" "$corpora/$name" > /dev/null || fail "a second run changed the corpus"
[ -z "$(left "$work/tmp")" ] || fail "a second run: left in TMPDIR $(left "$work/tmp")"

# ---- stopped in the merge (held there)
rm -rf "${corpora:?}/$name" && cp -r "$work/committed" "$corpora/$name"
refresh "$work/tmp" HOLD_MERGE="$work/in-merge"
until [ -e "$work/in-merge" ] || ! kill -0 "$pid" 2> /dev/null; do sleep 0.01; done
[ -e "$work/in-merge" ] || fail "the run ended before its merge"
[ -n "$(find "$work/tmp" -name 'libFuzzerTemp.Merge*')" ] || fail "no merge control file in TMPDIR"
kill -TERM "$pid"
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 143 ] || fail "stopped in its merge: exit status $rc, not 143"
[ -z "$(left "$work/tmp")" ] || fail "stopped in its merge: left in TMPDIR $(left "$work/tmp")"
[ -z "$(find "$corpora" -mindepth 1 -maxdepth 1 -name ".$name.*")" ] || fail "stopped in its merge: a folder left beside the corpus"
diff -r "$work/committed" "$corpora/$name" > /dev/null || fail "stopped in its merge: the corpus changed"
echo "corpus refresh: ok"
