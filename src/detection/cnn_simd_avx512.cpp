// AVX-512 set of the convolution engine: the AVX2 dot-product and
// outer-product forms, plus the lanes form with 16 output channels a
// vector. Used only where the processor and the system support AVX-512F
// (see cnn_kernels.cpp).
#include <immintrin.h>

#include <algorithm>

#include "detection/blocked_weights.h"
#include "detection/cnn_kernels.h"

namespace cnn_kernels {

const Ops& avx2_ops_unchecked();

namespace {

#define ZK_FN __attribute__((target("avx512f,avx2,fma")))

constexpr int kLanes = blocked_weights::kBlock;
static_assert(kLanes == 16, "one block of channels is one vector");

// The masked forms: GCC 12 warns about the plain ones' undefined source.
ZK_FN inline __m512 relu(__m512 v) { return _mm512_maskz_max_ps(0xFFFF, _mm512_setzero_ps(), v); }

// Lanes of the first `n` channels of a block (n may exceed 16).
ZK_FN inline __mmask16 first_lanes(int n) {
    return n >= kLanes ? __mmask16(0xFFFF) : __mmask16(n > 0 ? (1u << n) - 1 : 0);
}

// NQ blocks of channels (nch of them, more than 16 * (NQ - 1)) times NP
// positions: every tap value of a position is broadcast against the NQ
// weight vectors of the tap. The accumulators stay in registers.
template <int NQ, int NP>
ZK_FN inline void lanes_tile(const float* base, ptrdiff_t pstep, const Seg* segs, int nseg, const float* wb,
                             ptrdiff_t bs, int nch, Finish fin, float* dst, ptrdiff_t dst_pos, ptrdiff_t dst_ch) {
    __m512 acc[NP][NQ];
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p)
#pragma GCC unroll 4
        for (int q = 0; q < NQ; ++q) acc[p][q] = _mm512_setzero_ps();
    for (int s = 0; s < nseg; ++s) {
        const float* a = base + segs[s].in_off;
        const float* w = wb + segs[s].w_off * kLanes;
        const int len = segs[s].len;
        for (int k = 0; k < len; ++k, w += kLanes) {
            __m512 wv[NQ];
#pragma GCC unroll 4
            for (int q = 0; q < NQ; ++q) wv[q] = _mm512_loadu_ps(w + q * bs);
#pragma GCC unroll 16
            for (int p = 0; p < NP; ++p) {
                const __m512 x = _mm512_set1_ps(a[p * pstep + k]);
#pragma GCC unroll 4
                for (int q = 0; q < NQ; ++q) acc[p][q] = _mm512_fmadd_ps(wv[q], x, acc[p][q]);
            }
        }
    }
#pragma GCC unroll 4
    for (int q = 0; q < NQ; ++q) {
        const __mmask16 m = first_lanes(nch - q * kLanes);
        const __m512 b = _mm512_maskz_loadu_ps(m, fin.bias + q * kLanes);
#pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) {
            acc[p][q] = _mm512_add_ps(acc[p][q], b);
            if (fin.relu) acc[p][q] = relu(acc[p][q]);
        }
    }
    if (dst_ch == 1) {
#pragma GCC unroll 16
        for (int p = 0; p < NP; ++p)
#pragma GCC unroll 4
            for (int q = 0; q < NQ; ++q)
                _mm512_mask_storeu_ps(dst + p * dst_pos + q * kLanes, first_lanes(nch - q * kLanes), acc[p][q]);
        return;
    }
    // planar output: through a small buffer, channel by channel
    alignas(64) float t[NP][NQ * kLanes];
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p)
#pragma GCC unroll 4
        for (int q = 0; q < NQ; ++q) _mm512_store_ps(t[p] + q * kLanes, acc[p][q]);
    for (int o = 0; o < nch; ++o)
        for (int p = 0; p < NP; ++p) dst[p * dst_pos + o * dst_ch] = t[p][o];
}

// The last npos % NP positions: a tile of exactly that many.
template <int NQ, int R>
ZK_FN inline void lanes_rest(int r, const float* base, ptrdiff_t pstep, const Seg* segs, int nseg, const float* wb,
                             ptrdiff_t bs, int nch, Finish fin, float* dst, ptrdiff_t dst_pos, ptrdiff_t dst_ch) {
    if constexpr (R >= 1) {
        if (r == R)
            lanes_tile<NQ, R>(base, pstep, segs, nseg, wb, bs, nch, fin, dst, dst_pos, dst_ch);
        else
            lanes_rest<NQ, R - 1>(r, base, pstep, segs, nseg, wb, bs, nch, fin, dst, dst_pos, dst_ch);
    }
}

template <int NQ, int NP>
ZK_FN void lanes_row(const float* base, ptrdiff_t pstep, int npos, const Seg* segs, int nseg, const float* wb,
                     ptrdiff_t bs, int nch, Finish fin, float* dst, ptrdiff_t dst_pos, ptrdiff_t dst_ch) {
    int i = 0;
    for (; i + NP <= npos; i += NP)
        lanes_tile<NQ, NP>(base + i * pstep, pstep, segs, nseg, wb, bs, nch, fin, dst + i * dst_pos, dst_pos, dst_ch);
    if (i < npos)
        lanes_rest<NQ, NP - 1>(npos - i, base + i * pstep, pstep, segs, nseg, wb, bs, nch, fin, dst + i * dst_pos,
                               dst_pos, dst_ch);
}

// Layers of 17 to 24 channels (two blocks, the second at most half
// used): for each pair of positions p, q the first 16 channels of each in a
// vector, and the rest of both in one vector, p's in the low eight lanes
// and q's in the high eight. Three products a tap and pair instead of four;
// every sum takes the same products in the same order as lanes_tile.
template <int NPR>
ZK_FN inline void lanes_pair_tile(const float* base, ptrdiff_t pstep, const Seg* segs, int nseg, const float* wb,
                                  ptrdiff_t bs, int nch, Finish fin, float* dst, ptrdiff_t dst_pos,
                                  ptrdiff_t dst_ch) {
    constexpr __mmask16 kHigh = 0xFF00;
    __m512 acc[NPR][3];
#pragma GCC unroll 8
    for (int p = 0; p < NPR; ++p)
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j) acc[p][j] = _mm512_setzero_ps();
    for (int s = 0; s < nseg; ++s) {
        const float* a = base + segs[s].in_off;
        const float* w = wb + segs[s].w_off * kLanes;
        const int len = segs[s].len;
        for (int k = 0; k < len; ++k, w += kLanes) {
            const __m512 w0 = _mm512_loadu_ps(w), w1 = _mm512_loadu_ps(w + bs);
            const __m512 wc = _mm512_maskz_shuffle_f32x4(0xFFFF, w1, w1, _MM_SHUFFLE(1, 0, 1, 0));  // low half twice
#pragma GCC unroll 8
            for (int p = 0; p < NPR; ++p) {
                const __m512 xp = _mm512_set1_ps(a[2 * p * pstep + k]);
                const __m512 xq = _mm512_set1_ps(a[(2 * p + 1) * pstep + k]);
                acc[p][0] = _mm512_fmadd_ps(w0, xp, acc[p][0]);
                acc[p][1] = _mm512_fmadd_ps(w0, xq, acc[p][1]);
                acc[p][2] = _mm512_fmadd_ps(wc, _mm512_mask_mov_ps(xp, kHigh, xq), acc[p][2]);
            }
        }
    }
    const __mmask16 rest = first_lanes(nch - kLanes);  // at most eight lanes
    const __m512 b0 = _mm512_loadu_ps(fin.bias), b1 = _mm512_maskz_loadu_ps(rest, fin.bias + kLanes);
    const __m512 bc = _mm512_maskz_shuffle_f32x4(0xFFFF, b1, b1, _MM_SHUFFLE(1, 0, 1, 0));
#pragma GCC unroll 8
    for (int p = 0; p < NPR; ++p) {
        acc[p][0] = _mm512_add_ps(acc[p][0], b0);
        acc[p][1] = _mm512_add_ps(acc[p][1], b0);
        acc[p][2] = _mm512_add_ps(acc[p][2], bc);
        if (fin.relu)
            for (int j = 0; j < 3; ++j) acc[p][j] = relu(acc[p][j]);
    }
    if (dst_ch == 1) {
#pragma GCC unroll 8
        for (int p = 0; p < NPR; ++p) {
            float* dp = dst + 2 * p * dst_pos;
            float* dq = dp + dst_pos;
            _mm512_storeu_ps(dp, acc[p][0]);
            _mm512_storeu_ps(dq, acc[p][1]);
            _mm512_mask_storeu_ps(dp + kLanes, rest, acc[p][2]);
            _mm512_mask_storeu_ps(dq + kLanes - 8, __mmask16(rest << 8), acc[p][2]);  // the high lanes
        }
        return;
    }
    // planar output: through a small buffer, channel by channel
    alignas(64) float t[2 * NPR][2 * kLanes];
#pragma GCC unroll 8
    for (int p = 0; p < NPR; ++p) {
        _mm512_store_ps(t[2 * p], acc[p][0]);
        _mm512_store_ps(t[2 * p + 1], acc[p][1]);
        _mm512_mask_storeu_ps(t[2 * p] + kLanes, 0x00FF, acc[p][2]);
        _mm512_mask_storeu_ps(t[2 * p + 1] + kLanes - 8, kHigh, acc[p][2]);
    }
    for (int o = 0; o < nch; ++o)
        for (int p = 0; p < 2 * NPR; ++p) dst[p * dst_pos + o * dst_ch] = t[p][o];
}

template <int R>
ZK_FN inline void lanes_pair_rest(int r, const float* base, ptrdiff_t pstep, const Seg* segs, int nseg,
                                  const float* wb, ptrdiff_t bs, int nch, Finish fin, float* dst, ptrdiff_t dst_pos,
                                  ptrdiff_t dst_ch) {
    if constexpr (R >= 1) {
        if (r == R)
            lanes_pair_tile<R>(base, pstep, segs, nseg, wb, bs, nch, fin, dst, dst_pos, dst_ch);
        else
            lanes_pair_rest<R - 1>(r, base, pstep, segs, nseg, wb, bs, nch, fin, dst, dst_pos, dst_ch);
    }
}

// NPR pairs a tile, then the pairs left, then a last odd position alone.
template <int NPR>
ZK_FN void lanes_pair_row(const float* base, ptrdiff_t pstep, int npos, const Seg* segs, int nseg, const float* wb,
                          ptrdiff_t bs, int nch, Finish fin, float* dst, ptrdiff_t dst_pos, ptrdiff_t dst_ch) {
    int i = 0;
    for (; i + 2 * NPR <= npos; i += 2 * NPR)
        lanes_pair_tile<NPR>(base + i * pstep, pstep, segs, nseg, wb, bs, nch, fin, dst + i * dst_pos, dst_pos,
                             dst_ch);
    if (const int pairs = (npos - i) / 2; pairs > 0) {
        lanes_pair_rest<NPR - 1>(pairs, base + i * pstep, pstep, segs, nseg, wb, bs, nch, fin, dst + i * dst_pos,
                                 dst_pos, dst_ch);
        i += 2 * pairs;
    }
    if (i < npos)
        lanes_tile<2, 1>(base + i * pstep, pstep, segs, nseg, wb, bs, nch, fin, dst + i * dst_pos, dst_pos, dst_ch);
}

// Up to four blocks (64 channels) at a time, every position for each.
ZK_FN void lanes_positions(const float* base, ptrdiff_t pstep, int npos, const Seg* segs, int nseg, const float* wb,
                           ptrdiff_t bs, int nch, Finish fin, float* dst, ptrdiff_t dst_pos, ptrdiff_t dst_ch) {
    for (int o = 0; o < nch; o += 4 * kLanes) {
        const int n = std::min(4 * kLanes, nch - o);
        const float* w = wb + (o / kLanes) * bs;
        const Finish f{fin.bias + o, fin.relu};
        float* d = dst + o * dst_ch;
        switch ((n + kLanes - 1) / kLanes) {
            case 4:
                lanes_row<4, 6>(base, pstep, npos, segs, nseg, w, bs, n, f, d, dst_pos, dst_ch);
                break;
            case 3:
                lanes_row<3, 8>(base, pstep, npos, segs, nseg, w, bs, n, f, d, dst_pos, dst_ch);
                break;
            case 2:
                if (n <= kLanes + 8)
                    lanes_pair_row<8>(base, pstep, npos, segs, nseg, w, bs, n, f, d, dst_pos, dst_ch);
                else
                    lanes_row<2, 12>(base, pstep, npos, segs, nseg, w, bs, n, f, d, dst_pos, dst_ch);
                break;
            default:
                lanes_row<1, 12>(base, pstep, npos, segs, nseg, w, bs, n, f, d, dst_pos, dst_ch);
                break;
        }
    }
}

#undef ZK_FN

}  // namespace

const Ops& avx512_ops_unchecked() {
    const Ops& a = avx2_ops_unchecked();
    static const Ops o{Isa::Avx512,        "avx512", a.dot_positions, a.bytes_to_floats, a.outer_positions,
                       a.width,            &lanes_positions};
    return o;
}

}  // namespace cnn_kernels
