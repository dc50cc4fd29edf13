#!/usr/bin/env bash
# Fails when the shared library's dynamic symbols differ from the public
# interface: a name declared in include/zeva.h or include/zeva.hpp that the
# library does not export, or an export that neither header declares. The
# C++ runtime's and the sanitizers' own symbols are not counted.
#   check-exports.sh LIBRARY [INCLUDE_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lib="$1"
include="${2:-$here/../include}"
py=/usr/bin/python3
[ -x "$py" ] || py=python3
exec "$py" "$here/public_names.py" check "$lib" "$include/zeva.h" "$include/zeva.hpp"
