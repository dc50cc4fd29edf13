// AVX2/FMA build of the convolution engine; used only where the processor
// reports both (see cnn_kernels.cpp).
#include <immintrin.h>

#include <type_traits>

#include "detection/cnn_kernels.h"

namespace cnn_kernels {
namespace {

// Targets AVX2/FMA per function, so only these functions need the processor to have them.
#define ZK_FN __attribute__((target("avx2,fma")))
using V = __m256;
constexpr int VW = 8;
ZK_FN inline V vzero() { return _mm256_setzero_ps(); }
ZK_FN inline V vload(const float* p) { return _mm256_loadu_ps(p); }
ZK_FN inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
// Adds the high half onto the low, then folds twice: lanes a..h give (a+e + c+g) + (b+f + d+h).
ZK_FN inline float vhsum(V v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Lanes 0 to 3 hold the full sums of a, b, c, d; both hadd levels stay within each 128-bit half,
// so the halves are added last.
ZK_FN inline __m128 vhsum4(V a, V b, V c, V d) {
    const V abcd = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}
ZK_FN void bytes_to_floats(const unsigned char* src, float* dst, int n) {
    int i = 0;
    // Eight bytes a step, zero-extended to 32-bit integers and then converted; the scalar loop
    // takes the last n % 8.
    for (; i + 8 <= n; i += 8) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)));
    }
    for (; i < n; ++i) dst[i] = float(src[i]);
}
ZK_FN inline V vbroadcast(const float* p) { return _mm256_broadcast_ss(p); }
ZK_FN inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
ZK_FN inline V vadd(V a, V b) { return _mm256_add_ps(a, b); }
ZK_FN inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
constexpr int kRegs = 16, kQuadNP = 3, kPairNP = 6;

#include "detection/cnn_simd_body.inc"
#undef ZK_FN

}  // namespace

// Callers must first confirm AVX2 and FMA, as avx2_ops() does.
const Ops& avx2_ops_unchecked() {
    static const Ops o{Isa::Avx2, "avx2", &dot_positions, &bytes_to_floats, &outer_positions, VW, nullptr};
    return o;
}

}  // namespace cnn_kernels
