#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
cd "$here/build"
ctest --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}"
