// AVX-512 build of the recognition kernels' vector engine; used only
// where the processor and the system support it (see recognition_kernels.cpp).
#include <immintrin.h>

#include "recognition/recognition_kernels.h"

namespace recognition_kernels {
namespace {

#define RK_FN __attribute__((target("avx512f,avx512dq,avx2,fma")))
using V = __m512;
constexpr int VW = 16;
RK_FN inline V vzero() { return _mm512_setzero_ps(); }
RK_FN inline V vload(const float* p) { return _mm512_loadu_ps(p); }
RK_FN inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
RK_FN inline V vbroadcast(const float* p) { return _mm512_set1_ps(*p); }
RK_FN inline V vadd(V a, V b) { return _mm512_add_ps(a, b); }
RK_FN inline V vbroadcast_value(float v) { return _mm512_set1_ps(v); }
RK_FN inline V vsub(V a, V b) { return _mm512_sub_ps(a, b); }
// The masked forms: GCC 12 warns about the plain ones' undefined source.
RK_FN inline V vmax(V a, V b) { return _mm512_maskz_max_ps(0xFFFF, a, b); }
RK_FN inline V vmul(V a, V b) { return _mm512_mul_ps(a, b); }
RK_FN inline V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
RK_FN inline float sfma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
RK_FN inline float vhsum(V v) {
    alignas(64) float t[16];
    _mm512_store_ps(t, v);
    float s = 0;
    for (float x : t) s += x;
    return s;
}

#define RK_BLOCK_VECTORS 2
constexpr int RK_BLOCK_WIDTH = 32;
#define RK_COLS_TILES 9
#include "recognition/recognition_simd_body.inc"
#undef RK_COLS_TILES
#undef RK_BLOCK_VECTORS
#undef RK_FN

}  // namespace

const Ops& avx512_ops_unchecked() {
    static const Ops o{"avx512",   &pointwise,  &rows3, &dot,       &block, RK_BLOCK_WIDTH,
                       &tiles_out, &tiles_out4, &cols,  &cols_out4, VW};
    return o;
}

}  // namespace recognition_kernels
