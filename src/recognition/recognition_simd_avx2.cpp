// AVX2/FMA build of the recognition kernels' vector engine; used only
// where the processor reports both (see recognition_kernels.cpp).
#include <immintrin.h>

#include "recognition/recognition_kernels.h"

namespace recognition_kernels {
namespace {

// Lets the helpers and the included kernels use AVX2 and FMA instructions even when the rest of
// the build targets a lower baseline.
#define RK_FN __attribute__((target("avx2,fma")))
using V = __m256;
constexpr int VW = 8;
RK_FN inline V vzero() { return _mm256_setzero_ps(); }
RK_FN inline V vload(const float* p) { return _mm256_loadu_ps(p); }
RK_FN inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
RK_FN inline V vbroadcast(const float* p) { return _mm256_broadcast_ss(p); }
RK_FN inline V vadd(V a, V b) { return _mm256_add_ps(a, b); }
RK_FN inline V vbroadcast_value(float v) { return _mm256_set1_ps(v); }
RK_FN inline V vsub(V a, V b) { return _mm256_sub_ps(a, b); }
RK_FN inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
RK_FN inline V vmul(V a, V b) { return _mm256_mul_ps(a, b); }
RK_FN inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
RK_FN inline float sfma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
// Adds the upper 128-bit half onto the lower, then the high pair onto the low pair, then lane 1
// onto lane 0: lanes 1..8 give 6 8 10 12, then 16 20, then 36.
RK_FN inline float vhsum(V v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Settings read by the included body; here the block width equals RK_BLOCK_VECTORS times VW, 1 x
// 8.
#define RK_BLOCK_VECTORS 1
constexpr int RK_BLOCK_WIDTH = 8;
#define RK_COLS_TILES 6
#include "recognition/recognition_simd_body.inc"
#undef RK_COLS_TILES
#undef RK_BLOCK_VECTORS
#undef RK_FN

}  // namespace

// Performs no processor check of its own; the table is built once, on first call.
const Ops& avx2_ops_unchecked() {
    static const Ops o{"avx2",     &pointwise,  &rows3, &dot,       &block, RK_BLOCK_WIDTH,
                       &tiles_out, &tiles_out4, &cols,  &cols_out4, VW};
    return o;
}

}  // namespace recognition_kernels
