#!/usr/bin/env bash
# The run path check itself: it passes on a program whose run path starts
# at $ORIGIN and fails on one with a relative run path, on a path that does
# not exist (even beside a good program) and on folders that hold no ELF
# program or shared library (nothing, or a text file and an object file).
#   test-check-runpaths.sh [C_COMPILER]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cc="${1:-cc}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zeva-runpaths.XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/origin" "$work/relative" "$work/empty" "$work/no_elf"
echo 'int main(void) { return 0; }' >"$work/main.c"
"$cc" "$work/main.c" -o "$work/origin/program" '-Wl,-rpath,$ORIGIN/../lib'
"$cc" "$work/main.c" -o "$work/relative/program" -Wl,-rpath,lib
"$cc" -c "$work/main.c" -o "$work/no_elf/main.o"
cp "$work/main.c" "$work/no_elf/"

/usr/bin/python3 "$here/check-runpaths.py" "$work/origin" >"$work/origin.out" 2>&1 || {
    echo "the check fails on a program with an \$ORIGIN run path"; cat "$work/origin.out"; exit 1
}

expect_failure() {  # case name, text the report must hold, paths to check
    local name="$1" text="$2"
    shift 2
    if /usr/bin/python3 "$here/check-runpaths.py" "$@" >"$work/$name.out" 2>&1; then
        echo "$name: the check passed"; cat "$work/$name.out"; exit 1
    fi
    grep -qF "$text" "$work/$name.out" || { echo "$name: the check failed for another reason"; cat "$work/$name.out"; exit 1; }
}
expect_failure relative "[lib] has 'lib' (relative to the working directory)" "$work/relative"
expect_failure absent "no such file or folder: $work/absent" "$work/origin" "$work/absent"
expect_failure empty "no ELF program or shared library found under $work/empty" "$work/empty"
expect_failure no_elf "no ELF program or shared library found under $work/no_elf" "$work/no_elf"
echo "run path check ok"
