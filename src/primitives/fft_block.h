// The block kernel of the batched transforms. A block holds kLanes
// transforms of M points: point j occupies kPoint doubles, the kLanes real
// parts and then the kLanes imaginary parts. Points are gathered in
// bit-reversed order, the passes run decimation in time (radix 2 once when
// log2 M is odd, then radix 4), and the results come out in natural order.
// Every butterfly works on whole vectors with one twiddle, no shuffling.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pool/page_memory.h"
#include "pool/thread_store.h"
#include "primitives/cpu_features.h"
#include "primitives/fft_tables.h"

namespace fft2d {
namespace detail {

constexpr int kLanes = 4;
constexpr int kPoint = 2 * kLanes;

// Scratch for one block, owned by the calling thread.
inline double* block_scratch(int points) {
    static zeva::ThreadLocal<page_memory::Vector<double>> mine;
    page_memory::Vector<double>& block = mine.get();
    const size_t need = size_t(points) * kPoint;
    if (block.size() < need) block.resize(need);
    return block.data();
}

// One value of every lane: GCC's vector type (two SSE2 registers, or one
// AVX register in the AVX2 forms), loaded and stored unaligned.
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double))));
static_assert(kLanes == 4, "Lanes holds four doubles");

ZEVA_INLINE_BODY Lanes& re(double* b, int64_t j) { return *reinterpret_cast<Lanes*>(b + j * kPoint); }
ZEVA_INLINE_BODY Lanes& im(double* b, int64_t j) { return *reinterpret_cast<Lanes*>(b + j * kPoint + kLanes); }

// Four floats, loaded and stored unaligned.
typedef float Floats __attribute__((vector_size(4 * sizeof(float)), aligned(sizeof(float))));
typedef int64_t LaneIndex __attribute__((vector_size(4 * sizeof(int64_t))));
typedef int32_t FloatIndex __attribute__((vector_size(4 * sizeof(int32_t))));

// Lanes i0..i3 of the eight lanes of a then b. GCC and clang spell the
// vector shuffle differently; Index is the index vector GCC wants.
#if defined(__clang__)
#define ZEVA_SHUFFLE4(a, b, Index, i0, i1, i2, i3) __builtin_shufflevector(a, b, i0, i1, i2, i3)
#else
#define ZEVA_SHUFFLE4(a, b, Index, i0, i1, i2, i3) __builtin_shuffle(a, b, Index{i0, i1, i2, i3})
#endif

// 4 x 4 transposes: a[i][j] becomes a[j][i].
ZEVA_INLINE_BODY void transpose4(Lanes a[4]) {
    const Lanes t0 = ZEVA_SHUFFLE4(a[0], a[1], LaneIndex, 0, 4, 2, 6);
    const Lanes t1 = ZEVA_SHUFFLE4(a[0], a[1], LaneIndex, 1, 5, 3, 7);
    const Lanes t2 = ZEVA_SHUFFLE4(a[2], a[3], LaneIndex, 0, 4, 2, 6);
    const Lanes t3 = ZEVA_SHUFFLE4(a[2], a[3], LaneIndex, 1, 5, 3, 7);
    a[0] = ZEVA_SHUFFLE4(t0, t2, LaneIndex, 0, 1, 4, 5);
    a[1] = ZEVA_SHUFFLE4(t1, t3, LaneIndex, 0, 1, 4, 5);
    a[2] = ZEVA_SHUFFLE4(t0, t2, LaneIndex, 2, 3, 6, 7);
    a[3] = ZEVA_SHUFFLE4(t1, t3, LaneIndex, 2, 3, 6, 7);
}

ZEVA_INLINE_BODY void transpose4(Floats a[4]) {
    const Floats t0 = ZEVA_SHUFFLE4(a[0], a[1], FloatIndex, 0, 4, 2, 6);
    const Floats t1 = ZEVA_SHUFFLE4(a[0], a[1], FloatIndex, 1, 5, 3, 7);
    const Floats t2 = ZEVA_SHUFFLE4(a[2], a[3], FloatIndex, 0, 4, 2, 6);
    const Floats t3 = ZEVA_SHUFFLE4(a[2], a[3], FloatIndex, 1, 5, 3, 7);
    a[0] = ZEVA_SHUFFLE4(t0, t2, FloatIndex, 0, 1, 4, 5);
    a[1] = ZEVA_SHUFFLE4(t1, t3, FloatIndex, 0, 1, 4, 5);
    a[2] = ZEVA_SHUFFLE4(t0, t2, FloatIndex, 2, 3, 6, 7);
    a[3] = ZEVA_SHUFFLE4(t1, t3, FloatIndex, 2, 3, 6, 7);
}

// In-place transform of a block in bit-reversed order, exponent sign S.
template <int S>
ZEVA_INLINE_BODY void block_fft(double* __restrict b, const Tables& t) {
    const int M = t.M;
    if (M < 2) return;
    int m;
    if (t.oddStages) {
        for (int j = 0; j < M; j += 2) {
            const Lanes xr = re(b, j), xi = im(b, j), yr = re(b, j + 1), yi = im(b, j + 1);
            re(b, j) = xr + yr, im(b, j) = xi + yi;
            re(b, j + 1) = xr - yr, im(b, j + 1) = xi - yi;
        }
        m = 2;
    } else {
        // Two passes without twiddles other than the quarter turn.
        for (int j = 0; j < M; j += 4) {
            const Lanes y0r = re(b, j) + re(b, j + 1), y0i = im(b, j) + im(b, j + 1);
            const Lanes y1r = re(b, j) - re(b, j + 1), y1i = im(b, j) - im(b, j + 1);
            const Lanes y2r = re(b, j + 2) + re(b, j + 3), y2i = im(b, j + 2) + im(b, j + 3);
            const Lanes y3r = re(b, j + 2) - re(b, j + 3), y3i = im(b, j + 2) - im(b, j + 3);
            const Lanes tr = S > 0 ? -y3i : y3i, ti = S > 0 ? y3r : -y3r;  // S i y3
            re(b, j) = y0r + y2r, im(b, j) = y0i + y2i, re(b, j + 2) = y0r - y2r, im(b, j + 2) = y0i - y2i;
            re(b, j + 1) = y1r + tr, im(b, j + 1) = y1i + ti, re(b, j + 3) = y1r - tr, im(b, j + 3) = y1i - ti;
        }
        m = 4;
    }
    const double* tw = t.radix4.data();
    for (; m < M; tw += 4 * m, m *= 4)
        for (int g = 0; g < M; g += 4 * m)
            for (int j = 0; j < m; ++j) {
                const double c1 = tw[4 * j], s1 = S * tw[4 * j + 1], c2 = tw[4 * j + 2], s2 = S * tw[4 * j + 3];
                const int64_t k0 = g + j, k1 = k0 + m, k2 = k1 + m, k3 = k2 + m;
                const Lanes x1r = re(b, k1), x1i = im(b, k1), x3r = re(b, k3), x3i = im(b, k3);
                // Distance m with w1 on the pairs (0, 1) and (2, 3).
                const Lanes p1r = x1r * c1 - x1i * s1, p1i = x1r * s1 + x1i * c1;
                const Lanes p3r = x3r * c1 - x3i * s1, p3i = x3r * s1 + x3i * c1;
                const Lanes x0r = re(b, k0), x0i = im(b, k0), x2r = re(b, k2), x2i = im(b, k2);
                const Lanes a0r = x0r + p1r, a0i = x0i + p1i, a1r = x0r - p1r, a1i = x0i - p1i;
                const Lanes a2r = x2r + p3r, a2i = x2i + p3i, a3r = x2r - p3r, a3i = x2i - p3i;
                // Distance 2m with w2 on (0, 2) and w2 times S i on (1, 3).
                const Lanes q2r = a2r * c2 - a2i * s2, q2i = a2r * s2 + a2i * c2;
                const Lanes q3r = a3r * c2 - a3i * s2, q3i = a3r * s2 + a3i * c2;
                const Lanes u3r = S > 0 ? -q3i : q3i, u3i = S > 0 ? q3r : -q3r;
                re(b, k0) = a0r + q2r, im(b, k0) = a0i + q2i, re(b, k2) = a0r - q2r, im(b, k2) = a0i - q2i;
                re(b, k1) = a1r + u3r, im(b, k1) = a1i + u3i, re(b, k3) = a1r - u3r, im(b, k3) = a1i - u3i;
            }
}

// The split of M complex points z into the real transform of 2M values
// (positive exponent), in place in the block: X[0] = (Re+Im z0, Re-Im z0)
// packed as rdft packs it, and the pairs k, M - k.
ZEVA_INLINE_BODY void split_forward(double* __restrict b, const Tables& t) {
    const int M = t.M;
    const double* rt = t.real.data();
    const Lanes r0 = re(b, 0), i0 = im(b, 0);
    re(b, 0) = r0 + i0, im(b, 0) = r0 - i0;
    for (int k = 1; k < M - k; ++k) {
        const int j = M - k;
        const double c = rt[2 * k], s = rt[2 * k + 1];
        // E = (Zk + conj Zj) / 2, O = -i (Zk - conj Zj) / 2
        const Lanes er = 0.5 * (re(b, k) + re(b, j)), ei = 0.5 * (im(b, k) - im(b, j));
        const Lanes or_ = 0.5 * (im(b, k) + im(b, j)), oi = -0.5 * (re(b, k) - re(b, j));
        const Lanes wr = c * or_ - s * oi, wi = c * oi + s * or_;
        re(b, k) = er + wr, im(b, k) = ei + wi;
        re(b, j) = er - wr, im(b, j) = -(ei - wi);
    }
}

// The inverse of split_forward, halved, so that the inverse complex
// transform of the result gives M times the data.
ZEVA_INLINE_BODY void split_inverse(double* __restrict b, const Tables& t) {
    const int M = t.M;
    const double* rt = t.real.data();
    const Lanes x0 = re(b, 0), xh = im(b, 0);
    re(b, 0) = 0.5 * (x0 + xh), im(b, 0) = 0.5 * (x0 - xh);
    for (int k = 1; k < M - k; ++k) {
        const int j = M - k;
        const double c = rt[2 * k], s = rt[2 * k + 1];
        const Lanes er = 0.5 * (re(b, k) + re(b, j)), ei = 0.5 * (im(b, k) - im(b, j));
        const Lanes dr = 0.5 * (re(b, k) - re(b, j)), di = 0.5 * (im(b, k) + im(b, j));
        const Lanes or_ = c * dr + s * di, oi = c * di - s * dr;
        re(b, k) = er - oi, im(b, k) = ei + or_;
        re(b, j) = er + oi, im(b, j) = -(ei - or_);
    }
}

// Puts a block in natural order into bit-reversed order.
ZEVA_INLINE_BODY void bit_reverse(double* __restrict b, const Tables& t) {
    for (int j = 0; j < t.M; ++j) {
        const int r = int(t.rev[size_t(j)]);
        if (j < r) std::swap_ranges(b + int64_t(j) * kPoint, b + int64_t(j + 1) * kPoint, b + int64_t(r) * kPoint);
    }
}

}  // namespace detail
}  // namespace fft2d
