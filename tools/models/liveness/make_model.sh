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
# aaf, fgnet and yaleb extracted (common/paths.py). Writes
# WORK/liveness_model.zlm.
set -euo pipefail
L=$(cd "$(dirname "$0")" && pwd)
. "$L/../common/recipe.sh"

H=$REPO/build/zeva_liveness_crops
if [ -n "${POINTS:-}" ]; then
  step "crop helper with the 70-point tables of $POINTS"
  cmake -S "$REPO" -B "$W/build-points" -DCMAKE_BUILD_TYPE=Release -DZEVA_BUILD_TESTS=OFF \
      -DZEVA_SHARED_DIR="$SHARED" -DZEVA_FEATURE_TREES="$POINTS/feature_trees.bin" \
      -DZEVA_FEATURE_WEIGHTS="$POINTS/feature_weights.bin" > "$W/build-points.log"
  cmake --build "$W/build-points" -j"$THREADS" --target zeva_liveness_crops >> "$W/build-points.log"
  H=$W/build-points/zeva_liveness_crops
fi

step "crops (three shards; resumable)"
mkdir -p "$W/crops"
for i in 0 1 2; do
  $PY "$L/make_crops.py" "$W/crops" --shard $i/3 --helper "$H" > "$W/crops/shard$i.log" 2>&1 &
done
wait
tail -n 1 "$W"/crops/shard?.log

mkdir -p "$W/run"
for f in "$W"/crops/crops_*; do ln -sf "$f" "$W/run/"; done
TRAIN="$PY $L/train.py $W/run --per-kind 2000 --threads 2 --small-faces 0.3"
step "epoch 1 of a 10-epoch schedule"
$TRAIN --epochs 10 --stop-after 1
step "epoch 2 of a 7-epoch schedule"
$TRAIN --epochs 7 --stop-after 2
step "epochs 3-5 of a 5-epoch schedule"
$TRAIN --epochs 5
step "export of the epoch with the lowest validation error"
$TRAIN --epochs 5 --export "$W/liveness_model.zlm"
same_bytes "$W/liveness_model.zlm" "$REPO/data/liveness_model.zlm"

step "held-out figures through the library (built-in: the committed model on the same faces)"
$PY "$L/measure.py" "$W/run" --model "$W/liveness_model.zlm" --helper "$H"
step "finished"
