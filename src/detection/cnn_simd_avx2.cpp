// AVX2/FMA build of the convolution engine; used only where the processor
// reports both (see cnn_kernels.cpp).
#include <immintrin.h>

#include "detection/cnn_kernels.h"

namespace cnn_kernels {
namespace {

#define ZK_FN __attribute__((target("avx2,fma")))
using V = __m256;
constexpr int VW = 8;
ZK_FN inline V vzero() { return _mm256_setzero_ps(); }
ZK_FN inline V vload(const float* p) { return _mm256_loadu_ps(p); }
ZK_FN inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
ZK_FN inline float vhsum(V v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

#include "detection/cnn_simd_body.inc"
#undef ZK_FN

}  // namespace

const Ops& avx2_ops_unchecked() {
    static const Ops o{Isa::Avx2, "avx2", &dot_positions};
    return o;
}

}  // namespace cnn_kernels
