#!/usr/bin/env bash
# Fails when the shared library exports anything but the public interface:
# ZEVA_ functions (C or C++ linkage) and the CImage class (plus the C++ runtime's own weak
# symbols that the toolchain always exports).
set -euo pipefail
lib="$1"
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' \
  | grep -v -E '^ZEVA_|^_Z[0-9]+ZEVA_' \
  | grep -v -E '^_ZN6CImage|^_ZNK6CImage|^_ZTV6CImage|^_ZTI6CImage|^_ZTS6CImage' \
  | grep -v -E '^_init$|^_fini$|^__bss_start$|^_edata$|^_end$' \
  | grep -v -E '^_ZNSt|^_ZNKSt|^_ZZNSt|^_ZZNKSt|^_ZSt|^_ZTVSt|^_ZTISt|^_ZTSSt|^_ZGVZ|^_ZTVN10__cxxabiv|^_ZN9__gnu_cxx|^_ZNK9__gnu_cxx|^_ZTIN9__gnu_cxx|^_ZTSN9__gnu_cxx' \
  | grep -v -E '^__(asan|ubsan|lsan|sanitizer)|^_Z.*__sanitizer' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad" | head -40
  exit 1
fi
echo "exports ok"
