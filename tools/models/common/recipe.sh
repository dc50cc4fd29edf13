# What every model recipe script begins with. A recipe sources it after
# `set -euo pipefail` with its one argument, the work folder, still in "$@":
#
#   X=$(cd "$(dirname "$0")" && pwd)   # the recipe's own folder, any name
#   . "$X/../common/recipe.sh"
#
# It sets W (the work folder, made if missing, as an absolute path), REPO,
# PY (Debian's python), THREADS (default 4), SHARED and EXTRACTED (../shared
# and the extracted SOURCES.md sets, as common/paths.py finds them) and
# defines step (a timed heading in the log), same_bytes NEW COMMITTED and
# helper NAME (the path of the library helper build/zeva_NAME).
[ $# -eq 1 ] || { echo "usage: $0 WORK" >&2; exit 2; }
W=$(mkdir -p "$1" && cd "$1" && pwd)
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
PY=/usr/bin/python3
THREADS=${THREADS:-4}
{ read -r SHARED; read -r EXTRACTED; } < <($PY -c "import sys; sys.path.insert(0, '$REPO/tools/models/common'); \
import paths; print(paths.SHARED); print(paths.EXTRACTED)")

step() { echo "== $(date -u +%H:%M:%S) $*"; }

# same_bytes NEW COMMITTED: says whether a new export is the committed file
same_bytes() {
  if cmp -s "$1" "$2"; then
    echo "$(basename "$1"): the same bytes as ${2#"$REPO"/}"
  else
    echo "$(basename "$1"): differs from ${2#"$REPO"/}"
  fi
}

# helper NAME: prints the path of the library helper zeva_NAME. With
# POINTS=DIR (feature_trees.bin, feature_weights.bin) the helper is built
# first in W/build-points with those 70-point tables in place of the
# library's own (runs whose crops an earlier 70-point model cut).
helper() {
  if [ -z "${POINTS:-}" ]; then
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
