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
