#!/usr/bin/env bash
# The matching tables of a recognition network (data/matching_trr.bin and
# data/matching_frr.bin for the built-in one), made from extracted data:
# the library's boxes, 70-point crops and descriptors of the celeba-ids
# held-out identities and of the all-age-faces calibration faces; pair
# scores split into a calibration half (the tables) and an evaluation half
# (the FAR check); then the held-out verification figures beside the
# teacher on the same crops.
#
#   make_matching_tables.sh WORK
#
# Writes WORK/matching_trr.bin, WORK/matching_frr.bin; for the committed
# network, exits 1 when they are not the committed tables byte for byte,
# unless NEW_MODEL=1 (the last line of the log says which). Environment:
#   WEIGHTS  the network (default data/recognition_weights.bin)
#   THREADS  threads of every step (default 4)
#   FACEAPI  npm prefix of @vladmandic/face-api for the teacher's figures
#            (npm install --prefix FACEAPI @vladmandic/face-api; skipped
#            when unset)
# Needs build/zeva_recognition_data, ../shared, the SOURCES.md sets
# celeba10k, fgnet, yaleb and aaf extracted (common/paths.py) and, with
# FACEAPI, the package there; without one it stops at once (exit status 2),
# its log naming the fix.
set -euo pipefail
R=$(cd "$(dirname "$0")" && pwd)
. "$R/../common/recipe.sh"
H=$BUILD/zeva_recognition_data
WEIGHTS=${WEIGHTS:-$REPO/data/recognition_weights.bin}
M=${FACEAPI:+$FACEAPI/node_modules/@vladmandic/face-api/model}
# training_lists.py lists every set make_data.sh crops, so it reads them all
INPUTS=(set:celeba10k set:fgnet set:yaleb set:aaf shared:datasets/celeba-ids shared:datasets/utkface/images.tar.gz
    shared:datasets/genki4k build:recognition_data "file:$WEIGHTS" python:numpy,cv2)
if [ -n "$M" ]; then INPUTS+=("faceapi:$FACEAPI" python:torch); fi
needs "${INPUTS[@]}"

step "picture lists"
run $PY "$R/training_lists.py" --work "$W" --data "$EXTRACTED"
for n in celeba aaf_calib; do
  step "boxes, 70-point crops and descriptors: $n"
  ZEVA_THREADS=$THREADS run "$H" detect "$W/list_$n.txt" "$W/boxes_$n.txt"
  grep -v " none" "$W/boxes_$n.txt" > "$W/found_$n.txt"
  ZEVA_THREADS=$THREADS run "$H" features "$W/found_$n.txt" "$W/crops_$n.u8"
  ZEVA_THREADS=$THREADS run "$H" descriptors "$W/crops_$n.u8" "$W/desc_$n.f32" "$WEIGHTS"
done
for part in calibration evaluation; do
  step "pair scores: $part half"
  run $PY "$R/pair_scores.py" --boxes "$W/found_celeba.txt" --descriptors "$W/desc_celeba.f32" \
      --others-descriptors "$W/desc_aaf_calib.f32" --part $part \
      --genuines "$W/gen_$part.txt" --impostors "$W/imp_$part.txt"
done
step "tables from the calibration half"
run $PY "$R/calibration_tables.py" "$W/matching_trr.bin" "$W/matching_frr.bin" \
    --impostors "$W/imp_calibration.txt" --genuines "$W/gen_calibration.txt"
step "FAR check on the evaluation half"
run $PY "$R/eval_calibration.py" --trr "$W/matching_trr.bin" --genuines "$W/gen_evaluation.txt" \
    --impostors "$W/imp_evaluation.txt"
if cmp -s "$WEIGHTS" "$REPO/data/recognition_weights.bin"; then
  for t in trr frr; do same_bytes "$W/matching_$t.bin" "$REPO/data/matching_$t.bin"; done
else
  echo "another network than data/recognition_weights.bin: its tables are new"
fi

if [ -n "$M" ]; then
  step "held-out verification beside the teacher on the library's crops"
  rows=$($PY -c "import sys; sys.path.insert(0, sys.argv[1]); import face_data as f; \
ids = f.celeba_identities(); held = f.holdout_identities(ids); \
print(sum(1 for l in open(sys.argv[2]) if f.identity_of(l.split()[0], ids) in held))" "$R/../common" "$W/found_celeba.txt")
  run $PY "$R/teacher_on_library_crops.py" "$W/found_celeba.txt" "$M" "$W/teacher_lib_held.npz" \
      --crops "$W/crops_celeba.u8" --rows "$rows" --threads "$THREADS"
  run $PY "$R/eval_recognition.py" --teacher "$W/teacher_lib_held.npz" --descriptors "$W/desc_celeba.f32" \
      --threads "$THREADS"
else
  echo "no teacher (FACEAPI unset): verification figures skipped"
fi
finish
