# What every model recipe script begins with. A recipe sources it after
# `set -euo pipefail` with its one argument, the work folder, still in "$@":
#
#   X=$(cd "$(dirname "$0")" && pwd)   # the recipe's own folder, any name
#   . "$X/../common/recipe.sh"
#
# It sets W (the work folder, made if missing, as an absolute path), REPO,
# PY (Debian's python), THREADS (default 4), SHARED and EXTRACTED (../shared
# and the extracted SOURCES.md sets, as common/paths.py finds them), fixes
# what PyTorch's math libraries may use (math_libs.sh) and defines step (a
# timed heading in the log), same_bytes NEW COMMITTED, finish and helper
# NAME (the path of the library helper build/zeva_NAME).
#
# The last line a recipe writes says how it ended: "finished" (every export
# compared has the committed bytes, or NEW_MODEL=1 asked for a new model),
# "failed: ... not the committed bytes" (exit status 1), "failed: exit
# status N" when a step failed, or "failed: stopped by SIGTERM" (or HUP,
# INT).
[ $# -eq 1 ] || { echo "usage: $0 WORK" >&2; exit 2; }
W=$(mkdir -p "$1" && cd "$1" && pwd)
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
PY=/usr/bin/python3
THREADS=${THREADS:-4}
{ read -r SHARED; read -r EXTRACTED; } < <($PY -c "import sys; sys.path.insert(0, '$REPO/tools/models/common'); \
import paths; print(paths.SHARED); print(paths.EXTRACTED)")
. "$REPO/tools/models/common/math_libs.sh"

step() { echo "== $(date -u +%H:%M:%S) $*"; }

trap 'rc=$?; [ $rc -eq 0 ] || step "failed: exit status $rc"' EXIT
for sig in HUP INT TERM; do trap "step 'failed: stopped by SIG$sig'; trap - EXIT; exit 1" $sig; done
step "$(basename "$0") $W; $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')" \
    "(family $(grep -m1 '^cpu family' /proc/cpuinfo | cut -d: -f2 | xargs)," \
    "$(grep -m1 '^flags' /proc/cpuinfo | grep -ow -E 'avx2|avx512bw|avx512_bf16|amx_bf16' | xargs)), cores" \
    "$(taskset -pc $$ | sed 's/.*: //'); oneDNN at most $ONEDNN_MAX_CPU_ISA, ATen $ATEN_CPU_CAPABILITY, BLAS $MATH_BLAS;" \
    "NEW_MODEL=${NEW_MODEL:-0}"

# same_bytes NEW COMMITTED: says whether a new export is the committed file;
# finish ends the recipe as failed if one was not (unless NEW_MODEL=1)
DIFFERENT=()
same_bytes() {
  if cmp -s "$1" "$2"; then
    echo "$(basename "$1"): the same bytes as ${2#"$REPO"/}"
  else
    echo "$(basename "$1"): differs from ${2#"$REPO"/} (sha256 $(sha256sum < "$1" | cut -c1-16)," \
        "committed $(sha256sum < "$2" | cut -c1-16))"
    DIFFERENT+=("${2#"$REPO"/}")
  fi
}

# finish: the recipe's last line and exit status. An export that differs
# from the committed file fails the run unless NEW_MODEL=1 asked for a new
# model.
finish() {
  trap - EXIT
  if [ ${#DIFFERENT[@]} -eq 0 ]; then
    step "finished"
  elif [ "${NEW_MODEL:-0}" = 1 ]; then
    step "finished: a new model (NEW_MODEL=1), not the bytes of ${DIFFERENT[*]}"
  else
    step "failed: not the committed bytes of ${DIFFERENT[*]} (NEW_MODEL=1 makes a new model on purpose)"
    exit 1
  fi
}

# helper NAME: prints the path of the library helper zeva_NAME. With
# POINTS=DIR (feature_trees.bin, feature_weights.bin) the helper is built
# first in W/build-points with those 70-point tables in place of the
# library's own (runs whose crops an earlier 70-point model cut).
helper() {
  if [ -z "${POINTS:-}" ]; then
    [ -x "$REPO/build/zeva_$1" ] || { echo "no $REPO/build/zeva_$1: build the library first (tools/README.md)" >&2; return 1; }
    echo "$REPO/build/zeva_$1"
    return
  fi
  # the build would quietly embed an empty model for a missing table
  for f in feature_trees.bin feature_weights.bin; do
    [ -s "$POINTS/$f" ] || { echo "POINTS: no $POINTS/$f" >&2; return 1; }
  done
  step "helper zeva_$1 with the 70-point tables of $POINTS" >&2
  cmake -S "$REPO" -B "$W/build-points" -DCMAKE_BUILD_TYPE=Release -DZEVA_BUILD_TESTS=OFF \
      -DZEVA_SHARED_DIR="$SHARED" -DZEVA_FEATURE_TREES="$POINTS/feature_trees.bin" \
      -DZEVA_FEATURE_WEIGHTS="$POINTS/feature_weights.bin" > "$W/build-points.log" &&
  cmake --build "$W/build-points" -j"$THREADS" --target "zeva_$1" >> "$W/build-points.log" &&
  echo "$W/build-points/zeva_$1"
}
