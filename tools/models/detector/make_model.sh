#!/usr/bin/env bash
# Makes the built-in detection model (data/face_detector.zmodel) from
# ../shared: the four phases of the adopted distillation run, each resuming
# from the checkpoint the one before left in WORK. Run again after an
# interruption: finished phases stop at once, the others resume.
#
#   make_model.sh WORK
#
# Writes WORK/face_detector.zmodel (data/ is left alone) and exits 1 when it
# is not data/face_detector.zmodel byte for byte, unless NEW_MODEL=1 (the
# last line of the log says which). THREADS (default 4) sets torch's
# threads; the committed file was made with 4, and another count gives
# other weights. Nothing needs building. Reads ../shared's
# models/FaceBoxes.onnx (the teacher) and datasets helen68, celeba-ids and
# utkface; without one it stops at once (exit status 2), its log naming the
# fix.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../common/recipe.sh"
needs shared:models/FaceBoxes.onnx shared:datasets/helen68 shared:datasets/celeba-ids/images \
    shared:datasets/utkface/images.tar.gz python:numpy,cv2,torch,onnx
OUT=$W/face_detector.zmodel
T=("$PY" "$HERE/train_detector.py" --work "$W" --seed 20261213 --batch 16 --threads "$THREADS")
# The schedule was shortened twice while the run went on, and conv1 and
# conv2 (before the first max pool) were frozen from step 400 to save time.
step "phase 1: steps 0-350 of a 3000-step schedule"
run "${T[@]}" --steps 3000 --stop-step 350
step "phase 2: steps 350-400 of a 2000-step schedule"
run "${T[@]}" --steps 2000 --stop-step 400
step "phase 3: steps 400-750 of a 1400-step schedule, conv1 and conv2 frozen"
run "${T[@]}" --steps 1400 --stop-step 750 --freeze-stem
step "phase 4: steps 750-2000 of a 2000-step schedule, conv1 and conv2 frozen; export"
run "${T[@]}" --steps 2000 --freeze-stem --export "$OUT"
same_bytes "$OUT" "$REPO/data/face_detector.zmodel"
finish
