# What every model recipe script begins with. A recipe sources it after
# `set -euo pipefail` with its one argument, the work folder, still in "$@":
#
#   X=$(cd "$(dirname "$0")" && pwd)   # the recipe's own folder, any name
#   . "$X/../common/recipe.sh"
#
# It takes the work folder (one run at a time: a lock) and the run's log
# (LOG, DETACH), sets W (the work folder, made if missing, as an absolute
# path), REPO, PY (Debian's python), THREADS (default 4), SHARED, EXTRACTED
# and BUILD (../shared, the extracted SOURCES.md sets and the library's
# build, as common/paths.py finds them), fixes what PyTorch's math libraries
# may use (math_libs.sh; a recipe that wants other BLAS threads than 4 sets
# MATH_BLAS_THREADS before sourcing this file, so that the first line says
# what the run uses) and defines step (a timed heading in the log), run
# CMD..., start CMD... and wait_jobs (a step's commands), once, step_done,
# mark_done and skipped (steps a resumed run skips), unpack ARCHIVE DIR, needs
# INPUT... (stops the recipe at once when something it reads is missing),
# same_bytes NEW COMMITTED, finish and helper NAME (sets HELPER, the path of
# the library helper build/zeva_NAME).
#
# The last line a recipe writes says how it ended: "finished" (every export
# compared has the committed bytes, or NEW_MODEL=1 asked for a new model),
# "failed: ... not the committed bytes" (exit status 1), "failed: missing
# input" (exit status 2, before any work; the lines above it name the fix),
# "failed: exit status N" when a step failed, or "failed: stopped by
# SIGTERM" (or HUP, INT; exit status 128 + the signal's number) when the
# recipe's process was sent that signal: the running step is stopped with
# it, within seconds (the log's first line ends with that process id).
#
# The log is the recipe's standard output and error. LOG=FILE sends them to
# FILE, emptied only once the run holds its work folder: a run refused for
# the lock (its line on its own standard error) leaves the running one's
# log whole; one that cannot write FILE (it does not open, or takes no line:
# a full disk) is refused too ("failed: cannot write the log FILE (REASON)"
# on its standard error, exit status 2, detached or not). With DETACH=1
# too, the run goes on in the background, in a session of its own without
# a terminal (SIGHUP ignored), and the command returns as soon as the log's
# first line is written ("... started in the background, pid N, ..."; a
# start stopped before that leaves the run going all the same); once the
# run has ended, its log's last line is "exit status N".
[ $# -eq 1 ] || { echo "usage: $0 WORK" >&2; exit 2; }
[ "${DETACH:-0}" != 1 ] || [ -n "${LOG:-}" ] || { echo "DETACH=1 needs LOG=FILE, the run's log" >&2; exit 2; }
W=$(mkdir -p -- "$1" && CDPATH='' cd -- "$1" && pwd)  # (a name may start with a dash)
# One run a work folder at a time: two would redo each other's steps. A
# recipe whose steps may run side by side on one folder names them in
# RECIPE_LOCKS before sourcing this file: a run then holds a lock for each
# of its steps (and shares the folder's with the other runs of the
# recipe), so runs exclude each other where their steps meet. A detached
# run keeps the locks its starting command took (RECIPE_HELD_LOCKS, their
# descriptors, which it inherited).
HELD_LOCKS=()  # DESCRIPTOR:MODE of each lock the run holds
take_lock() {  # take_lock FILE MODE WHAT: the lock on FILE (MODE -x or -s), or the run ends
  local fd
  exec {fd}> "$1"
  flock -n "$2" "$fd" || { echo "failed: another run uses $W$3" >&2; exit 2; }
  HELD_LOCKS+=("$fd:$2")
}
if [ -n "${RECIPE_HELD_LOCKS:-}" ]; then
  for held in $RECIPE_HELD_LOCKS; do
    flock -n "${held#*:}" "${held%%:*}" 2> /dev/null ||
      { echo "failed: RECIPE_HELD_LOCKS=$RECIPE_HELD_LOCKS names a lock not held" >&2; exit 2; }
  done
  unset RECIPE_HELD_LOCKS
elif [ -n "${RECIPE_LOCKS:-}" ]; then
  take_lock "$W/.lock" -s ""
  for name in $RECIPE_LOCKS; do take_lock "$W/.lock-$name" -x " (step $name)"; done
else
  take_lock "$W/.lock" -x ""
fi
# The run says whether its log took the run's first line (the line that
# ends with its process id) on REPORT_FD: the starting command's standard
# error, or for a detached run a pipe its starting command reads
# (RECIPE_STARTED_FD, inherited), which returns only once it has heard.
log_name=${LOG:-"(standard output)"}
if [ -n "${RECIPE_STARTED_FD:-}" ]; then
  REPORT_FD=$RECIPE_STARTED_FD started_by=detached
  unset RECIPE_STARTED_FD
else
  started_by=
  exec {REPORT_FD}>&2
fi
# report LINE: on REPORT_FD. A starting command that is gone (stopped
# while it waited) leaves the run to itself, not ended by SIGPIPE.
report() { (trap '' PIPE; echo "$1" >&"$REPORT_FD") 2> /dev/null || true; }
if [ -n "${LOG:-}" ]; then
  if [ "${DETACH:-0}" = 1 ]; then
    # The pipe the detached run reports on, made before the log is opened:
    # a start that cannot make it leaves an earlier run's log as it was.
    started=
    trap '[ -z "$started" ] || rm -rf "$started"' EXIT
    if ! started=$(mktemp -d "${TMPDIR:-/tmp}/recipe-start.XXXXXX" 2> /dev/null) || ! mkfifo "$started/pipe"; then
      echo "failed: cannot start in the background: no folder for its pipe in ${TMPDIR:-/tmp}" >&2
      exit 2
    fi
  fi
  # Opened here, before a detached run starts: a log that cannot be opened
  # refuses the run, rather than a background that ends unseen. (A FIFO
  # would hold the start, and the work folder's lock, until a reader came.)
  if [ -p "$LOG" ] || [ -S "$LOG" ]; then
    echo "failed: cannot write the log $LOG (a FIFO or socket, not a file)" >&2
    exit 2
  fi
  if ! { exec {log_fd}> "$LOG"; } 2> /dev/null; then
    reason=$({ : >> "$LOG"; } 2>&1) || true
    echo "failed: cannot write the log $LOG (${reason##*: })" >&2
    exit 2
  fi
  if [ "${DETACH:-0}" = 1 ]; then
    # (with job control: a background command of a script would ignore SIGINT)
    set -m
    # The pipe opened both ways, and handed to the run open: opened by the
    # run for writing alone, it waited for a reader, and a start stopped
    # before it read left the run waiting there for ever, holding the work
    # folder.
    exec {hold_fd}<> "$started/pipe"
    # shellcheck disable=SC2016  # expanded by the inner shell
    # (not with its starter's standard error: a caller that reads that to
    # its end would wait for the run)
    RECIPE_HELD_LOCKS="${HELD_LOCKS[*]}" RECIPE_STARTED_FD=3 LOG='' DETACH='' \
        setsid nohup bash -c 'bash "$0" "$1"; rc=$?; echo "exit status $rc"; exit $rc' \
        "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$W" >&"$log_fd" 2>&1 {log_fd}>&- \
        {REPORT_FD}>&- 3>&"$hold_fd" {hold_fd}>&- < /dev/null &
    set +m
    # (the read end alone: a run that ends before its word leaves the pipe
    # at its end)
    exec {heard_fd}< "$started/pipe" {hold_fd}>&-
    rm -rf "$started"
    trap - EXIT
    # The run's word: "pid N" once its first line is in the log, "failed:
    # REASON" when the log did not take it, nothing when the run ended
    # before it (its status, and the log, say why).
    heard=
    read -r heard <&"$heard_fd" || true
    case $heard in
      pid\ *)
        echo "$(basename "$0") $W: started in the background, ${heard}, its log $LOG"
        exit 0 ;;
      failed:*)
        echo "failed: cannot write the log $LOG (${heard#failed: })" >&2
        exit 2 ;;
    esac
    # (the pipe ends with the shell around the run, once that has written
    # the run's status into the log)
    ended=
    [ ! -f "$LOG" ] || ended=$(tail -n 1 "$LOG")
    echo "failed: the run ended before its first line (${ended:-no exit status in its log}), its log $LOG" >&2
    rc=${ended#exit status }
    case $rc in '' | *[!0-9]* | 0) rc=1 ;; esac
    exit "$rc"
  fi
  exec >&"$log_fd" 2>&1 {log_fd}>&-
fi
unset LOG DETACH  # the run's own: a recipe it runs (make_package.sh's tables) logs here
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
PY=/usr/bin/python3
THREADS=${THREADS:-4}
{ read -r SHARED; read -r EXTRACTED; read -r BUILD; } < <($PY -c "import os, sys; \
sys.path.insert(0, sys.argv[1]); import paths; \
print('\n'.join(os.path.abspath(p) for p in (paths.SHARED, paths.EXTRACTED, paths.BUILD)))" "$REPO/tools/models/common")
. "$REPO/tools/models/common/math_libs.sh"

step() { echo "== $(date -u +%H:%M:%S) $*"; }
# The log: the recipe's standard output as it started. The last line goes
# there, also when a trap runs inside a step's redirection (run CMD > FILE).
exec {LOG_FD}>&1

# run CMD...: a step's command. It runs as a job of its own (its own
# process group) while the recipe waits for it, because bash runs a trap
# only once the command in the foreground has ended (a training step: up to
# an hour) but at once in `wait`; the trap then hands the signal on to the
# step's group, so the step and whatever it started end with the recipe.
# start CMD... starts one without waiting (steps side by side; $! is its
# id, for wait_jobs). Job control gives the job its group before `&`
# returns, and leaves SIGINT to it (a background command of a script
# ignores it).
start() {
  set -m
  "$@" <&0 &
  set +m
}
run() {
  local rc=0
  start "$@"
  wait "$!" || rc=$?
  return "$rc"
}

# wait_jobs ID NAME [ID NAME...]: waits for each job that start began side
# by side. The first that fails ends the others (as a stopped recipe ends its
# steps) and the step with it: a line "failed: NAME (exit status N)", then
# status 1, so that no later step runs on part of their output.
wait_jobs() {
  local -A names=()
  local id rc
  while [ $# -ge 2 ]; do names[$1]=$2; shift 2; done
  while [ ${#names[@]} -gt 0 ]; do
    rc=0 id=
    wait -n -p id "${!names[@]}" || rc=$?
    if [ -z "${id:-}" ]; then  # none of them a job of this shell's
      echo "failed: waiting for ${names[*]} (status $rc)"
      end_groups TERM "${!names[@]}"
      return 1
    fi
    if [ $rc -ne 0 ]; then
      echo "failed: ${names[$id]} (exit status $rc)"
      unset "names[$id]"
      # its own group too: what it started may outlive it
      end_groups TERM "$id" "${!names[@]}"
      return 1
    fi
    unset "names[$id]"
  done
}

# A step's output counts only once the step has ended well, never because
# some of it is there: a step stopped or cut off part-way runs again (from
# its start, or from what it committed whole itself: a checkpoint, rows).
# step_done NAME says whether an earlier run of this work folder ended the
# step NAME well, and if so says in the log that it is skipped; mark_done
# NAME, the step's last command, says it did (W/done/NAME; delete it to
# have a step run again). once NAME CMD... runs CMD as run does, unless
# done, and marks it done. skipped TEXT: the log's line for a step skipped
# for another reason (a checkpoint there).
skipped() { echo "skipped: $*"; }
step_done() {
  [ -e "$W/done/$1" ] || return 1
  skipped "ended well in an earlier run ($W/done/$1)"
}
mark_done() { mkdir -p "$W/done" && touch "$W/done/$1"; }
once() {
  step_done "$1" && return
  run "${@:2}" && mark_done "$1"
}

# unpack ARCHIVE DIR: the gzipped tar ARCHIVE, whose files lie under one
# top folder named as DIR's last part, unpacked as DIR. The files go to
# DIR.part first, which becomes DIR only once tar has ended well, and the
# step is marked done (done/unpacked-NAME) after that: DIR is kept only
# with its mark. A DIR without one (a folder that a recipe of before the
# marks left part-way) is unpacked again.
unpack() {
  set -- "$1" "${2%/}" "unpacked-$(basename "${2%/}")"
  if [ -d "$2" ] && step_done "$3"; then return 0; fi
  rm -rf "$2" "$2.part" && mkdir -p "$2.part" &&
  run tar -xzf "$1" -C "$2.part" &&
  mv -T "$2.part/$(basename "$2")" "$2" && rm -rf "$2.part" && mark_done "$3"
}

# Whether a process of the process groups GROUP... is left (a zombie no one
# reaps does not count).
alive() {
  [ $# -gt 0 ] || return 1
  ps -eo pgid=,stat= | awk -v g=" $* " 'index(g, " " $1 " ") && $2 !~ /^Z/ { f = 1 } END { exit !f }'
}

# end_groups SIG GROUP...: the jobs' process groups get SIG and 10 seconds
# for their own cleanup, then SIGKILL; then they are reaped.
end_groups() {
  local sig=$1 g end=$((SECONDS + 10))
  shift
  for g; do kill -"$sig" -- "-$g" 2> /dev/null || kill -"$sig" "$g" 2> /dev/null || true; done
  while [ $SECONDS -lt $end ] && alive "$@"; do sleep 0.1; done
  for g; do kill -KILL -- "-$g" 2> /dev/null || true; done
  [ $# -eq 0 ] || wait "$@" 2> /dev/null || true
}

# stopped SIG: the recipe was sent SIG (HUP, INT, TERM). Later ones are
# ignored; the running steps end with the same signal (end_groups); then the
# last line.
stopped() {
  trap '' HUP INT TERM
  trap - EXIT
  # shellcheck disable=SC2046
  end_groups "$1" $(jobs -p)
  wait
  step "failed: stopped by SIG$1" >&"$LOG_FD"
  exit $((128 + $(kill -l "$1")))
}

# The first line's text before the traps: a signal while it is made would
# otherwise run a trap in the middle of its command substitutions.
first_line="$(basename "$0") $W; $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')\
 (family $(grep -m1 '^cpu family' /proc/cpuinfo | cut -d: -f2 | xargs),\
 $(grep -m1 '^flags' /proc/cpuinfo | grep -ow -E 'avx2|avx512bw|avx512_bf16|amx_bf16' | xargs)), cores\
 $(taskset -pc $$ | sed 's/.*: //'); oneDNN at most $ONEDNN_MAX_CPU_ISA, ATen $ATEN_CPU_CAPABILITY, BLAS $MATH_BLAS;\
 NEW_MODEL=${NEW_MODEL:-0}; pid $$"
trap 'rc=$?; [ $rc -eq 0 ] || step "failed: exit status $rc" >&"$LOG_FD"' EXIT
for sig in HUP INT TERM; do trap "stopped $sig" $sig; done
# A log that opens but takes no line (a full file system) refuses the run
# as one that cannot be opened does: on REPORT_FD, with the reason.
if ! reason=$(step "$first_line" 2>&1 >&"$LOG_FD"); then
  trap - EXIT
  reason=${reason##*: }
  if [ -n "${started_by:-}" ]; then report "failed: ${reason:-no reason given}"
  else report "failed: cannot write the log $log_name (${reason:-no reason given})"; fi
  exit 2
fi
[ -z "${started_by:-}" ] || report "pid $$"
exec {REPORT_FD}>&-

# needs INPUT...: what the recipe reads, checked before any work. Every
# missing input gets a line "missing: ..." that names the fix; then the
# recipe stops ("failed: missing input", exit status 2). An INPUT is
#   set:NAME          a set of ../shared/datasets/SOURCES.md as extract.py
#                     writes it (EXTRACTED/NAME/labels.tsv, its last file)
#   shared:PATH       a file or folder of ../shared (SHARED/PATH)
#   build:NAME        the library's helper BUILD/zeva_NAME
#   helper:NAME       what `helper NAME` takes: BUILD/zeva_NAME, or with
#                     POINTS the two tables and cmake to build one
#   python:MOD,MOD..  modules of Debian's python (looked up, not imported)
#   command:NAME      a program on the PATH
#   faceapi:DIR       the npm prefix of @vladmandic/face-api (FACEAPI)
#   file:PATH         any other file
# missing TEXT adds a line of the recipe's own (an input of an earlier
# step, say) to those needs reports.
MISSING=()
missing() { MISSING+=("$*"); }
needs() {
  local item kind arg m p
  local from_extracted="ZEVA_EXTRACTED_SETS unset: ../data-ext beside the repository"
  [ -z "${ZEVA_EXTRACTED_SETS:-}" ] || from_extracted="ZEVA_EXTRACTED_SETS=$ZEVA_EXTRACTED_SETS"
  local from_shared="ZEVA_SHARED_DIR unset: ../shared beside the repository"
  [ -z "${ZEVA_SHARED_DIR:-}" ] || from_shared="ZEVA_SHARED_DIR=$ZEVA_SHARED_DIR"
  for item; do
    kind=${item%%:*} arg=${item#*:}
    case $kind in
      set)
        [ -s "$EXTRACTED/$arg/labels.tsv" ] ||
          missing "the extracted set $arg, no $EXTRACTED/$arg/labels.tsv ($from_extracted): extract it with" \
              "python3 $SHARED/datasets/sources/extract.py $arg $EXTRACTED/$arg --mirror MIRROR (MIRROR, the" \
              "SOURCES.md repositories: tools/README.md, \"Before a recipe\"), or set ZEVA_EXTRACTED_SETS to" \
              "the folder that holds the extracted sets" ;;
      shared)
        [ -e "$SHARED/$arg" ] ||
          missing "$arg of ../shared, no $SHARED/$arg ($from_shared): put ../shared beside the repository," \
              "or set ZEVA_SHARED_DIR to it" ;;
      helper)
        if [ -n "${POINTS:-}" ]; then
          for m in feature_trees.bin feature_weights.bin; do
            [ -s "$POINTS/$m" ] || missing "$POINTS/$m (POINTS=$POINTS, the 70-point tables the helper zeva_$arg" \
                "is built with): git show COMMIT:data/$m > $POINTS/$m (the recipe's README names the commit)"
          done
          needs_command cmake "POINTS builds the helper zeva_$arg with it"
        else
          needs_build "$arg"
        fi ;;
      build) needs_build "$arg" ;;
      python)
        for m in $($PY -c "import importlib.util, sys; \
print(' '.join(m for m in sys.argv[1].split(',') if importlib.util.find_spec(m) is None))" "$arg"); do
          case $m in cv2) p=python3-opencv ;; PIL) p=python3-pil ;; *) p=python3-$m ;; esac
          missing "the Python module $m of $PY: apt-get install $p (scripts/setup.sh --packages-only --tools" \
              "installs every package the tools need)"
        done ;;
      faceapi)
        if [ -z "$arg" ]; then
          missing "FACEAPI, the npm prefix of @vladmandic/face-api: npm install --prefix DIR @vladmandic/face-api," \
              "then FACEAPI=DIR"
        elif [ ! -d "$arg/node_modules/@vladmandic/face-api/model" ]; then
          missing "the teacher, no $arg/node_modules/@vladmandic/face-api/model (FACEAPI=$arg):" \
              "npm install --prefix $arg @vladmandic/face-api"
        fi ;;
      command) needs_command "$arg" ;;
      file) [ -e "$arg" ] || missing "$arg" ;;
      *) echo "needs: unknown input $item" >&2; exit 2 ;;
    esac
  done
  [ ${#MISSING[@]} -eq 0 ] && return
  for m in "${MISSING[@]}"; do echo "missing: $m"; done
  trap - EXIT
  step "failed: missing input (each line above names its fix)"
  exit 2
}
needs_command() {
  local p
  case $1 in flatc) p=flatbuffers-compiler ;; *) p=$1 ;; esac
  command -v "$1" > /dev/null ||
    missing "the command $1${2:+ ($2)}: apt-get install $p (scripts/setup.sh --packages-only --tools" \
        "installs every package the tools need)"
}
needs_build() {
  [ -x "$BUILD/zeva_$1" ] ||
    missing "$BUILD/zeva_$1, a helper of the library's build: build it with cmake -S $REPO -B $BUILD" \
        "-DCMAKE_BUILD_TYPE=Release && cmake --build $BUILD -j4 --target zeva_$1"
}

# same_bytes NEW COMMITTED: says whether a new export is the committed file;
# finish ends the recipe as failed if one was not (unless NEW_MODEL=1)
DIFFERENT=()
same_bytes() {
  if cmp -s "$1" "$2"; then
    echo "$(basename "$1"): the same bytes as ${2#"$REPO"/}"
  else
    echo "$(basename "$1"): differs from ${2#"$REPO"/} (sha256 $(sha256sum < "$1" | cut -c1-16)," \
        "committed $(sha256sum < "$2" | cut -c1-16))"
    DIFFERENT+=("${2#"$REPO"/}")
  fi
}

# finish: the recipe's last line and exit status. An export that differs
# from the committed file fails the run unless NEW_MODEL=1 asked for a new
# model.
finish() {
  trap - EXIT
  if [ ${#DIFFERENT[@]} -eq 0 ]; then
    step "finished"
  elif [ "${NEW_MODEL:-0}" = 1 ]; then
    step "finished: a new model (NEW_MODEL=1), not the bytes of ${DIFFERENT[*]}"
  else
    step "failed: not the committed bytes of ${DIFFERENT[*]} (NEW_MODEL=1 makes a new model on purpose)"
    exit 1
  fi
}

# helper NAME: sets HELPER to the path of the library helper zeva_NAME.
# With POINTS=DIR (feature_trees.bin, feature_weights.bin) the helper is
# built first in W/build-points with those 70-point tables in place of the
# library's own (runs whose crops an earlier 70-point model cut).
# shellcheck disable=SC2034  # HELPER is the recipe's
helper() {
  if [ -z "${POINTS:-}" ]; then
    [ -x "$BUILD/zeva_$1" ] || { echo "no $BUILD/zeva_$1: build the library first (tools/README.md)" >&2; return 1; }
    HELPER=$BUILD/zeva_$1
    return
  fi
  # the build would quietly embed an empty model for a missing table
  for f in feature_trees.bin feature_weights.bin; do
    [ -s "$POINTS/$f" ] || { echo "POINTS: no $POINTS/$f" >&2; return 1; }
  done
  step "helper zeva_$1 with the 70-point tables of $POINTS"
  run cmake -S "$REPO" -B "$W/build-points" -DCMAKE_BUILD_TYPE=Release -DZEVA_BUILD_TESTS=OFF \
      -DZEVA_SHARED_DIR="$SHARED" -DZEVA_FEATURE_TREES="$POINTS/feature_trees.bin" \
      -DZEVA_FEATURE_WEIGHTS="$POINTS/feature_weights.bin" > "$W/build-points.log" &&
  run cmake --build "$W/build-points" -j"$THREADS" --target "zeva_$1" >> "$W/build-points.log" &&
  HELPER=$W/build-points/zeva_$1
}
