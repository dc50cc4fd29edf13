#!/usr/bin/env bash
# Everything the recognition network's training chain reads, made from
# extracted data by the library's own helper (build/zeva_recognition_data):
#   list_NAME.txt, boxes_NAME.txt, found_NAME.txt (faces found), crops_NAME.u8
#     (the library's 70-point template crops) for celeba (celeba-ids, the
#     60 held-out identities first), c10k, fgnet, yaleb, genki, utk, aaf,
#     aaf_calib and utk_half (every second utkface picture);
#   views1_NAME.u8, views2_NAME.u8: two re-crops of every face through
#     jittered points (seeds 1 and 2) for the sets train_views.py reads;
#   crops_bad.u8 (1,500 random eye pairs, seed 7) and crops_bad_eval.u8
#     (900, seed 8): crops of non-faces and failed crops;
#   fit_utk.u8: 5,000 utkface crops (seed 2024) that the spread step fits on;
#   teacher_lib_held.npz: the teacher on the library's crops of the
#     held-out faces;
#   unless FIRST=0, the inputs of the first model and run_f:
#     teacher_lib_all.npz, teacher_lib_utk_half.npz (the teacher on the
#     library's crops of every celeba-ids face and of the utkface half),
#     found_first.txt / crops_first.u8 (celeba-ids, utk_half, genki4k),
#     teacher_own.npz (the teacher on its own crops of the first 7,168
#     found faces) and crops_approx.u8 (crops from mean eye and mouth
#     positions in the detector's box).
#
#   make_data.sh WORK
#
# Environment: THREADS (default 4); FACEAPI, the npm prefix of
# @vladmandic/face-api (npm install --prefix FACEAPI @vladmandic/face-api);
# POINTS=DIR (feature_trees.bin, feature_weights.bin) builds the helper with
# those 70-point tables instead of the library's own (the chain's earlier
# runs trained on crops of earlier 70-point models). A resumed run skips
# the steps that ended well; one stopped part-way runs again. About 10
# minutes on four free cores with FIRST=0 (detect and features 6), 25
# without.
set -euo pipefail
R=$(cd "$(dirname "$0")" && pwd)
. "$R/../common/recipe.sh"
INPUTS=(set:celeba10k set:fgnet set:yaleb set:aaf shared:datasets/celeba-ids shared:datasets/utkface/images.tar.gz
    shared:datasets/genki4k helper:recognition_data "faceapi:${FACEAPI:-}" python:numpy,cv2,torch)
[ "${FIRST:-1}" = 0 ] || INPUTS+=(shared:datasets/helen68)
needs "${INPUTS[@]}"
M=$FACEAPI/node_modules/@vladmandic/face-api/model

helper recognition_data
H=$HELPER
export ZEVA_THREADS=$THREADS

step "picture lists"
once lists $PY "$R/training_lists.py" --work "$W" --data "$EXTRACTED"
awk 'NR % 2 == 1' "$W/list_utk.txt" > "$W/list_utk_half.txt"
for n in celeba c10k fgnet yaleb genki aaf_calib aaf utk utk_half; do
  step "boxes and 70-point crops: $n"
  step_done "crops_$n" && continue
  run "$H" detect "$W/list_$n.txt" "$W/boxes_$n.txt"
  grep -v " none" "$W/boxes_$n.txt" > "$W/found_$n.txt"
  run "$H" features "$W/found_$n.txt" "$W/crops_$n.u8"
  mark_done "crops_$n"
done
for n in celeba c10k fgnet yaleb genki aaf utk; do for k in 1 2; do
  step "view $k: $n"
  step_done "views${k}_$n" && continue
  run $PY "$R/jitter_points.py" "$W/crops_$n.u8.points" "$W/views${k}_$n.txt" --seed $k
  run "$H" crop "$W/views${k}_$n.txt" "$W/views${k}_$n.u8"
  mark_done "views${k}_$n"
done; done

step "bad crops"
if ! step_done bad_crops; then
  run $PY "$R/bad_crop_points.py" "$W/bad_train.txt" 1500 7 "$W"/list_{utk,genki,c10k,aaf}.txt
  run $PY "$R/bad_crop_points.py" "$W/bad_eval.txt" 900 8 "$W"/list_{aaf_calib,genki}.txt
  run "$H" crop "$W/bad_train.txt" "$W/crops_bad.u8"
  run "$H" crop "$W/bad_eval.txt" "$W/crops_bad_eval.u8"
  mark_done bad_crops
fi
step "utkface crops the spread step fits on"
# (paths as arguments, not in the program's text: a work folder may hold a quote)
once fit_utk $PY -c "
import sys
import numpy as np
c = np.fromfile(sys.argv[1], np.uint8).reshape(-1, 96 * 96)
rows = np.sort(np.random.default_rng(2024).choice(np.flatnonzero(c.max(1) > 0), 5000, replace=False))
c[rows].tofile(sys.argv[2])" "$W/crops_utk.u8" "$W/fit_utk.u8"

step "teacher on the library's crops"
held=$($PY -c "import sys; sys.path.insert(0, sys.argv[1]); import face_data as f; \
ids = f.celeba_identities(); held = f.holdout_identities(ids); \
print(sum(1 for l in open(sys.argv[2]) if f.identity_of(l.split()[0], ids) in held))" "$R/../common" "$W/found_celeba.txt")
T=("$PY" "$R/teacher_on_library_crops.py")
once teacher_lib_held "${T[@]}" "$W/found_celeba.txt" "$M" "$W/teacher_lib_held.npz" \
    --crops "$W/crops_celeba.u8" --rows "$held" --threads "$THREADS" > /dev/null
[ "${FIRST:-1}" = 0 ] && { finish; exit 0; }
once teacher_lib_all "${T[@]}" "$W/found_celeba.txt" "$M" "$W/teacher_lib_all.npz" \
    --crops "$W/crops_celeba.u8" --threads "$THREADS" > /dev/null
once teacher_lib_utk_half "${T[@]}" "$W/found_utk_half.txt" "$M" "$W/teacher_lib_utk_half.npz" \
    --crops "$W/crops_utk_half.u8" --threads "$THREADS" > /dev/null

step "first model: its faces, the teacher on its own crops, crops from mean points"
cat "$W"/found_{celeba,utk_half,genki}.txt > "$W/found_first.txt"
cat "$W"/crops_{celeba,utk_half,genki}.u8 > "$W/crops_first.u8"
head -n 7168 "$W/found_first.txt" > "$W/found_first_taught.txt"
once teacher_own $PY "$R/teacher_descriptors.py" "$W/found_first_taught.txt" "$M" \
    "$W/teacher_own.npz" --threads "$THREADS" > /dev/null
if ! step_done crops_approx; then
  ls "$SHARED"/datasets/helen68/*.jpg > "$W/list_helen.txt"
  run "$H" detect "$W/list_helen.txt" "$W/boxes_helen.txt"
  run $PY "$R/approx_crop_points.py" "$W/boxes_helen.txt" "$W/found_first.txt" "$W/approx_first.txt"
  run "$H" crop "$W/approx_first.txt" "$W/crops_approx.u8"
  mark_done crops_approx
fi
finish
