#!/usr/bin/env bash
# The package of a plain export (eval_checkpoint.sh's OUT/plain.bin): the
# spread step (spread_export.py: fc1 fitted so that the descriptor is
# centred and, for g > 0, partly whitened; g chosen on the training
# identities; the norm scale), the reference vectors, their check through
# the library (check_export.py), then the matching tables, their FAR check
# and the held-out figures of the package (make_matching_tables.sh).
#
#   make_package.sh DATA OUT
#
# DATA: a make_data.sh folder. Writes OUT/recognition_weights.bin,
# OUT/recognition_reference.txt and OUT/tables/matching_{trr,frr}.bin.
# GAMMAS (default 0 0.05 0.1 0.15 0.2 0.25), THREADS (default 4); FACEAPI
# for the teacher's figures beside the package's.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 DATA OUT" >&2; exit 2; }
D=$(cd "$1" && pwd)
O=$(cd "$2" && pwd)
R=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$R/../../.." && pwd)
. "$R/../common/math_libs.sh"
THREADS=${THREADS:-4}
H=$REPO/build/zeva_recognition_data
export ZEVA_THREADS=$THREADS
"$H" fc1-inputs "$D/crops_celeba.u8" "$O/h_celeba.f32" "$O/plain.bin"
"$H" fc1-inputs "$D/fit_utk.u8" "$O/h_utk.f32" "$O/plain.bin"
# shellcheck disable=SC2086
/usr/bin/python3 "$R/spread_export.py" --weights "$O/plain.bin" --boxes "$D/found_celeba.txt" \
    --crops "$D/crops_celeba.u8" --inputs "$O/h_celeba.f32" --more-inputs "$O/h_utk.f32" \
    --gammas ${GAMMAS:-0 0.05 0.1 0.15 0.2 0.25} --ridge 0.1 --epochs 3 --lr 1e-4 --threads "$THREADS" \
    --out "$O/recognition_weights.bin" --reference "$O/recognition_reference.txt"
rm -f "$O/h_celeba.f32" "$O/h_utk.f32"
/usr/bin/python3 "$R/check_export.py" "$O/recognition_weights.bin" "$O/recognition_reference.txt"
WEIGHTS=$O/recognition_weights.bin THREADS=$THREADS bash "$R/make_matching_tables.sh" "$O/tables"
