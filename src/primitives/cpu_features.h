// Run-time choice of the AVX2 forms of the primitives' row loops. A loop is
// written once as an always-inline body; a wrapper compiled for AVX2 and
// the plain body are chosen between at each call (the library's feature table), so the
// results are the same on every processor. (Resolver-based function clones
// would run before a sanitizer runtime starts, hence this form.)
#pragma once

#include "imaging/cpu_features.h"

#define ZEVA_INLINE_BODY inline __attribute__((always_inline))
#define ZEVA_TARGET_AVX2 __attribute__((target("avx2")))

namespace primitives {

inline bool have_avx2() { return cpu::has(cpu::kAVX2); }

}  // namespace primitives
