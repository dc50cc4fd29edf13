// Portable (SSE2) build of the recognition kernels' vector engine.
#include <emmintrin.h>

#include "recognition/recognition_kernels.h"

namespace recognition_kernels {
namespace {

#define RK_FN
using V = __m128;
constexpr int VW = 4;
inline V vzero() { return _mm_setzero_ps(); }
inline V vload(const float* p) { return _mm_loadu_ps(p); }
inline void vstore(float* p, V v) { _mm_storeu_ps(p, v); }
inline V vbroadcast(const float* p) { return _mm_set1_ps(*p); }
inline V vadd(V a, V b) { return _mm_add_ps(a, b); }
inline V vbroadcast_value(float v) { return _mm_set1_ps(v); }
inline V vsub(V a, V b) { return _mm_sub_ps(a, b); }
inline V vmax(V a, V b) { return _mm_max_ps(a, b); }
inline V vmul(V a, V b) { return _mm_mul_ps(a, b); }
// SSE2 has no fused multiply-add, so this rounds twice, and results can differ in the last bit
// from the AVX2 and AVX-512 engines.
inline V vfma(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
inline float sfma(float a, float b, float c) { return a * b + c; }
// Adds the swapped halves, then lane 1 onto lane 0: lanes 1 2 3 4 give 4 6 4 6, then 10.
inline float vhsum(V v) {
    V s = _mm_add_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(0, 0, 0, 1)));
    return _mm_cvtss_f32(s);
}

// Two vectors of four make the block eight wide, the same as the AVX2 build's one vector of eight.
#define RK_BLOCK_VECTORS 2
constexpr int RK_BLOCK_WIDTH = 8;
#define RK_COLS_TILES 6
#include "recognition/recognition_simd_body.inc"
#undef RK_COLS_TILES
#undef RK_BLOCK_VECTORS
#undef RK_FN

}  // namespace

// Needs nothing beyond SSE2, so it is available on any processor this code builds for.
const Ops& portable_ops() {
    static const Ops o{"sse2",     &pointwise,  &rows3, &dot,       &block, RK_BLOCK_WIDTH,
                       &tiles_out, &tiles_out4, &cols,  &cols_out4, VW};
    return o;
}

}  // namespace recognition_kernels
