// "All threads" in the benchmarks: the processors this process may run on
// (its affinity mask, as the library's pool counts them), not the
// machine's, so that a run under taskset uses what it was given.
#pragma once

#include <cstdint>

#include "pool/parallel_for.h"

// The benchmark argument `arg` as a thread count: 0 means all threads.
inline int threads_of(int64_t arg) { return arg > 0 ? int(arg) : GET_CPU_CORES(); }

// The threads a request for `arg` runs on: the pool never runs more than
// all threads.
inline int effective_threads(int64_t arg) {
    const int all = GET_CPU_CORES();
    const int n = threads_of(arg);
    return n < all ? n : all;
}
