#!/usr/bin/env bash
# Fails when the shared library exports anything but the public interface:
# ZEVA_ functions (C or C++ linkage) and the CImage class (plus the C++
# runtime's own weak symbols that the toolchain always exports), and the
# free functions that include/zeva.hpp declares with ZEVA_CXX_API, at global
# scope, under exactly the names declared there.
set -euo pipefail
lib="$1"
header="$(cd "$(dirname "$0")/.." && pwd)/include/zeva.hpp"

# Names of the C++ functions the public header declares.
declared=$(grep -E '^[[:space:]]*ZEVA_CXX_API[[:space:]]' "$header" \
  | sed -E 's/\(.*//; s/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*$/\1/' | sort -u)

# Mangled C++ symbols whose demangled form is Name(...) with a declared Name.
cxx_admitted=$(nm -D --defined-only "$lib" | awk '$3 ~ /^_Z/ {print $3}' | while read -r sym; do
  plain=$(echo "$sym" | c++filt)
  name="${plain%%(*}"
  if [ "$name" != "$plain" ] && [[ "$name" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] && grep -qxF "$name" <<<"$declared"; then
    echo "$sym"
  fi
done)

bad=$(nm -D --defined-only "$lib" | awk '{print $3}' \
  | grep -v -x -F -f <(echo "${cxx_admitted:-__none__}") \
  | grep -v -E '^ZEVA_|^_Z[0-9]+ZEVA_' \
  | grep -v -E '^_ZN6CImage|^_ZNK6CImage|^_ZTV6CImage|^_ZTI6CImage|^_ZTS6CImage' \
  | grep -v -E '^_init$|^_fini$|^__bss_start$|^_edata$|^_end$' \
  | grep -v -E '^_ZNSt|^_ZNKSt|^_ZZNSt|^_ZZNKSt|^_ZSt|^_ZTVSt|^_ZTISt|^_ZTSSt|^_ZGVZ|^_ZTVN10__cxxabiv|^_ZN9__gnu_cxx|^_ZNK9__gnu_cxx|^_ZTIN9__gnu_cxx|^_ZTSN9__gnu_cxx' \
  | grep -v -E '^__(asan|ubsan|lsan|sanitizer)|^_Z.*__sanitizer' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad" | head -40 | while read -r s; do echo "$s  ($(echo "$s" | c++filt))"; done
  exit 1
fi
echo "exports ok"
