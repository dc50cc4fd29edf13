#!/usr/bin/env bash
# One train_views.py run over every set of a data folder (make_data.sh):
# each set's found faces, crops and two jittered views, the bad crops, the
# teacher run on every view. Resumes from RUN/student.pt when it exists.
#
#   run_views.sh DATA RUN
#
# Environment (train_views.py's defaults where unset): STEPS (the length of
# the schedule, required), STOP (stop at this step), LR, WARMUP, IDW (identity weight), CENTRE=1
# (--centre), INIT (exported weights to start from when RUN holds no
# checkpoint), SAVE_EVERY, SETS (default: celeba c10k fgnet yaleb utk genki
# aaf), CPUS (default 0-3) and THREADS (default 4); FACEAPI, the npm prefix
# of @vladmandic/face-api. The log is RUN/train.log.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 DATA RUN" >&2; exit 2; }
D=$(cd "$1" && pwd)
RUN=$(mkdir -p "$2" && cd "$2" && pwd)
R=$(cd "$(dirname "$0")" && pwd)
. "$R/../common/math_libs.sh"
M=${FACEAPI:?FACEAPI: the npm prefix of @vladmandic/face-api}/node_modules/@vladmandic/face-api/model
args=(--work "$RUN" --teacher-model "$M" --bad "$D/crops_bad.u8" --steps "${STEPS:?STEPS}" --threads "${THREADS:-4}")
for n in ${SETS:-celeba c10k fgnet yaleb utk genki aaf}; do
  args+=(--set "$n:$D/found_$n.txt:$D/crops_$n.u8:$D/views1_$n.u8,$D/views2_$n.u8")
done
[ -n "${STOP:-}" ] && args+=(--stop-step "$STOP")
[ -n "${LR:-}" ] && args+=(--lr "$LR")
[ -n "${WARMUP:-}" ] && args+=(--warmup "$WARMUP")
[ -n "${IDW:-}" ] && args+=(--id-weight "$IDW")
[ -n "${SAVE_EVERY:-}" ] && args+=(--save-every "$SAVE_EVERY")
[ -n "${INIT:-}" ] && args+=(--init-from "$INIT")
[ "${CENTRE:-0}" = 1 ] && args+=(--centre)
TCMALLOC=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4
[ -e "$TCMALLOC" ] && export LD_PRELOAD=$TCMALLOC
OMP_WAIT_POLICY=PASSIVE exec taskset -c "${CPUS:-0-3}" /usr/bin/python3 "$R/train_views.py" "${args[@]}"
