#!/usr/bin/env bash
# The attribute tables (data/attribute_weights.bin) from ../shared's utkface,
# genki4k and eye close-ups: the library's codes of every photo
# (build/zeva_attribute_codes through dump_codes.py, in 2 shards), the
# eleven classifiers trained part by part, the table file, and its held-out
# figures beside the committed file's (and the teacher's) on the same codes.
#
#   make_tables.sh WORK
#
# Environment:
#   THREADS  threads of the gender training (default 4)
#   FACEAPI  npm prefix of @vladmandic/face-api for the teacher's gender and
#            age on the utkface held-out part (npm install --prefix FACEAPI
#            @vladmandic/face-api; skipped when unset)
# Needs build/zeva_attribute_codes (with the teacher also
# build/zeva_landmark_faces and the package under FACEAPI) and ../shared;
# without one it stops at once (exit status 2), its log naming the fix.
# Writes WORK/attribute_weights.bin; resumes past the steps that ended
# well (the photos unpacked, each set's codes, the teacher's figures).
# Exits 1 when the tables are not data/attribute_weights.bin byte for byte,
# unless NEW_MODEL=1; the last line of the log says which.
set -euo pipefail
A=$(cd "$(dirname "$0")" && pwd)
. "$A/../common/recipe.sh"
H=$BUILD/zeva_attribute_codes
M=${FACEAPI:+$FACEAPI/node_modules/@vladmandic/face-api/model}
INPUTS=(shared:datasets/utkface/images.tar.gz shared:datasets/genki4k shared:datasets/eyes build:attribute_codes
    python:numpy,torch)
if [ -n "$M" ]; then INPUTS+=("faceapi:$FACEAPI" build:landmark_faces python:PIL); fi
needs "${INPUTS[@]}"

step "utkface photos"
unpack "$SHARED/datasets/utkface/images.tar.gz" "$W/images"

# codes NAME SET [OPTIONS]: WORK/NAME.bin, the records of SET
codes() {
  step "codes $2"
  once "$1.bin" $PY "$A/dump_codes.py" "$H" "$2" "$W/$1.bin" --utk-dir "$W/images" --shards 2 "${@:3}"
}
codes utk utkface
codes utk_mirror utkface-mirror
codes genki genki
run $PY "$A/dump_codes.py" mean-points "$W/genki.bin" "$W/mean.txt"
codes eyes eyes --mean-points "$W/mean.txt"

T=("$PY" "$A/train_attributes.py" --prefix "$W/attr")
step "closed eyes"
run "${T[@]}" --part eyes --eyes "$W/eyes.bin"
step "smile"
run "${T[@]}" --part smile --genki "$W/genki.bin"
step "gender"
run "${T[@]}" --part gender --clean --epochs 6 --qepochs 1 --lr 0.1 --l2 0.0005 0.000005 0.000001 \
    --threads "$THREADS" --utk "$W/utk.bin" --utk-dir "$W/images" --utk-mirror "$W/utk_mirror.bin"
step "age groups"
run "${T[@]}" --part age --utk "$W/utk.bin" --utk-dir "$W/images"
run "${T[@]}" --combine --out "$W/attribute_weights.bin"

step "comparison with data/attribute_weights.bin"
# table by table, how many weights differ and by how much; then the bytes
run $PY - "$W/attribute_weights.bin" "$REPO/data/attribute_weights.bin" <<'EOF'
import sys
import numpy as np
names = ["gender", "smile", "closedeyes"] + ["age%d" % j for j in range(8)]
new, old = (np.fromfile(p, np.int8).reshape(len(names), -1) for p in sys.argv[1:3])
for n, a, b in zip(names, new, old):
    d = np.abs(a.astype(int) - b)
    print("%-10s %s (%d of %d weights differ, by %d at most)" % (
        n, "the same bytes" if not d.any() else "differs", int((d > 0).sum()), d.size, int(d.max())))
EOF
same_bytes "$W/attribute_weights.bin" "$REPO/data/attribute_weights.bin"

TEACHER=()
if [ -n "$M" ]; then
  step "teacher on the utkface held-out part"
  once teacher_utk_held.npz $PY "$A/teacher_age_gender.py" --teacher "$M" --work "$W/teacher" \
      --utk-dir "$W/images" --threads "$THREADS" "$W/teacher_utk_held.npz"
  TEACHER=(--teacher "$W/teacher_utk_held.npz")
else
  echo "no teacher (FACEAPI unset): its figures skipped"
fi
E=("$PY" "$A/eval_attributes.py" --utk "$W/utk.bin" --utk-dir "$W/images" --genki "$W/genki.bin" --eyes "$W/eyes.bin")
step "held-out figures of data/attribute_weights.bin"
run "${E[@]}" --tables "$REPO/data/attribute_weights.bin" "${TEACHER[@]}"
step "held-out figures of the new tables (int8, and float before rounding)"
run "${E[@]}" --tables "$W/attribute_weights.bin" --floats "$W/attr.floats.npz"
finish
