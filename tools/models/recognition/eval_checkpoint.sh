#!/usr/bin/env bash
# A training checkpoint measured on the held-out pairs: exported plain
# (BatchNorm measured again on 384 training crops, nothing else folded in),
# its descriptors of the celeba-ids crops by the library's forward pass,
# then eval_recognition.py beside the teacher on the same crops.
#
#   eval_checkpoint.sh DATA CHECKPOINT OUT
#
# DATA: a make_data.sh folder. Writes OUT/plain.bin (what make_package.sh
# packages) and OUT/desc.f32. THREADS (default 4).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 DATA CHECKPOINT OUT" >&2; exit 2; }
D=$(cd "$1" && pwd)
C=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
O=$(mkdir -p "$3" && cd "$3" && pwd)
R=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$R/../../.." && pwd)
. "$R/../common/math_libs.sh"
THREADS=${THREADS:-4}
/usr/bin/python3 "$R/train_student.py" --work "$O" --checkpoint "$C" --teacher "$D/teacher_lib_held.npz" \
    --crops "$D/crops_celeba.u8" --boxes "$D/found_celeba.txt" --steps 1 --export "$O/plain.bin" \
    --recalibrate 384 --threads "$THREADS"
ZEVA_THREADS=$THREADS "$REPO/build/zeva_recognition_data" descriptors "$D/crops_celeba.u8" "$O/desc.f32" "$O/plain.bin"
/usr/bin/python3 "$R/eval_recognition.py" --teacher "$D/teacher_lib_held.npz" --descriptors "$O/desc.f32" \
    --threads "$THREADS"
