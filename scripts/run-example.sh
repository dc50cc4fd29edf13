#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs the zeva tool on
# its example.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
zeva="$here/build/zeva"
"$zeva" version
