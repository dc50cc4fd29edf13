#!/bin/sh
# Makes the built-in detection model (data/face_detector.zmodel) from
# ../shared: the four phases of the adopted distillation run, each resuming
# from the checkpoint the one before left in WORK. Run again after an
# interruption: finished phases stop at once, the others resume.
#   usage: make_model.sh WORK [OUT]    (OUT: WORK/face_detector.zmodel)
# THREADS (default 4) sets torch's threads; the committed file was made
# with 4.
set -e
HERE=$(cd "$(dirname "$0")" && pwd)
W=${1:?usage: make_model.sh WORK [OUT]}
OUT=${2:-$W/face_detector.zmodel}
T="/usr/bin/python3 $HERE/train_detector.py --work $W --seed 20261213 --batch 16 --threads ${THREADS:-4}"
# The schedule was shortened twice while the run went on, and conv1 and
# conv2 (before the first max pool) were frozen from step 400 to save time.
$T --steps 3000 --stop-step 350
$T --steps 2000 --stop-step 400
$T --steps 1400 --stop-step 750 --freeze-stem
$T --steps 2000 --freeze-stem --export "$OUT"
