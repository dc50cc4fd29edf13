#!/usr/bin/env bash
# The export check itself: it passes on the library with its own headers and
# fails when a header declares a name the library does not export, and when
# the library exports a name the headers no longer declare.
#   test-check-exports.sh LIBRARY
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lib="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/zeva-exports.XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$here/check-exports.sh" "$lib" >/dev/null || { echo "the check fails on the library's own headers"; exit 1; }

expect_failure() {  # description, then the sed program applied to zeva.hpp
    mkdir -p "$work/$1"
    cp "$here/../include/zeva.h" "$work/$1/"
    sed "$2" "$here/../include/zeva.hpp" >"$work/$1/zeva.hpp"
    if cmp -s "$here/../include/zeva.hpp" "$work/$1/zeva.hpp"; then echo "$1: the edit changed nothing"; exit 1; fi
    if "$here/check-exports.sh" "$lib" "$work/$1" >"$work/$1.out"; then
        echo "$1: the check passed"; cat "$work/$1.out"; exit 1
    fi
    grep -q "$3" "$work/$1.out" || { echo "$1: the check failed for another reason"; cat "$work/$1.out"; exit 1; }
}
# A declared function that nothing defines.
expect_failure missing 's/^ZEVA_CXX_API void ReLU(Tensor3& t);/&\nZEVA_CXX_API void ReLUTwice(Tensor3\& t);/' ReLUTwice
# An exported function whose declaration is gone.
expect_failure undeclared '/^ZEVA_CXX_API void ReLU(Tensor3& t);/d' 'ReLU(Tensor3&)'
echo "export check ok"
