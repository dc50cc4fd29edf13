// Portable (SSE2) build of the convolution engine.
#include <emmintrin.h>

#include <type_traits>

#include "detection/cnn_kernels.h"

namespace cnn_kernels {
namespace {

#define ZK_FN
using V = __m128;
constexpr int VW = 4;
inline V vzero() { return _mm_setzero_ps(); }
inline V vload(const float* p) { return _mm_loadu_ps(p); }
// Not fused: the product is rounded before the add, so sums can differ in the last bit from a
// fused multiply-add build.
inline V vfma(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
inline float vhsum(V v) {
    // Adding the swapped halves gives lanes 0+2 and 1+3; the next step adds lane 1 into lane 0,
    // which then holds the whole total.
    V s = _mm_add_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(0, 0, 0, 1)));
    return _mm_cvtss_f32(s);
}

// The transpose makes lane i of the result the sum of the four lanes of input i; for example, lane
// 0 sums all of a.
inline __m128 vhsum4(V a, V b, V c, V d) {
    _MM_TRANSPOSE4_PS(a, b, c, d);
    return _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
}
void bytes_to_floats(const unsigned char* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = float(src[i]);
}
inline V vbroadcast(const float* p) { return _mm_set1_ps(*p); }
inline void vstore(float* p, V v) { _mm_storeu_ps(p, v); }
inline V vadd(V a, V b) { return _mm_add_ps(a, b); }
inline V vmax(V a, V b) { return _mm_max_ps(a, b); }
constexpr int kRegs = 16, kQuadNP = 3, kPairNP = 6;

#include "detection/cnn_simd_body.inc"
#undef ZK_FN

}  // namespace

const Ops& portable_ops() {
    static const Ops o{Isa::Portable, "portable", &dot_positions, &bytes_to_floats, &outer_positions, VW, nullptr};
    return o;
}

}  // namespace cnn_kernels
