// The inner loop of the separable filters: one output line as a weighted
// sum of `count` input lines, out[x] = sum_t taps[t] * base[t * tapStride + x]
// for x in 0..n-1. The horizontal pass reads one padded row (tapStride 1),
// the vertical pass successive rows (tapStride = row length).
#pragma once

#include <cstddef>

namespace imaging {
namespace detail {

void filter_line_scalar(const float* base, ptrdiff_t tapStride, const float* taps, int count, float* out, int n);
void filter_line_sse2(const float* base, ptrdiff_t tapStride, const float* taps, int count, float* out, int n);
// Needs AVX2 and FMA (check have_avx2_fma first).
void filter_line_avx2(const float* base, ptrdiff_t tapStride, const float* taps, int count, float* out, int n);
bool have_avx2_fma();

// The fastest form this processor runs.
void filter_line(const float* base, ptrdiff_t tapStride, const float* taps, int count, float* out, int n);

}  // namespace detail
}  // namespace imaging
