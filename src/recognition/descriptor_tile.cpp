/*
 * Computes tiles of descriptor dot products with SSE2, AVX or AVX-512 vectors, and
 * DescriptorDotTile picks the path at run time. Each vector lane holds one column, so every
 * product is a single chain summed in scalar order. The SSE2 path packs W columns at a time with a
 * plain interleaving copy in TileBody. The wide paths transpose 32-column strips with PackStrip,
 * then StripBody runs RowsPass over blocks of four rows and sends the last one to three rows
 * through a switch. DescriptorDotTileReference is the plain loop every path is checked against.
 */
#include "recognition/descriptor_tile.h"

#include <immintrin.h>

#include <cstring>

#include "imaging/cpu_features.h"
#include "recognition/template_matching.h"
#include "zeva.h"

namespace zeva {
namespace {

constexpr int kLength = ZEVA_TEMPLATE_DESCRIPTOR_LENGTH;

// Columns interleaved by value index: packed[i * W + lane] = column lane's
// value i, so one vector load gives value i of W columns.
template <int W>
void PackColumns(const float* const* columns, int first, int count, float* packed) {
    // Lanes at or past count get zeros, so the unused lanes compute sums of zero products that are
    // never stored.
    for (int i = 0; i < kLength; ++i)
        for (int lane = 0; lane < W; ++lane) packed[i * W + lane] = lane < count ? columns[first + lane][i] : 0.0f;
}

// Maps a lane count to a GCC vector type of that many floats; only 4, 8 and 16 are defined, so any
// other width fails to compile.
template <int W>
struct VectorOf;
template <>
struct VectorOf<4> {
    typedef float type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<8> {
    typedef float type __attribute__((vector_size(32)));
};
template <>
struct VectorOf<16> {
    typedef float type __attribute__((vector_size(64)));
};

// One tile with vectors of W lanes, one column per lane. Multiplies and
// adds stay separate operations (the build never fuses them), so each lane
// rounds exactly as the scalar sum does. Inlined into each path, where the
// path's instruction set compiles it.
template <int W>
[[gnu::always_inline]] inline void TileBody(const float* const* rows, int nRows, const float* const* columns,
                                            int nColumns, float* out, size_t outStride) {
    typedef typename VectorOf<W>::type Vec;
    // One group of W packed columns, refilled for each group and shared by every row block of that
    // group.
    alignas(32) float packed[kLength * W];
    for (int c0 = 0; c0 < nColumns; c0 += W) {
        // The last group may be partial: 10 columns with W = 4 give groups of 4, 4 and 2 columns.
        const int count = nColumns - c0 < W ? nColumns - c0 : W;
        PackColumns<W>(columns, c0, count, packed);
        // b[i] is value i of all W columns of the group, one column per lane.
        const Vec* b = reinterpret_cast<const Vec*>(packed);
        for (int r0 = 0; r0 < nRows; r0 += 4) {
            const int nr = nRows - r0 < 4 ? nRows - r0 : 4;
            // Four rows run as four independent chains to hide the adds' latency.
            const float* a0 = rows[r0];
            // With fewer than four rows left, each missing chain repeats row r0 so that every
            // pointer can be read; those sums are dropped by the nr limit when storing.
            const float* a1 = rows[r0 + (nr > 1 ? 1 : 0)];
            const float* a2 = rows[r0 + (nr > 2 ? 2 : 0)];
            const float* a3 = rows[r0 + (nr > 3 ? 3 : 0)];
            Vec s[4] = {};
            for (int i = 0; i < kLength; ++i) {
                // The scalar a0[i] is broadcast across the lanes, so lane k adds row value i times
                // column k's value i, in the same order as the scalar loop.
                s[0] = s[0] + a0[i] * b[i];
                s[1] = s[1] + a1[i] * b[i];
                s[2] = s[2] + a2[i] * b[i];
                s[3] = s[3] + a3[i] * b[i];
            }
            // Stores only the nr real rows and the count real lanes; out is indexed in size_t so
            // that row times stride cannot overflow an int.
            for (int r = 0; r < nr; ++r)
                for (int lane = 0; lane < count; ++lane) out[size_t(r0 + r) * outStride + c0 + lane] = s[r][lane];
        }
    }
}


// The wide paths pack a strip of 32 columns at a time, value i of the strip
// at packed[i * 32 + column], by 8 x 8 transposes: a plain copy would cost
// more than the products themselves when few rows share the strip.
constexpr int kStrip = 32;
// A padding column of zeros for strips with fewer than 32 columns, so the transpose reads valid
// memory and the extra lanes hold zeros.
alignas(64) const float kZeroDescriptor[kLength] = {};

// Each group of 8 columns is transposed in 8 x 8 blocks. The unpacks interleave pairs of columns,
// the shuffles join two-float pairs, and permute2f128 joins the 128-bit halves, so store k holds
// value i + k of the group's 8 columns.
__attribute__((target("avx"))) void PackStrip(const float* const* columns, int count, float* packed) {
    for (int g = 0; g < kStrip; g += 8) {
        const float* c[8];
        for (int k = 0; k < 8; ++k) c[k] = g + k < count ? columns[g + k] : kZeroDescriptor;
        for (int i = 0; i < kLength; i += 8) {
            const __m256 r0 = _mm256_loadu_ps(c[0] + i), r1 = _mm256_loadu_ps(c[1] + i);
            const __m256 r2 = _mm256_loadu_ps(c[2] + i), r3 = _mm256_loadu_ps(c[3] + i);
            const __m256 r4 = _mm256_loadu_ps(c[4] + i), r5 = _mm256_loadu_ps(c[5] + i);
            const __m256 r6 = _mm256_loadu_ps(c[6] + i), r7 = _mm256_loadu_ps(c[7] + i);
            const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
            const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
            const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
            const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
            const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
            // d points at value i of column g; rows of the packed strip lie kStrip floats apart.
            float* d = packed + size_t(i) * kStrip + g;
            _mm256_storeu_ps(d + 0 * kStrip, _mm256_permute2f128_ps(u0, u4, 0x20));
            _mm256_storeu_ps(d + 1 * kStrip, _mm256_permute2f128_ps(u1, u5, 0x20));
            _mm256_storeu_ps(d + 2 * kStrip, _mm256_permute2f128_ps(u2, u6, 0x20));
            _mm256_storeu_ps(d + 3 * kStrip, _mm256_permute2f128_ps(u3, u7, 0x20));
            _mm256_storeu_ps(d + 4 * kStrip, _mm256_permute2f128_ps(u0, u4, 0x31));
            _mm256_storeu_ps(d + 5 * kStrip, _mm256_permute2f128_ps(u1, u5, 0x31));
            _mm256_storeu_ps(d + 6 * kStrip, _mm256_permute2f128_ps(u2, u6, 0x31));
            _mm256_storeu_ps(d + 7 * kStrip, _mm256_permute2f128_ps(u3, u7, 0x31));
        }
    }
}

// R rows against NV vectors of W packed columns starting at `packed`
// (`lanes` of them real): R x NV independent chains, each lane one pair
// summed in index order with separate multiplies and adds.
template <int W, int NV, int R>
[[gnu::always_inline]] inline void RowsPass(const float* const* rows, const float* packed, int lanes, float* out,
                                            size_t outStride) {
    typedef typename VectorOf<W>::type Vec;
    // R times NV accumulators of W lanes each: AVX with W 8, NV 2, R 4 runs eight independent
    // chains.
    Vec s[R][NV] = {};
    for (int i = 0; i < kLength; ++i) {
        Vec b[NV];
#pragma GCC unroll 4
        // Loads through memcpy so that no alignment of the packed offset is assumed.
        for (int v = 0; v < NV; ++v) std::memcpy(&b[v], packed + size_t(i) * kStrip + v * W, sizeof(Vec));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            // Value i of row r is broadcast against NV vectors of columns and shares one load of b
            // across all R rows.
            const float a = rows[r][i];
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) s[r][v] = s[r][v] + a * b[v];
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < NV; ++v) {
            float* o = out + size_t(r) * outStride + v * W;
            // With AVX and a strip of 20 columns, the pass at p 0 gets 20 lanes and stores both
            // vectors whole; the pass at p 16 gets 4 lanes, stores 4 floats of vector 0 and
            // nothing of vector 1.
            if (lanes >= (v + 1) * W)
                std::memcpy(o, &s[r][v], sizeof(Vec));
            else
                for (int lane = 0; lane < lanes - v * W; ++lane) o[lane] = s[r][v][lane];
        }
}

template <int W, int NV>
[[gnu::always_inline]] inline void StripBody(const float* const* rows, int nRows, const float* const* columns,
                                             int nColumns, float* out, size_t outStride) {
    // One 32-column strip, packed once and reused by every row block.
    alignas(64) float packed[kLength * kStrip];
    for (int c0 = 0; c0 < nColumns; c0 += kStrip) {
        const int count = nColumns - c0 < kStrip ? nColumns - c0 : kStrip;
        PackStrip(columns + c0, count, packed);
        // Steps of NV * W columns: 16 for AVX, so two passes per full strip; 32 for AVX-512, so
        // one pass.
        for (int p = 0; p < count; p += NV * W) {
            const float* pk = packed + p;
            float* o = out + c0 + p;
            int r = 0;
            for (; r + 4 <= nRows; r += 4) RowsPass<W, NV, 4>(rows + r, pk, count - p, o + size_t(r) * outStride, outStride);
            // The leftover rows go through the switch so that R stays a compile-time constant and
            // the accumulators stay in registers.
            switch (nRows - r) {
                case 3: RowsPass<W, NV, 3>(rows + r, pk, count - p, o + size_t(r) * outStride, outStride); break;
                case 2: RowsPass<W, NV, 2>(rows + r, pk, count - p, o + size_t(r) * outStride, outStride); break;
                case 1: RowsPass<W, NV, 1>(rows + r, pk, count - p, o + size_t(r) * outStride, outStride); break;
                default: break;
            }
        }
    }
}

}  // namespace

// Calls DescriptorDot once per pair, in the same row and column order as the output.
void DescriptorDotTileReference(const float* const* rows, int nRows, const float* const* columns, int nColumns,
                                float* out, size_t outStride) {
    for (int r = 0; r < nRows; ++r)
        for (int c = 0; c < nColumns; ++c) out[size_t(r) * outStride + c] = DescriptorDot(rows[r], columns[c]);
}

void DescriptorDotTileSse2(const float* const* rows, int nRows, const float* const* columns, int nColumns, float* out,
                           size_t outStride) {
    TileBody<4>(rows, nRows, columns, nColumns, out, outStride);
}

// The target attribute compiles this function for AVX alone; it may run only where ProcessorHasAvx
// holds.
__attribute__((target("avx"))) void DescriptorDotTileAvx(const float* const* rows, int nRows,
                                                         const float* const* columns, int nColumns, float* out,
                                                         size_t outStride) {
    StripBody<8, 2>(rows, nRows, columns, nColumns, out, outStride);
}

__attribute__((target("avx512f"))) void DescriptorDotTileAvx512(const float* const* rows, int nRows,
                                                                const float* const* columns, int nColumns,
                                                                float* out, size_t outStride) {
    StripBody<16, 2>(rows, nRows, columns, nColumns, out, outStride);
}

bool ProcessorHasAvx() { return cpu::has(cpu::kAVX); }

bool ProcessorHasAvx512() { return cpu::has(cpu::kAVX512F); }

void DescriptorDotTile(const float* const* rows, int nRows, const float* const* columns, int nColumns, float* out,
                       size_t outStride) {
    // Tries the widest set first; SSE2 is the fallback without a check.
    if (ProcessorHasAvx512())
        DescriptorDotTileAvx512(rows, nRows, columns, nColumns, out, outStride);
    else if (ProcessorHasAvx())
        DescriptorDotTileAvx(rows, nRows, columns, nColumns, out, outStride);
    else
        DescriptorDotTileSse2(rows, nRows, columns, nColumns, out, outStride);
}

}  // namespace zeva
