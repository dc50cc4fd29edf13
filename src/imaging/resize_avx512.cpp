// AVX-512 forms of the resize's row passes. Built without fused
// multiply-adds (CMakeLists.txt): each sum must round as the other forms
// round it.
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "imaging/resize_kernels.h"

namespace imaging::detail {

// Four pixels x .. x + 3 a vector, a pixel's channels in lanes 4i .. 4i + 3
// (for 3 channels the fourth lane reads the next pixel's first channel and
// is overwritten, as in the SSE2 form). The weights of the four pixels (4K
// floats) are loaded once and spread to their lanes tap by tap.
__attribute__((target("avx512f"))) int resample_row_avx512(const float* row, const AxisTaps& taps, int channels,
                                                            float* out, int dstWidth) {
    const int K = taps.taps, C = channels;
    if (K < 1 || K > 8 || (C != 3 && C != 4)) return 0;
    __m512i spread[8];
    for (int k = 0; k < K; ++k) {
        alignas(64) int idx[16];
        for (int lane = 0; lane < 16; ++lane) idx[lane] = (lane / 4) * K + k;
        spread[k] = _mm512_load_si512(idx);
    }
    const int wn = 4 * K;
    const __mmask16 wlo = __mmask16(wn >= 16 ? 0xFFFF : (1u << wn) - 1);
    const __mmask16 whi = __mmask16(wn >= 32 ? 0xFFFF : wn > 16 ? (1u << (wn - 16)) - 1 : 0);
    int x = 0;
    for (; x + 4 <= dstWidth; x += 4) {
        const float* w = taps.weight.data() + size_t(x) * K;
        const __m512 w0 = _mm512_maskz_loadu_ps(wlo, w), w1 = _mm512_maskz_loadu_ps(whi, w + 16);
        const float* p0 = row + int64_t(taps.start[size_t(x)]) * C;
        const float* p1 = row + int64_t(taps.start[size_t(x) + 1]) * C;
        const float* p2 = row + int64_t(taps.start[size_t(x) + 2]) * C;
        const float* p3 = row + int64_t(taps.start[size_t(x) + 3]) * C;
        __m512 s = _mm512_setzero_ps();
        for (int k = 0; k < K; ++k) {
            __m512 v = _mm512_insertf32x4(_mm512_setzero_ps(), _mm_loadu_ps(p0 + k * C), 0);
            v = _mm512_insertf32x4(v, _mm_loadu_ps(p1 + k * C), 1);
            v = _mm512_insertf32x4(v, _mm_loadu_ps(p2 + k * C), 2);
            v = _mm512_insertf32x4(v, _mm_loadu_ps(p3 + k * C), 3);
            s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_permutex2var_ps(w0, spread[k], w1), v));
        }
        if (C == 4) {
            _mm512_storeu_ps(out + int64_t(x) * 4, s);
        } else {
            // in pixel order: each store's fourth float is the next one's first (the
            // masked extracts: GCC 12 warns about the plain one's undefined source)
            _mm_storeu_ps(out + int64_t(x) * 3, _mm512_maskz_extractf32x4_ps(0xF, s, 0));
            _mm_storeu_ps(out + int64_t(x + 1) * 3, _mm512_maskz_extractf32x4_ps(0xF, s, 1));
            _mm_storeu_ps(out + int64_t(x + 2) * 3, _mm512_maskz_extractf32x4_ps(0xF, s, 2));
            _mm_storeu_ps(out + int64_t(x + 3) * 3, _mm512_maskz_extractf32x4_ps(0xF, s, 3));
        }
    }
    return x;
}

// One tap of a block: the two vectors from base + k * channels (only the
// floats some lane reads are loaded, so no read leaves the row), permuted
// into the lanes.
__attribute__((target("avx512f"))) int resample_row_lanes_avx512(const float* row, const AxisTaps& taps, int b0,
                                                                  int b1, float* out) {
    const LanePlan& plan = taps.lanes;
    const int K = taps.taps, C = plan.channels;
    for (int b = b0; b < b1; ++b) {
        const __m512i idx = _mm512_loadu_si512(plan.index.data() + size_t(b) * 16);
        const __mmask16 lo = __mmask16(plan.reach[size_t(b)]), hi = __mmask16(plan.reach[size_t(b)] >> 16);
        const float* p = row + plan.base[size_t(b)];
        const float* w = plan.weight.data() + size_t(b) * K * 16;
        __m512 s = _mm512_setzero_ps();
        for (int k = 0; k < K; ++k) {
            const __m512 v = _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(lo, p + k * C), idx,
                                                    _mm512_maskz_loadu_ps(hi, p + k * C + 16));
            s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_loadu_ps(w + 16 * k), v));
        }
        _mm512_storeu_ps(out + size_t(b) * 16, s);
    }
    return b1 * 16 / C;
}

__attribute__((target("avx512f"))) int resample_rows_lanes_avx512(const float* row0, const float* row1,
                                                                   const AxisTaps& taps, float* out0, float* out1) {
    const LanePlan& plan = taps.lanes;
    const int K = taps.taps, C = plan.channels;
    for (int b = 0; b < plan.blocks; ++b) {
        const __m512i idx = _mm512_loadu_si512(plan.index.data() + size_t(b) * 16);
        const __mmask16 lo = __mmask16(plan.reach[size_t(b)]), hi = __mmask16(plan.reach[size_t(b)] >> 16);
        const float* p = row0 + plan.base[size_t(b)];
        const float* q = row1 + plan.base[size_t(b)];
        const float* w = plan.weight.data() + size_t(b) * K * 16;
        __m512 s = _mm512_setzero_ps(), t = _mm512_setzero_ps();
        for (int k = 0; k < K; ++k) {
            const __m512 wk = _mm512_loadu_ps(w + 16 * k);
            const __m512 u = _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(lo, p + k * C), idx,
                                                    _mm512_maskz_loadu_ps(hi, p + k * C + 16));
            const __m512 v = _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(lo, q + k * C), idx,
                                                    _mm512_maskz_loadu_ps(hi, q + k * C + 16));
            s = _mm512_add_ps(s, _mm512_mul_ps(wk, u));
            t = _mm512_add_ps(t, _mm512_mul_ps(wk, v));
        }
        _mm512_storeu_ps(out0 + size_t(b) * 16, s);
        _mm512_storeu_ps(out1 + size_t(b) * 16, t);
    }
    return plan.blocks * 16 / C;
}

namespace {

// to_u8 of 16 sums, as the AVX2 form converts them: + 0.5, limited to
// 0..255, truncated. (The masked forms: GCC 12 warns about the plain ones'
// undefined source.)
__attribute__((target("avx512f"))) inline void store16(uint8_t* dst, __m512 v) {
    constexpr __mmask16 all = 0xFFFF;
    const __m512 up = _mm512_add_ps(v, _mm512_set1_ps(0.5f));
    const __m512 limited =
        _mm512_maskz_min_ps(all, _mm512_maskz_max_ps(all, up, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm512_maskz_cvtepi32_epi8(all, _mm512_maskz_cvttps_epi32(all, limited)));
}
__attribute__((target("avx512f"))) inline void store16(float* dst, __m512 v) { _mm512_storeu_ps(dst, v); }

// 8-bit rows take the sums straight to dst, without the float copy no
// caller reads; float ones (and the rows-first pass, dst null) get them in
// tmp. (Four vectors at a time measured slower than two.)
template <class D>
__attribute__((target("avx512f"))) int combine(const float* const* rows, const float* w, int K, float* tmp, D* dst,
                                               int n) {
    constexpr bool bytes = std::is_same_v<D, uint8_t>;
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 w0 = _mm512_set1_ps(w[0]);
        __m512 a0 = _mm512_mul_ps(w0, _mm512_loadu_ps(rows[0] + i));
        __m512 a1 = _mm512_mul_ps(w0, _mm512_loadu_ps(rows[0] + i + 16));
        for (int k = 1; k < K; ++k) {
            const __m512 wk = _mm512_set1_ps(w[k]);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(wk, _mm512_loadu_ps(rows[k] + i)));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(wk, _mm512_loadu_ps(rows[k] + i + 16)));
        }
        if (!bytes || !dst) {
            _mm512_storeu_ps(tmp + i, a0);
            _mm512_storeu_ps(tmp + i + 16, a1);
        }
        if (dst) {
            store16(dst + i, a0);
            store16(dst + i + 16, a1);
        }
    }
    return i;
}

// Two 32-float halves of destination rows A and B from the union of their
// source rows (B's rows are A's shifted by D): each source vector is loaded
// once for both. Each sum formed in the order of combine.
template <int D>
__attribute__((target("avx512f"))) int combine_pair(const float* const* rows, const float* wa, const float* wb, int K,
                                                    uint8_t* dst0, uint8_t* dst1, int n) {
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        __m512 l0 = _mm512_loadu_ps(rows[0] + i), l1 = _mm512_loadu_ps(rows[0] + i + 16);
        __m512 a0 = _mm512_mul_ps(_mm512_set1_ps(wa[0]), l0), a1 = _mm512_mul_ps(_mm512_set1_ps(wa[0]), l1);
        __m512 b0, b1;
        if (D == 0) {
            b0 = _mm512_mul_ps(_mm512_set1_ps(wb[0]), l0);
            b1 = _mm512_mul_ps(_mm512_set1_ps(wb[0]), l1);
        } else {
            l0 = _mm512_loadu_ps(rows[1] + i);
            l1 = _mm512_loadu_ps(rows[1] + i + 16);
            b0 = _mm512_mul_ps(_mm512_set1_ps(wb[0]), l0);
            b1 = _mm512_mul_ps(_mm512_set1_ps(wb[0]), l1);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_set1_ps(wa[1]), l0));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_set1_ps(wa[1]), l1));
        }
        for (int j = 1 + D; j < K; ++j) {
            l0 = _mm512_loadu_ps(rows[j] + i);
            l1 = _mm512_loadu_ps(rows[j] + i + 16);
            const __m512 va = _mm512_set1_ps(wa[j]), vb = _mm512_set1_ps(wb[j - D]);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(va, l0));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(va, l1));
            b0 = _mm512_add_ps(b0, _mm512_mul_ps(vb, l0));
            b1 = _mm512_add_ps(b1, _mm512_mul_ps(vb, l1));
        }
        if (D == 1) {
            l0 = _mm512_loadu_ps(rows[K] + i);
            l1 = _mm512_loadu_ps(rows[K] + i + 16);
            const __m512 vb = _mm512_set1_ps(wb[K - 1]);
            b0 = _mm512_add_ps(b0, _mm512_mul_ps(vb, l0));
            b1 = _mm512_add_ps(b1, _mm512_mul_ps(vb, l1));
        }
        store16(dst0 + i, a0);
        store16(dst0 + i + 16, a1);
        store16(dst1 + i, b0);
        store16(dst1 + i + 16, b1);
    }
    return i;
}

}  // namespace

int combine_row_pair_avx512(const float* const* rows, int shift, const float* wa, const float* wb, int K,
                            uint8_t* dst0, uint8_t* dst1, int n) {
    if (K < 2 || (shift != 0 && shift != 1)) return 0;
    return shift == 0 ? combine_pair<0>(rows, wa, wb, K, dst0, dst1, n) : combine_pair<1>(rows, wa, wb, K, dst0, dst1, n);
}

int combine_rows_avx512(const float* const* rows, const float* w, int K, float* tmp, uint8_t* dst, int n) {
    return combine(rows, w, K, tmp, dst, n);
}
int combine_rows_avx512(const float* const* rows, const float* w, int K, float* tmp, float* dst, int n) {
    return combine(rows, w, K, tmp, dst, n);
}

}  // namespace imaging::detail
