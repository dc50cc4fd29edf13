#!/usr/bin/env bash
# The layering check itself: it passes on the source tree and fails on a
# copy given an include that goes up the layers, one between siblings the
# other way round, one of a folder it does not know, one of a header that
# is not there (moved away), and a sibling table with a cycle.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/zeva-layering.XXXXXX")"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$here/check-layering.py" "$here/../src" >/dev/null || {
    echo "the check fails on the source tree"
    /usr/bin/python3 "$here/check-layering.py" "$here/../src"
    exit 1
}

# One copy of the tree; each case adds a line to one file and puts it back.
cp -r "$here/../src" "$work/src"
expect_failure() {  # case name, file under src/, line to add, text the report must hold
    local file="$work/src/$2" saved="$work/saved"
    rm -f "$saved"
    [ -e "$file" ] && cp "$file" "$saved"
    mkdir -p "$(dirname "$file")"
    printf '%s\n' "$3" >>"$file"
    if /usr/bin/python3 "$here/check-layering.py" "$work/src" >"$work/$1.out"; then
        echo "$1: the check passed"; cat "$work/$1.out"; exit 1
    fi
    grep -qF "$4" "$work/$1.out" || { echo "$1: the check failed for another reason"; cat "$work/$1.out"; exit 1; }
    if [ -e "$saved" ]; then cp "$saved" "$file"; else rm -rf "$(dirname "$file")"; fi
}
expect_failure upward image/jpeg_codec.cpp '#include "frame/parameters.h"' 'image may not include "frame/parameters.h"'
expect_failure subsystem_to_api detection/face_detector.cpp '#include "api/x.h"' 'detection may not include "api/x.h"'
expect_failure sibling_backwards features/grid.cpp '#include "detection/face_detector.h"' \
    'features may not include "detection/face_detector.h"'
expect_failure unknown_folder extra/thing.cpp '#include "frame/locks.h"' 'extra: folder not in the layer list'
expect_failure moved_header detection/face_detector.cpp '#include "frame/parallel_for.h"' \
    '"frame/parallel_for.h" names no file'
expect_failure no_folder imaging/resize.cpp '#include "parameters.h"' '"parameters.h" names no folder'

# A sibling table with a cycle is refused before any file is read.
sed 's/^    "features": \["primitives"\],/    "features": ["primitives", "recognition"],/' "$here/check-layering.py" \
    >"$work/check-layering.py"
cmp -s "$here/check-layering.py" "$work/check-layering.py" && { echo "cycle: the edit changed nothing"; exit 1; }
if /usr/bin/python3 "$work/check-layering.py" "$here/../src" >"$work/cycle.out"; then
    echo "cycle: the check passed"; exit 1
fi
grep -q "form a cycle" "$work/cycle.out" || { echo "cycle: failed for another reason"; cat "$work/cycle.out"; exit 1; }
echo "layering check ok"
