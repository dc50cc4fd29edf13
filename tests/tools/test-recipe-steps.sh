#!/usr/bin/env bash
# The model recipes' steps (tools/models/common/recipe.sh), run by a small
# recipe of this test's own:
# - jobs side by side: the recipe goes on only when every one ended well;
#   the first that fails ends the others and the recipe, named in its log;
# - a resumed run: a step stopped part-way (an unpacking, a step marked
#   done) runs again from its start, and one that ended well is skipped,
#   which its log says; a folder unpacked part-way by a recipe of before
#   the marks is unpacked again;
# - one run a work folder at a time: a second run is refused and leaves the
#   running one's log (LOG) whole, the stop command of tools/README.md ends
#   a detached run (DETACH); runs of other steps (RECIPE_LOCKS) go on side
#   by side.
# And the repository's Python files as the recipes run them: a program (one
# with a `if __name__ == "__main__"` main) starts with #!/usr/bin/python3,
# Debian's python, and may be run; a module has neither.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zeva-recipe-steps.XXXXXX")
pid=
# (a recipe still running when a check fails is stopped first)
# (and the clean-up is not cut short by a second Ctrl-C)
trap 'trap "" HUP INT TERM; exec 3>&- 2> /dev/null; [ -z "$pid" ] || kill "$pid" 2> /dev/null || true; wait; rm -rf "$work"' EXIT

fail() { echo "FAILED: $*" >&2; [ ! -e "$work/log" ] || sed 's/^/  log: /' "$work/log" >&2; exit 1; }

# ---- the Python programs and modules (the committed ones, or without git
# every one outside the build trees)
wrong=()
while IFS= read -r -d '' py; do
  f="$repo/$py" first=$(head -n 1 "$repo/$py")
  if grep -q '^if __name__ == .__main__.:' "$f"; then
    [ "$first" = '#!/usr/bin/python3' ] && [ -x "$f" ] || wrong+=("$py (a program: #!/usr/bin/python3 and chmod +x)")
  else
    [[ $first != '#!'* ]] && [ ! -x "$f" ] || wrong+=("$py (a module: no #! line, no chmod +x)")
  fi
done < <(git -C "$repo" ls-files -z '*.py' 2> /dev/null ||
         find "$repo" -path "$repo/build*" -prune -o -name '*.py' -printf '%P\0')
[ ${#wrong[@]} -eq 0 ] || fail "Python files: ${wrong[*]}"

# The recipe: MODE jobs runs JOB_A, JOB_B and JOB_C (shell commands) side
# by side; MODE resume unpacks ARCHIVE as W/photos, then runs a step that
# writes part of W/out, waits for W/go and writes the rest; MODE hold runs a
# step that waits for W/go, or until this test has ended (a detached run is
# no child of the test's, which ctest's limit would end with it). STEPS, as
# the landmark recipe's, are its steps' locks.
cat > "$work/recipe.sh" <<EOF
set -euo pipefail
RECIPE_LOCKS=\${STEPS:-}
. "$repo/tools/models/common/recipe.sh"
case \$MODE in
  jobs)
    step "three jobs"
    start sh -c "\$JOB_A"; a=\$!
    start sh -c "\$JOB_B"; b=\$!
    start sh -c "\$JOB_C"; c=\$!
    wait_jobs "\$a" "job a" "\$b" "job b" "\$c" "job c"
    step "after the jobs" ;;
  resume)
    step "photos"
    unpack "\$ARCHIVE" "\$W/photos"
    step "the marked step"
    once out sh -c 'echo run >> "\$1/runs"; echo part > "\$1/out"
                    while [ ! -e "\$1/go" ]; do sleep 0.05; done; echo rest >> "\$1/out"' - "\$W" ;;
  hold)
    step "held"
    run sh -c 'while [ ! -e "\$1/go" ] && kill -0 $$ 2> /dev/null; do sleep 0.05; done' - "\$W" ;;
esac
finish
EOF

# recipe ENV...: runs it on the work folder W, its log in work/log; the
# exit status in rc.
recipe() {
  rc=0
  env "$@" bash "$work/recipe.sh" "$work/W" > "$work/log" 2>&1 || rc=$?
}
# started ENV...: the same in the background (its id in pid).
started() {
  env "$@" bash "$work/recipe.sh" "$work/W" > "$work/log" 2>&1 &
  pid=$!
}
# until_there CMD...: waits until CMD succeeds, as long as the machine takes
# (one that never does holds the test until ctest's timeout).
until_there() {
  until "$@"; do sleep 0.05; done
}

# ---- jobs side by side
# shellcheck disable=SC2016  # expanded by the job's shell
slow='echo $$ > "$W_SLOW"; exec sleep infinity'
#     a                       b                        c      status  the log's line
cases=(
  'exit 0'                'exit 0'                 'exit 0' 0       'after the jobs'
  'exit 0'                'echo boom >&2; exit 3'  "$slow"  1       'failed: job b (exit status 3)'
  'sleep 0.3; exit 1'     'exit 0'                 'exit 0' 1       'failed: job a (exit status 1)'
)
for ((i = 0; i < ${#cases[@]}; i += 5)); do
  rm -rf "$work/W" "$work/slow.pid"
  recipe MODE=jobs W_SLOW="$work/slow.pid" JOB_A="${cases[i]}" JOB_B="${cases[i + 1]}" JOB_C="${cases[i + 2]}"
  want=${cases[i + 3]} line=${cases[i + 4]}
  [ "$rc" = "$want" ] || fail "jobs case $((i / 5 + 1)): exit status $rc, not $want"
  grep -qF "$line" "$work/log" || fail "jobs case $((i / 5 + 1)): no line '$line'"
  if [ "$want" != 0 ]; then
    if grep -q 'after the jobs' "$work/log"; then fail "jobs case $((i / 5 + 1)): went on past a failed job"; fi
    tail -n 1 "$work/log" | grep -q 'failed: exit status 1$' || fail "jobs case $((i / 5 + 1)): last line"
  fi
  if [ -s "$work/slow.pid" ] && kill -0 "$(cat "$work/slow.pid")" 2> /dev/null; then
    kill "$(cat "$work/slow.pid")"
    fail "jobs case $((i / 5 + 1)): a job still runs after the recipe ended"
  fi
done

# ---- a resumed run
# 300 photos of random bytes, so that half the archive holds some of them
mkdir -p "$work/src/photos"
head -c $((300 * 4096)) /dev/urandom | split -b 4096 -d -a 3 --additional-suffix=.jpg - "$work/src/photos/"
tar -czf "$work/photos.tar.gz" -C "$work/src" photos
photos_whole() {
  [ "$(find "$work/W/photos" -type f | wc -l)" = 300 ] && diff -r "$work/src/photos" "$work/W/photos" > /dev/null
}

# Stopped while unpacking: tar reads the archive through a pipe that has
# had only half of it.
rm -rf "$work/W"
mkfifo "$work/fifo"
started MODE=resume ARCHIVE="$work/fifo"
exec 3<> "$work/fifo"  # read-write: no wait for a reader that may never come
head -c $(($(stat -c %s "$work/photos.tar.gz") / 2)) "$work/photos.tar.gz" >&3 || true
until_there test -n "$(find "$work/W" -name '*.jpg' -print -quit)"
kill -TERM "$pid"
rc=0; wait "$pid" || rc=$?
exec 3>&-
[ "$rc" = 143 ] || fail "stopped while unpacking: exit status $rc, not 143"
[ ! -e "$work/W/photos" ] || fail "stopped while unpacking: part of the photos left as W/photos"

# Resumed, then stopped in the marked step once it wrote part of its output.
started MODE=resume ARCHIVE="$work/photos.tar.gz"
until_there test -s "$work/W/out"
kill -TERM "$pid"
rc=0; wait "$pid" || rc=$?
[ "$rc" = 143 ] || fail "stopped in the marked step: exit status $rc, not 143"
photos_whole || fail "resumed after a stop while unpacking: not every photo, or not whole"

# Resumed to its end: the stopped step runs again from its start.
touch "$work/W/go"
recipe MODE=resume ARCHIVE="$work/photos.tar.gz"
[ "$rc" = 0 ] || fail "resumed to its end: exit status $rc"
[ "$(cat "$work/W/runs")" = "$(printf 'run\nrun')" ] || fail "the stopped step did not run again"
[ "$(cat "$work/W/out")" = "$(printf 'part\nrest')" ] || fail "the stopped step's output is not whole"

# Once more: the steps that ended well are skipped, and the log says so.
recipe MODE=resume ARCHIVE=/nonexistent
[ "$rc" = 0 ] || fail "a run with every step done: exit status $rc"
[ "$(wc -l < "$work/W/runs")" = 2 ] || fail "a step that ended well ran again"
photos_whole || fail "the photos changed in a run that had them"
[ "$(grep -c '^skipped: ended well in an earlier run' "$work/log")" = 2 ] || fail "the log does not say what was skipped"

# A folder a recipe of before the marks unpacked part-way (no mark, no
# photos.part) is unpacked again, whole.
rm -rf "$work/W/done/unpacked-photos" "$work/W/photos"/1*.jpg
recipe MODE=resume ARCHIVE="$work/photos.tar.gz"
[ "$rc" = 0 ] || fail "a run on photos unpacked part-way: exit status $rc"
photos_whole || fail "photos unpacked part-way by an older recipe were taken as whole"

# ---- one run a work folder at a time
# Detached, as tools/README.md starts a run left to itself.
rm -rf "$work/W" "$work/W.log"
# A log that cannot be written refuses the run, detached or not, before it
# starts (not a background run that ends unseen), with the reason: one that
# cannot be opened, one that opens but takes no line (a full disk), and a
# FIFO (which would hold the start until a reader came).
mkfifo "$work/fifo.log"
logs=("$work/none/W.log" "$work/fifo.log")
[ ! -c /dev/full ] || logs+=(/dev/full)
for log in "${logs[@]}"; do
  for detach in 1 0; do
    rc=0
    LOG=$log DETACH=$detach MODE=hold bash "$work/recipe.sh" "$work/W" > "$work/start" 2>&1 || rc=$?
    [ "$rc" = 2 ] || fail "a start (DETACH=$detach) whose log $log cannot be written: exit status $rc, not 2"
    grep -q "^failed: cannot write the log $log (.*[a-z].*)\$" "$work/start" ||
      fail "a start (DETACH=$detach) without its log $log: no refusal with its reason: $(cat "$work/start")"
  done
done
# A detached start returns once the log's first line names the run's
# process (the stop command below works at once), and says it too.
LOG="$work/W.log" DETACH=1 MODE=hold bash "$work/recipe.sh" "$work/W" > "$work/start" 2>&1 ||
  fail "a detached start: exit status $?"
first=$(head -n 1 "$work/W.log")
pid=${first##* pid }
[[ $first == *" pid "* && $pid =~ ^[0-9]+$ ]] || fail "a detached start returned before its log's first line: '$first'"
grep -q "started in the background, pid $pid, " "$work/start" || fail "a detached start: $(cat "$work/start")"
until_there grep -qs ' held$\|^exit status' "$work/W.log"
grep -q ' held$' "$work/W.log" || fail "a detached run ended: $(tail -n 1 "$work/W.log")"
# A second run, detached or not, is refused on its own output; the running
# one's log stays whole.
for detach in 1 0; do
  rc=0
  LOG="$work/W.log" DETACH=$detach MODE=hold bash "$work/recipe.sh" "$work/W" > "$work/second" 2>&1 || rc=$?
  [ "$rc" = 2 ] || fail "a second run (DETACH=$detach) on a folder in use: exit status $rc, not 2"
  grep -q '^failed: another run uses ' "$work/second" || fail "a second run (DETACH=$detach): no refusal"
  [ "$(head -n 1 "$work/W.log")" = "$first" ] || fail "a second run (DETACH=$detach) changed the first one's log"
  ! grep -q 'exit status\|another run' "$work/W.log" || fail "a second run (DETACH=$detach) wrote into the first one's log"
done
# The stop command of tools/README.md ends it; its log then ends as a
# stopped run's does.
kill "$(head -n 1 "$work/W.log" | sed 's/.* pid //')"
until_there grep -qs '^exit status' "$work/W.log"
pid=
[ "$(tail -n 1 "$work/W.log")" = "exit status 143" ] || fail "a detached run stopped: last line $(tail -n 1 "$work/W.log")"
tail -n 2 "$work/W.log" | head -n 1 | grep -q 'failed: stopped by SIGTERM$' || fail "a detached run stopped: no stop line"
# SIGINT stops it too (a background command of a script would ignore it).
# (Started with SIGINT as the system has it: a shell that found it ignored,
# as this test does when its own caller ran it in the background, could
# not trap it.)
rm "$work/W.log"
LOG="$work/W.log" DETACH=1 MODE=hold env --default-signal=INT bash "$work/recipe.sh" "$work/W" > /dev/null 2>&1 ||
  fail "a detached restart: exit status $?"
until_there grep -qs ' held$\|^exit status' "$work/W.log"
pid=$(head -n 1 "$work/W.log" | sed 's/.* pid //')
kill -INT "$pid"
until_there grep -qs '^exit status' "$work/W.log"
pid=
[ "$(tail -n 1 "$work/W.log")" = "exit status 130" ] || fail "a detached run sent SIGINT: last line $(tail -n 1 "$work/W.log")"
# A start stopped while it waits for the run's first line (Ctrl-C) leaves
# the run going, detached. (A stop that came before the run began, or after
# the start heard from it, does not count: again.)
# The start holds the work folder from before the run begins, and the run
# with it: once the start has ended, a free folder means no run began.
while :; do
  rm -f "$work/W.log" "$work/start"
  LOG="$work/W.log" DETACH=1 MODE=hold bash "$work/recipe.sh" "$work/W" > "$work/start" 2>&1 &
  starter=$!
  until_there test -e "$work/W.log"
  kill -TERM "$starter" 2> /dev/null || true
  wait "$starter" || true
  ! flock -n "$work/W/.lock" true || continue
  until_there grep -qs ' pid [0-9]*$' "$work/W.log"
  grep -q 'started in the background' "$work/start" || break
  kill "$(head -n 1 "$work/W.log" | sed 's/.* pid //')"
  until_there grep -qs '^exit status' "$work/W.log"
done
until_there grep -qs ' held$\|^exit status' "$work/W.log"
grep -q ' held$' "$work/W.log" || fail "a detached run whose start was stopped: $(tail -n 1 "$work/W.log")"
kill "$(head -n 1 "$work/W.log" | sed 's/.* pid //')"
until_there grep -qs '^exit status' "$work/W.log"

# Steps locked apart: a run of other steps goes on beside a held one, a run
# of the same step (or of every step) is refused.
rm -rf "$work/W"
STEPS=a LOG="$work/a.log" MODE=hold bash "$work/recipe.sh" "$work/W" &
pid=$!
until_there grep -qs ' held$' "$work/a.log"
recipe STEPS=b MODE=jobs JOB_A='exit 0' JOB_B='exit 0' JOB_C='exit 0'
[ "$rc" = 0 ] || fail "a run of another step beside a held one: exit status $rc"
for steps in 'b a' ''; do
  recipe STEPS="$steps" MODE=jobs JOB_A='exit 0' JOB_B='exit 0' JOB_C='exit 0'
  [ "$rc" = 2 ] || fail "a run of steps '$steps' beside a held step a: exit status $rc, not 2"
done
touch "$work/W/go"
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "the held step's run: exit status $rc"
echo "recipe steps: ok"
