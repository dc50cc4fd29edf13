#!/usr/bin/env bash
# The attribute tables (data/attribute_weights.bin) from ../shared's utkface,
# genki4k and eye close-ups: the library's codes of every photo
# (zeva_attribute_codes through dump_codes.py), the eleven classifiers
# trained part by part, the table file, and its held-out figures beside the
# committed file's on the codes the library makes today.
#
#   make_tables.sh WORK
#
# The codes follow the 70-point model the helper is built with. POINTS=DIR
# (holding feature_trees.bin and feature_weights.bin) builds a helper with
# those tables for the gender, smile and closed-eyes codes, AGE_POINTS=DIR
# likewise for the age groups' codes; unset, the library's own model serves.
# The committed file's age groups were trained on the codes of the model of
# commit 838c6cf, its other parts on those of 554cb0e:
#   git show 554cb0e:data/feature_trees.bin > DIR/feature_trees.bin   (and feature_weights.bin)
# THREADS (default 4) bounds the training; the codes are dumped in 2 shards.
# Writes WORK/attribute_weights.bin.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 WORK" >&2; exit 2; }
W=$(mkdir -p "$1" && cd "$1" && pwd)
A=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$A/../../.." && pwd)
PY=/usr/bin/python3
THREADS=${THREADS:-4}
SHARDS=2
SHARED=$($PY -c "import sys; sys.path.insert(0, '$A/../common'); import paths; print(paths.SHARED)")
step() { echo "== $(date -u +%H:%M:%S) $*"; }

# helper DIR NAME: the path of a zeva_attribute_codes built with DIR's
# feature tables (the library's own without DIR)
helper() {
  if [ -z "$1" ]; then echo "$REPO/build/zeva_attribute_codes"; return; fi
  cmake -S "$REPO" -B "$W/build-$2" -DCMAKE_BUILD_TYPE=Release -DZEVA_BUILD_TESTS=OFF \
      -DZEVA_SHARED_DIR="$SHARED" -DZEVA_FEATURE_TREES="$1/feature_trees.bin" \
      -DZEVA_FEATURE_WEIGHTS="$1/feature_weights.bin" > "$W/build-$2.log"
  cmake --build "$W/build-$2" -j"$THREADS" --target zeva_attribute_codes >> "$W/build-$2.log"
  echo "$W/build-$2/zeva_attribute_codes"
}

# codes HELPER NAME [age]: WORK/NAME/{utk,genki,eyes}.bin (utkface only for age)
codes() {
  local h=$1 d=$W/$2
  mkdir -p "$d"
  step "codes $2"
  [ -s "$d/utk.bin" ] || $PY "$A/dump_codes.py" "$h" utkface "$d/utk.bin" --utk-dir "$W/images" --shards $SHARDS
  [ "${3:-}" = age ] && return
  [ -s "$d/utk_mirror.bin" ] || $PY "$A/dump_codes.py" "$h" utkface-mirror "$d/utk_mirror.bin" --utk-dir "$W/images" --shards $SHARDS
  [ -s "$d/genki.bin" ] || $PY "$A/dump_codes.py" "$h" genki "$d/genki.bin" --shards $SHARDS
  $PY "$A/dump_codes.py" mean-points "$d/genki.bin" "$d/mean.txt"
  [ -s "$d/eyes.bin" ] || $PY "$A/dump_codes.py" "$h" eyes "$d/eyes.bin" --mean-points "$d/mean.txt" --shards $SHARDS
}

step "utkface photos"
[ -d "$W/images" ] || tar -xzf "$SHARED/datasets/utkface/images.tar.gz" -C "$W"
H=$(helper "${POINTS:-}" points)
codes "$H" points
if [ -n "${AGE_POINTS:-}" ]; then
  H=$(helper "$AGE_POINTS" age)
  codes "$H" age age
else
  ln -sfn points "$W/age"
fi
if [ -n "${POINTS:-}" ]; then codes "$REPO/build/zeva_attribute_codes" library; else ln -sfn points "$W/library"; fi

T="$PY $A/train_attributes.py --prefix $W/attr"
P=$W/points
step "closed eyes"
$T --part eyes --eyes "$P/eyes.bin"
step "smile"
$T --part smile --genki "$P/genki.bin"
step "gender"
$T --part gender --trainer pooled --clean --epochs 6 --qepochs 1 --lr 0.1 --l2 0.0005 0.000005 0.000001 \
    --threads "$THREADS" --utk "$P/utk.bin" --utk-dir "$W/images" --utk-mirror "$P/utk_mirror.bin"
step "age groups"
$T --part age --utk "$W/age/utk.bin" --utk-dir "$W/images"
$T --combine --out "$W/attribute_weights.bin"

step "comparison with data/attribute_weights.bin"
$PY - "$W/attribute_weights.bin" "$REPO/data/attribute_weights.bin" <<'EOF'
import sys
import numpy as np
names = ["gender", "smile", "closedeyes"] + ["age%d" % j for j in range(8)]
new, old = (np.fromfile(p, np.int8).reshape(len(names), -1) for p in sys.argv[1:3])
for n, a, b in zip(names, new, old):
    d = np.abs(a.astype(int) - b)
    print("%-10s %s (%d of %d weights differ, by %d at most)" % (
        n, "the same bytes" if not d.any() else "differs", int((d > 0).sum()), d.size, int(d.max())))
EOF
L=$W/library
for t in "$REPO/data/attribute_weights.bin" "$W/attribute_weights.bin"; do
  step "held-out figures of $t on the library's codes"
  $PY "$A/eval_attributes.py" --tables "$t" --utk "$L/utk.bin" --utk-dir "$W/images" \
      --genki "$L/genki.bin" --eyes "$L/eyes.bin"
done
if [ -n "${POINTS:-}" ]; then
  step "held-out figures of the new tables on the codes they were trained on"
  $PY "$A/eval_attributes.py" --tables "$W/attribute_weights.bin" --floats "$W/attr.floats.npz" \
      --utk "$P/utk.bin" --utk-dir "$W/images" --genki "$P/genki.bin" --eyes "$P/eyes.bin"
fi
step "finished"
