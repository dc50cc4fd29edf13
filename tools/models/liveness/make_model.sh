#!/usr/bin/env bash
# The liveness model (data/liveness_model.zlm) from extracted data: the
# library's liveness crops of NUAA, of live photos of seven other sets and of
# their synthetic re-captures (make_crops.py, three shards), the training
# run of the built-in model (5 epochs, resumed twice with a shorter cosine
# schedule, as that run was: planned for 10 epochs, then 7, then 5), its
# export, and the held-out figures through the library beside the committed
# model's.
#
#   make_model.sh WORK
#
# POINTS=DIR (feature_trees.bin, feature_weights.bin) builds the crop helper
# with those 70-point tables: the committed model's crops were cut with the
# model of commit 554cb0e (git show 554cb0e:data/feature_trees.bin > DIR/...);
# unset, the library's own model cuts them. THREADS (default 4): build jobs
# of that helper. Needs ../shared and the SOURCES.md sets nuaa, celeba10k,
# aaf, fgnet and yaleb extracted (common/paths.py); without POINTS,
# build/zeva_liveness_crops; without one of them it stops at once (exit
# status 2), its log naming the fix. Writes WORK/liveness_model.zlm; exits 1
# when it is not data/liveness_model.zlm byte for byte, unless NEW_MODEL=1
# (the last line of the log says which).
set -euo pipefail
L=$(cd "$(dirname "$0")" && pwd)
. "$L/../common/recipe.sh"
# the export writes the TensorFlow Lite file through flatc's Python code
needs set:nuaa set:celeba10k set:aaf set:fgnet set:yaleb shared:datasets/helen68 shared:datasets/celeba-ids \
    shared:datasets/genki4k helper:liveness_crops python:numpy,cv2,torch,flatbuffers command:flatc

helper liveness_crops
H=$HELPER

step "crops (three shards; resumable)"
mkdir -p "$W/crops"
shards=()
for i in 0 1 2; do
  start "$PY" "$L/make_crops.py" "$W/crops" --shard $i/3 --helper "$H" > "$W/crops/shard$i.log" 2>&1
  shards+=("$!" "crop shard $i/3, its log $W/crops/shard$i.log")
done
wait_jobs "${shards[@]}"
tail -q -n 1 "$W"/crops/shard?.log

mkdir -p "$W/run"
for f in "$W"/crops/crops_*; do ln -sf "$f" "$W/run/"; done
TRAIN=("$PY" "$L/train.py" "$W/run" --per-kind 2000 --threads 2 --small-faces 0.3)
step "epoch 1 of a 10-epoch schedule"
run "${TRAIN[@]}" --epochs 10 --stop-after 1
step "epoch 2 of a 7-epoch schedule"
run "${TRAIN[@]}" --epochs 7 --stop-after 2
step "epochs 3-5 of a 5-epoch schedule"
run "${TRAIN[@]}" --epochs 5
step "export of the epoch with the lowest validation error"
run "${TRAIN[@]}" --epochs 5 --export "$W/liveness_model.zlm"
same_bytes "$W/liveness_model.zlm" "$REPO/data/liveness_model.zlm"

step "held-out figures through the library (built-in: the committed model on the same faces)"
run $PY "$L/measure.py" "$W/run" --model "$W/liveness_model.zlm" --helper "$H"
finish
