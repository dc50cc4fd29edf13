#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs the zeva tool on
# its example: face detection on examples/astronaut.png, with the found
# faces drawn into build/astronaut-faces.png.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
zeva="$here/build/zeva"
"$zeva" version
"$zeva" detect "$here/examples/astronaut.png" --draw "$here/build/astronaut-faces.png"
echo "faces drawn into build/astronaut-faces.png"
