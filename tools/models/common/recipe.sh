# What every model recipe script begins with. A recipe sources it after
# `set -euo pipefail` with its one argument, the work folder, still in "$@":
#
#   X=$(cd "$(dirname "$0")" && pwd)   # the recipe's own folder, any name
#   . "$X/../common/recipe.sh"
#
# It sets W (the work folder, made if missing, as an absolute path), REPO,
# PY (Debian's python), THREADS (default 4), SHARED and EXTRACTED (../shared
# and the extracted SOURCES.md sets, as common/paths.py finds them) and
# defines step (a timed heading in the log) and same_bytes NEW COMMITTED.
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
