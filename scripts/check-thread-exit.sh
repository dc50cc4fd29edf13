#!/usr/bin/env bash
# Fails when the library registers destructors of thread_local objects:
# glibc keeps a library mapped while a live thread has such destructors
# pending, so a host that used it on its main thread could never unload
# it. What a thread keeps between calls goes in a zeva::ThreadLocal
# (src/pool/thread_store.h); plain thread_local scalars and pointers
# register nothing.
#   check-thread-exit.sh LIBRARY
set -euo pipefail
if nm -D --undefined-only "$1" | grep -q '__cxa_thread_atexit'; then
  echo "$1 registers thread_local destructors (__cxa_thread_atexit): keep such objects in a zeva::ThreadLocal" >&2
  exit 1
fi
echo "$1 registers no thread_local destructor"
