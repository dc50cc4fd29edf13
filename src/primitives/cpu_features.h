// Run-time choice of the AVX2 forms of the primitives' row loops. A loop is
// written once as an always-inline body; a wrapper compiled for AVX2 and
// the plain body are chosen between at each call (one cached flag), so the
// results are the same on every processor. (Resolver-based function clones
// would run before a sanitizer runtime starts, hence this form.)
#pragma once

#define ZEVA_INLINE_BODY inline __attribute__((always_inline))
#define ZEVA_TARGET_AVX2 __attribute__((target("avx2")))

namespace primitives {

inline bool have_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace primitives
