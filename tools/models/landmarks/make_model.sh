#!/usr/bin/env bash
# The built-in 70-point cascade from the extracted data sets: stages 0-2 of
# run L7 under stages 3-5 of run L8, which were grown on stages 0-2 of run
# L5. Writes WORK/tables/feature_trees.bin and feature_weights.bin (data/ is
# left alone) and says whether they are the committed files' bytes.
#
#   make_model.sh WORK
#   STEPS="L5 L7" make_model.sh WORK     only these steps (default: L5 L7 L8 X2)
#
# With X2 it exits 1 when the tables are not data/'s bytes, unless
# NEW_MODEL=1 (the last line of the log says which).
#
# L5 and L7 do not depend on each other and can run side by side on one
# WORK (say THREADS=2 each, on two cores each, L7 once L5 has made the
# detection pass's files); L8 needs L5, X2 needs L7 and L8. A run holds a
# lock for each of its steps: another run of the same step is refused.
#
# WORK holds the detection pass's files (faces/), each run's stage
# checkpoints (runL5/, runL7/, runL8/) and the mix (X2/). A run whose last
# stage is there is skipped; a run cut short resumes from its last finished
# stage, but its later stages then draw other validation photos (other
# weight bytes): for the committed bytes L5 and L7 run through. Needs
# build/zeva_landmark_faces (cmake --build build --target zeva_landmark_faces),
# ../shared/datasets/helen68, the sets aaf and fgnet as extract.py writes
# them (tools/README.md), numpy, SciPy and OpenCV, and for L8 without L5 (X2
# without L7 or L8) the runs' checkpoints in WORK: without one it stops at
# once (exit status 2), its log naming the fix.
# THREADS (default 4) tree workers, and as many BLAS threads.
set -euo pipefail
L=$(cd "$(dirname "$0")" && pwd)
MATH_BLAS_THREADS=${THREADS:-4}
STEPS=${STEPS:-L5 L7 L8 X2}
RECIPE_LOCKS=$STEPS
. "$L/../common/recipe.sh"
export OMP_NUM_THREADS=$THREADS
TRAIN=("$PY" "$L/train_landmarks.py")
BASE=(--data "$W/faces" --threads "$THREADS" --features 200 --sample-frac 0.4 --min-leaf 20 --lambdas 0.03 --sweeps 4)
# stages 0-2: helen68's training part at 6 starts a face, 4,000 all-age-faces
# photos and FG-NET at 1, helen68 cut at the top at 6; for these stages only,
# two starts a face from the pass's boxes of helen68, 800 all-age-faces and
# 500 FG-NET photos turned by +-15, +-30 and +-45 degrees, and one start of
# every upright face rolled within +-30 degrees
EARLY="--inits 6 --annotated aaf:4000,fgnet --annotated-inits 1 --cut-top 0.05,0.7 --cut-inits 6 \
    --turned 15,-15,30,-30,45,-45 --turned-sets aaf:800,fgnet:500 --turned-inits 2 \
    --early-inits 1 --early-roll 30 --stop-after 2"

want() {
    case " $STEPS " in *" $1 "*) return 0 ;; esac
    return 1
}

# train RUN LAST ARGS...: train_landmarks.py's run RUN, unless its stage LAST is there
train() {
    if [ -f "$W/run$1/stage_$2.npz" ]; then
        skipped "run $1 has its last stage, $W/run$1/stage_$2.npz, from an earlier run"
    else
        run "${TRAIN[@]}" train --work "$W/run$1" "${@:3}"
    fi
}

# the stages a step takes from an earlier run of this folder
after() {
    want "$1" || [ -f "$W/run$1/stage_$2.npz" ] ||
        missing "$W/run$1/stage_$2.npz, which $3 takes from run $1: run it first (STEPS=$1)"
}
want L8 && after L5 2 L8
want X2 && { after L7 2 X2; after L8 5 X2; }
if want L5 || want L7 || want L8; then
    needs set:aaf set:fgnet shared:datasets/helen68 build:landmark_faces python:numpy,scipy,cv2
else
    needs python:numpy,scipy
fi

if want L5; then
step "L5: stages 0-2, the rarest 15 % of poses (tilted-back and bowed heads counted) at twice the starts"
train L5 2 "${BASE[@]}" $EARLY --rare-factor 2 --rare-pitch 0.2
fi

if want L7; then
step "L7: stages 0-2"
train L7 2 "${BASE[@]}" $EARLY
fi

if want L8; then
step "L8: stages 3-5 grown on L5's stages 0-2: every all-age-faces photo and FG-NET at 1 start a face," \
    "helen68 at 10, cut photos at 4, rare poses twice"
mkdir -p "$W/runL8"
cp "$W/runL5/stage_0.npz" "$W/runL5/stage_1.npz" "$W/runL5/stage_2.npz" "$W/runL8/"
train L8 5 "${BASE[@]}" --inits 10 --annotated aaf,fgnet --annotated-inits 1 --cut-top 0.05,0.7 --cut-inits 4 \
    --rare-factor 2
fi

if want X2; then
step "X2: L7's stages 0-2, L8's stages 3-5"
mkdir -p "$W/X2" "$W/tables"
cp "$W/runL7/stage_0.npz" "$W/runL7/stage_1.npz" "$W/runL7/stage_2.npz" "$W/X2/"
cp "$W/runL8/stage_3.npz" "$W/runL8/stage_4.npz" "$W/runL8/stage_5.npz" "$W/X2/"
run "${TRAIN[@]}" export --work "$W/X2" --trees "$W/tables/feature_trees.bin" --weights "$W/tables/feature_weights.bin"
same_bytes "$W/tables/feature_trees.bin" "$REPO/data/feature_trees.bin"
same_bytes "$W/tables/feature_weights.bin" "$REPO/data/feature_weights.bin"
fi
step "steps done: $STEPS"
finish
