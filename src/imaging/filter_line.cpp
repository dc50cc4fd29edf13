/*
 * Computes one output line as a weighted sum of count input lines: out[x] is the sum over t of
 * taps[t] * base[t * tapStride + x], with tapStride counted in floats. filter_line chooses at
 * every call between an AVX2/FMA kernel and an SSE kernel through cpu::has, so a feature limit set
 * by a test takes effect on the next call. Each wider kernel hands its leftover columns down, AVX2
 * to SSE to scalar; for n = 45 the AVX2 path does one block of 32 and one of 8, then SSE does 4
 * and scalar does 1. Fused multiply-add rounds once, so AVX2 results can differ in the last bits
 * from the other paths.
 */
#include "imaging/cpu_features.h"
#include "imaging/filter_line.h"

#include <immintrin.h>

namespace imaging {
namespace detail {

void filter_line_scalar(const float* base, ptrdiff_t tapStride, const float* taps, int count, float* out, int n) {
    for (int x = 0; x < n; ++x) {
        float sum = 0;
        // Taps are added in ascending order, the same order every wider kernel uses for each
        // column; a count of 0 yields zeros.
        for (int t = 0; t < count; ++t) sum += taps[t] * base[t * tapStride + x];
        out[x] = sum;
    }
}

// Blocks of 16, then 4 output values held in registers across all taps.
void filter_line_sse2(const float* base, ptrdiff_t tapStride, const float* taps, int count, float* out, int n) {
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const float* p = base + x;
        for (int t = 0; t < count; ++t, p += tapStride) {
            const __m128 k = _mm_set1_ps(taps[t]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(k, _mm_loadu_ps(p)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(k, _mm_loadu_ps(p + 4)));
            a2 = _mm_add_ps(a2, _mm_mul_ps(k, _mm_loadu_ps(p + 8)));
            a3 = _mm_add_ps(a3, _mm_mul_ps(k, _mm_loadu_ps(p + 12)));
        }
        _mm_storeu_ps(out + x, a0);
        _mm_storeu_ps(out + x + 4, a1);
        _mm_storeu_ps(out + x + 8, a2);
        _mm_storeu_ps(out + x + 12, a3);
    }
    for (; x + 4 <= n; x += 4) {
        __m128 a = _mm_setzero_ps();
        const float* p = base + x;
        for (int t = 0; t < count; ++t, p += tapStride) a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(taps[t]), _mm_loadu_ps(p)));
        _mm_storeu_ps(out + x, a);
    }
    if (x < n) filter_line_scalar(base + x, tapStride, taps, count, out + x, n - x);
}

__attribute__((target("avx2,fma"))) void filter_line_avx2(const float* base, ptrdiff_t tapStride, const float* taps,
                                                          int count, float* out, int n) {
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const float* p = base + x;
        for (int t = 0; t < count; ++t, p += tapStride) {
            const __m256 k = _mm256_set1_ps(taps[t]);
            a0 = _mm256_fmadd_ps(k, _mm256_loadu_ps(p), a0);
            a1 = _mm256_fmadd_ps(k, _mm256_loadu_ps(p + 8), a1);
            a2 = _mm256_fmadd_ps(k, _mm256_loadu_ps(p + 16), a2);
            a3 = _mm256_fmadd_ps(k, _mm256_loadu_ps(p + 24), a3);
        }
        _mm256_storeu_ps(out + x, a0);
        _mm256_storeu_ps(out + x + 8, a1);
        _mm256_storeu_ps(out + x + 16, a2);
        _mm256_storeu_ps(out + x + 24, a3);
    }
    for (; x + 8 <= n; x += 8) {
        __m256 a = _mm256_setzero_ps();
        const float* p = base + x;
        for (int t = 0; t < count; ++t, p += tapStride) a = _mm256_fmadd_ps(_mm256_set1_ps(taps[t]), _mm256_loadu_ps(p), a);
        _mm256_storeu_ps(out + x, a);
    }
    if (x < n) filter_line_sse2(base + x, tapStride, taps, count, out + x, n - x);
}

// Both bits are needed because the kernel is compiled for AVX2 and uses fused multiply-add
// instructions.
bool have_avx2_fma() { return cpu::has(cpu::kAVX2 | cpu::kFMA); }

void filter_line(const float* base, ptrdiff_t tapStride, const float* taps, int count, float* out, int n) {
    if (have_avx2_fma())
        filter_line_avx2(base, tapStride, taps, count, out, n);
    else
        filter_line_sse2(base, tapStride, taps, count, out, n);
}

}  // namespace detail
}  // namespace imaging
