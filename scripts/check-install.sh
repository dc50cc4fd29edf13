#!/usr/bin/env bash
# What a host gets from a built tree: installs it into a temporary prefix
# (then moves that prefix, so nothing may depend on where it was
# installed), checks the installed files, builds the two host examples from
# a copy of examples/ against that prefix alone (the C one with pkg-config
# and with its CMakeLists.txt, the C++ one with find_package), runs them and
# the installed zeva tool on astronaut.png, runs the sh blocks of
# examples/README.md as written (with that prefix for /opt/zeva) and checks
# they print its documented output, and builds and checks the .deb (its
# files, Depends, Installed-Size and size, and its tool run unpacked).
#   check-install.sh [BUILD_DIR]   (default: build, as scripts/run-tests.sh makes it)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zeva-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "check-install: $*" >&2; exit 1; }
section() { echo; echo "-- $1"; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
bindir=$(cache_value CMAKE_INSTALL_BINDIR)
config=$(cache_value CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')
shared=$(realpath -m "$(cache_value ZEVA_SHARED_DIR)")
# Everything a host may find under the prefix, and nothing else: no tests,
# benchmarks, model tools, candidates or data from the shared folder.
expected=$(sort <<EOF
bin/zeva
include/zeva.h
include/zeva.hpp
$libdir/cmake/zeva/zevaConfig.cmake
$libdir/cmake/zeva/zevaConfigVersion.cmake
$libdir/cmake/zeva/zevaTargets-$config.cmake
$libdir/cmake/zeva/zevaTargets.cmake
$libdir/libzeva.so
$libdir/libzeva.so.1
$libdir/libzeva.so.1.0.0
$libdir/pkgconfig/zeva.pc
share/doc/zeva/README.md
EOF
)

section "install"
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix="$work/prefix"
installed=$(cd "$prefix" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort)
(cd "$prefix" && find . -mindepth 1 ! -type d -printf '%M %10s %p\t%l\n' | sed 's/\t$//; s/\t/ -> /' | sort -k3)
[ "$installed" = "$expected" ] || fail "installed files differ from the expected list:
$(diff <(echo "$expected") <(echo "$installed") || true)"

# No installed file may name the machine's folders it was built from.
for path in "$here" "$build" "$work/staged" "$shared"; do
  [ -n "$path" ] || continue
  hits=$(grep -rlF -e "$path" "$prefix" || true)
  [ -z "$hits" ] || fail "installed files name $path: $hits"
done
echo "no installed file names $here, $build, $shared or the install prefix"

# No installed program or library looks for libraries in the working
# directory (an empty or relative run path element).
"$here/scripts/check-runpaths.py" "$prefix"

section "installed library"
lib="$prefix/$libdir/libzeva.so.1.0.0"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libzeva.so.1 ] || fail "SONAME is '$soname'"
[ "$(readlink "$prefix/$libdir/libzeva.so.1")" = libzeva.so.1.0.0 ] || fail "libzeva.so.1 does not point at libzeva.so.1.0.0"
[ "$(readlink "$prefix/$libdir/libzeva.so")" = libzeva.so.1 ] || fail "libzeva.so does not point at libzeva.so.1"
if readelf -d "$lib" | grep -qE '\((RPATH|RUNPATH)\)'; then fail "$lib carries a run path"; fi
if ldd "$lib" | grep -q 'not found'; then fail "$lib needs a library that is not installed: $(ldd "$lib")"; fi
echo "SONAME $soname, no run path; needs: $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
"$here/scripts/check-exports.sh" "$lib" "$prefix/include"

section "installed zeva tool"
# It links the installed library (which alone holds the built-in models) and
# finds it by a run path relative to itself, also in the moved prefix.
tool_runpath="\$ORIGIN/$(realpath -m --relative-to="/$bindir" "/$libdir")"
found_runpath=$(readelf -d "$prefix/bin/zeva" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$found_runpath" = "$tool_runpath" ] || fail "bin/zeva's run path is '$found_runpath', not '$tool_runpath'"
if readelf -d "$prefix/bin/zeva" | grep -q '(RPATH)'; then fail "bin/zeva carries an RPATH beside its RUNPATH"; fi
linked=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/zeva" | sed -n 's/^[[:space:]]*libzeva\.so\.1 => \([^ ]*\) .*/\1/p')
linked=$(realpath -ms "$linked")
[ "$linked" = "$prefix/$libdir/libzeva.so.1" ] || fail "bin/zeva finds libzeva.so.1 at '$linked': $(ldd "$prefix/bin/zeva")"
if ldd "$prefix/bin/zeva" | grep -q 'not found'; then fail "bin/zeva needs a library that is not installed"; fi
echo "bin/zeva: RUNPATH $found_runpath, libzeva.so.1 => $linked"
picture="$work/examples/astronaut.png"
cp -r "$here/examples" "$work/examples"
"$prefix/bin/zeva" detect "$picture" | tee "$work/tool.txt"
# "  0: center_x=226 center_y=107 width=109 rotation=-2.81737"
face=$(sed -n 's/^ *0: center_x=\([-0-9]*\) center_y=\([-0-9]*\) width=\([0-9]*\) .*/centre (\1, \2), width \3,/p' "$work/tool.txt")
[ -n "$face" ] || fail "the installed tool finds no face in astronaut.png"

# An example's report must be the tool's face: one face, same box, and a
# template that matches itself.
check_report() {  # name, report file
  grep -qx 'faces found: 1' "$2" || fail "$1 does not report one face"
  grep -q "^face 1: $face rotation .* similarity to face 1: 1.000$" "$2" || fail "$1 reports another face than the tool ($face)"
}

run_example() {  # name, program; LD_LIBRARY_PATH only for the one without a run path
  section "$1"
  "${@:3}" "$2" "$picture" | tee "$work/$1.txt"
  check_report "$1" "$work/$1.txt"
}

# pkg-config sees this prefix only.
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" PKG_CONFIG_PATH=
flags=$(pkg-config --cflags --libs zeva)
echo "pkg-config --cflags --libs zeva: $flags"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror -o "$work/find_faces_c_pkgconfig" "$work/examples/find_faces_c/find_faces.c" $flags
run_example "C example (pkg-config)" "$work/find_faces_c_pkgconfig" env LD_LIBRARY_PATH="$prefix/$libdir"

for example in find_faces_c find_faces_cxx; do
  cmake -S "$work/examples/$example" -B "$work/build-$example" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_C_FLAGS="-Wall -Wextra" -DCMAKE_CXX_FLAGS="-Wall -Wextra" --no-warn-unused-cli >/dev/null
  found=$(sed -n 's/^zeva_DIR:PATH=//p' "$work/build-$example/CMakeCache.txt")
  [ "$found" = "$prefix/$libdir/cmake/zeva" ] || fail "$example found zeva in '$found'"
  cmake --build "$work/build-$example" >/dev/null
  run_example "$example (find_package)" "$work/build-$example/find_faces"
done

section "examples/README.md as written"
# Each ```sh block of examples/README.md runs as a reader would paste it: in
# a folder laid out like the repository's root (a copy of examples/), with
# bash -euo pipefail, and with one change only: the prefix /opt/zeva becomes
# this install's prefix. Each must end with the README's output block, the
# one fenced without a language. pkg-config and the programs see only what a
# block gives them: no PKG_CONFIG_PATH or LD_LIBRARY_PATH from outside, and
# none of the system's .pc folders (where another zeva may be installed).
readme="$here/examples/README.md"
if [ "$libdir" != lib ]; then
  echo "skipped: the README's blocks name /opt/zeva/lib, this tree installs into $libdir"
else
  mkdir -p "$work/readme/sh" "$work/readme/root" "$work/readme/no-pc-folders"
  cp -r "$here/examples" "$work/readme/root/examples"
  # Blocks of other languages (```cmake, ```c) are passed over.
  awk -v out="$work/readme/sh" '
    /^```/ && fence != "" { fence = ""; next }
    /^```/ { fence = $0 }
    /^```sh$/ { n++; file = sprintf("%s/%d.sh", out, n); next }
    /^```$/ { if (outputs++) { print "more than one output block" > "/dev/stderr"; exit 1 }; next }
    fence == "```sh" { print > file }
    fence == "```" { print > (out "/output.txt") }
  ' "$readme" || fail "$readme: its blocks could not be read"
  mapfile -t blocks < <(find "$work/readme/sh" -name '*.sh' | sort -V)
  [ ${#blocks[@]} -gt 0 ] || fail "$readme has no \`\`\`sh block"
  [ -s "$work/readme/sh/output.txt" ] || fail "$readme has no output block"
  documented=$(cat "$work/readme/sh/output.txt")
  lines=$(wc -l <"$work/readme/sh/output.txt")
  for block in "${blocks[@]}"; do
    script=$(cat "$block")
    script=${script//"/opt/zeva"/"$prefix"}
    while IFS= read -r line; do echo "\$ $line"; done <<<"$script"
    (cd "$work/readme/root" && env -u PKG_CONFIG_PATH -u LD_LIBRARY_PATH \
      PKG_CONFIG_LIBDIR="$work/readme/no-pc-folders" bash -euo pipefail -c "$script") | tee "$block.out" ||
      fail "the block $(basename "$block" .sh) of $readme fails"
    printed=$(tail -n "$lines" "$block.out")
    [ "$printed" = "$documented" ] || fail "the block $(basename "$block" .sh) of $readme ends with
$printed
instead of the README's
$documented"
  done
  # CMake found zeva in this prefix, not in a registry or a system folder.
  for cache in "$work"/readme/root/*/CMakeCache.txt; do
    [ -e "$cache" ] || continue
    found=$(sed -n 's/^zeva_DIR:PATH=//p' "$cache")
    [ "$found" = "$prefix/$libdir/cmake/zeva" ] || fail "$(dirname "$cache") found zeva in '$found'"
  done
fi

hits=$(grep -rlF -e "$here" -e "$build" "$work"/build-* "$work"/readme/root || true)
[ -z "$hits" ] || fail "the examples' builds reached the source or build tree: $hits"

section "Debian package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
deb=$(ls "$work"/deb/*.deb)
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
packaged=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./usr/||' | sort)
[ "$packaged" = "$expected" ] || fail "the package's files differ from the expected list:
$(diff <(echo "$expected") <(echo "$packaged") || true)"
depends=$(dpkg-deb -f "$deb" Depends)
depended=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
# Linked: the codecs, zlib and the C and C++ runtimes; opened at run time:
# libcurl and libcrypto.
for package in libc6 libstdc++6 libgcc-s1 libjpeg62-turbo libpng16-16 zlib1g libcurl4 libssl3; do
  grep -qxF "$package" <<<"$depended" || fail "Depends lacks $package: $depends"
done
if grep -q -- '-dev$' <<<"$depended"; then fail "Depends names a development package: $depends"; fi

# Installed-Size is what the files take, and the built-in models are in the
# package once (in the library): its files come to at most 1.2 times the
# library.
listing=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv)
files_kib=$(awk '$1 ~ /^-/ { s += $3 } END { printf "%d", (s + 1023) / 1024 }' <<<"$listing")
library_kib=$(awk '$1 ~ /^-/ && $NF ~ /\/libzeva\.so\.1\.0\.0$/ { printf "%d", ($3 + 1023) / 1024 }' <<<"$listing")
installed_kib=$(dpkg-deb -f "$deb" Installed-Size)
echo "Installed-Size $installed_kib KiB, the package's files $files_kib KiB (at most 10 % apart)"
awk -v a="$installed_kib" -v b="$files_kib" 'BEGIN { exit !(10 * (a > b ? a - b : b - a) <= b) }' ||
  fail "Installed-Size $installed_kib KiB is not within 10 % of the files' $files_kib KiB"
echo "the package's files $files_kib KiB, the library $library_kib KiB: $(awk -v a="$files_kib" -v b="$library_kib" \
  'BEGIN { printf "%.3f", a / b }') times (at most 1.2)"
awk -v a="$files_kib" -v b="$library_kib" 'BEGIN { exit !(b > 0 && 10 * a <= 12 * b) }' ||
  fail "the package's files take more than 1.2 times the library"

# Unpacked as installed under /usr, the tool finds the packaged library.
dpkg-deb -x "$deb" "$work/unpacked"
"$here/scripts/check-runpaths.py" "$work/unpacked"
linked=$(env -u LD_LIBRARY_PATH ldd "$work/unpacked/usr/bin/zeva" | sed -n 's/^[[:space:]]*libzeva\.so\.1 => \([^ ]*\) .*/\1/p')
linked=$(realpath -ms "$linked")
[ "$linked" = "$work/unpacked/usr/$libdir/libzeva.so.1" ] || fail "the packaged tool finds libzeva.so.1 at '$linked'"
"$work/unpacked/usr/bin/zeva" detect "$picture" | grep -q "^ *0: center_x=" || fail "the packaged tool finds no face"
echo "the packaged usr/bin/zeva runs with usr/$libdir/libzeva.so.1 of the package"
echo
echo "install, host examples and Debian package: ok"
