#include "detection/rectified_pool.h"

#include <immintrin.h>

#include <algorithm>

#include "imaging/cpu_features.h"

namespace {

// The column-wise largest and smallest of the three rows into h and l
// (after their first D floats, which take a copy of column 0), then the
// three columns of each window. Sixteen values a vector, the last vector
// of a run masked; each lane compares as the four-lane form's lane does.
// (The masked forms of max and min: GCC 12 warns about the plain ones'
// undefined source.)
__attribute__((target("avx512f"))) void pool_row_wide(const float* const rows[3], int w, int D, int w2, float* hi,
                                                      float* lo, float* o) {
    constexpr __mmask16 all = 0xFFFF;
    const size_t n = size_t(w) * D;
    float* h = hi + D;
    float* l = lo + D;
    for (size_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? all : __mmask16((1u << (n - i)) - 1);
        __m512 mx = _mm512_maskz_loadu_ps(m, rows[0] + i), mn = mx;
        for (int r = 1; r < 3; ++r) {
            const __m512 v = _mm512_maskz_loadu_ps(m, rows[r] + i);
            mx = _mm512_maskz_max_ps(all, mx, v);
            mn = _mm512_maskz_min_ps(all, mn, v);
        }
        _mm512_mask_storeu_ps(h + i, m, mx);
        _mm512_mask_storeu_ps(l + i, m, mn);
    }
    std::copy_n(h, D, hi);
    std::copy_n(l, D, lo);
    const __m512 zero = _mm512_setzero_ps();
    for (int ox = 0; ox < w2; ++ox, o += 2 * D) {
        const float* a = hi + size_t(2 * ox) * D;
        const float* b = lo + size_t(2 * ox) * D;
        for (int c = 0; c < D; c += 16) {
            const __mmask16 m = D - c >= 16 ? all : __mmask16((1u << (D - c)) - 1);
            const __m512 mx = _mm512_maskz_max_ps(
                all, _mm512_maskz_max_ps(all, _mm512_maskz_loadu_ps(m, a + c), _mm512_maskz_loadu_ps(m, a + D + c)),
                _mm512_maskz_loadu_ps(m, a + 2 * D + c));
            const __m512 mn = _mm512_maskz_min_ps(
                all, _mm512_maskz_min_ps(all, _mm512_maskz_loadu_ps(m, b + c), _mm512_maskz_loadu_ps(m, b + D + c)),
                _mm512_maskz_loadu_ps(m, b + 2 * D + c));
            _mm512_mask_storeu_ps(o + c, m, _mm512_maskz_max_ps(all, mx, zero));
            _mm512_mask_storeu_ps(o + D + c, m, _mm512_maskz_max_ps(all, _mm512_sub_ps(zero, mn), zero));
        }
    }
}

// The same four values a vector (SSE2).
void pool_row_sse(const float* const rows[3], int w, int D, int w2, float* hi, float* lo, float* o) {
    const size_t n = size_t(w) * D;
    float* h = hi + D;
    float* l = lo + D;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 mx = _mm_loadu_ps(rows[0] + i), mn = mx;
        for (int r = 1; r < 3; ++r) {
            const __m128 v = _mm_loadu_ps(rows[r] + i);
            mx = _mm_max_ps(mx, v);
            mn = _mm_min_ps(mn, v);
        }
        _mm_storeu_ps(h + i, mx);
        _mm_storeu_ps(l + i, mn);
    }
    for (; i < n; ++i) {
        float mx = rows[0][i], mn = mx;
        for (int r = 1; r < 3; ++r) {
            mx = std::max(mx, rows[r][i]);
            mn = std::min(mn, rows[r][i]);
        }
        h[i] = mx;
        l[i] = mn;
    }
    std::copy_n(h, D, hi);
    std::copy_n(l, D, lo);
    const __m128 zero = _mm_setzero_ps();
    for (int ox = 0; ox < w2; ++ox, o += 2 * D) {
        // padded columns 2 ox .. 2 ox + 2 are picture columns 2 ox - 1 .. 2 ox + 1
        const float* a = hi + size_t(2 * ox) * D;
        const float* b = lo + size_t(2 * ox) * D;
        int c = 0;
        for (; c + 4 <= D; c += 4) {
            const __m128 mx =
                _mm_max_ps(_mm_max_ps(_mm_loadu_ps(a + c), _mm_loadu_ps(a + D + c)), _mm_loadu_ps(a + 2 * D + c));
            const __m128 mn =
                _mm_min_ps(_mm_min_ps(_mm_loadu_ps(b + c), _mm_loadu_ps(b + D + c)), _mm_loadu_ps(b + 2 * D + c));
            _mm_storeu_ps(o + c, _mm_max_ps(mx, zero));
            _mm_storeu_ps(o + D + c, _mm_max_ps(_mm_sub_ps(zero, mn), zero));
        }
        for (; c < D; ++c) {
            const float mx = std::max(std::max(a[c], a[D + c]), a[2 * D + c]);
            const float mn = std::min(std::min(b[c], b[D + c]), b[2 * D + c]);
            o[c] = mx > 0.f ? mx : 0.f;
            o[D + c] = -mn > 0.f ? -mn : 0.f;
        }
    }
}

}  // namespace

void rectified_pool_row(const float* above, const float* at, const float* below, int w, int D, int w2, float* hi,
                        float* lo, float* out) {
    // Row 0's window is rows 0 and 1: a repeated row changes no maximum.
    const float* const rows[3] = {above, at, below};
    if (cpu::has(cpu::kAVX512F))
        pool_row_wide(rows, w, D, w2, hi, lo, out);
    else
        pool_row_sse(rows, w, D, w2, hi, lo, out);
}
