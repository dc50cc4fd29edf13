#include "recognition/template_block_match.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "imaging/cpu_features.h"
#include "pool/page_memory.h"
#include "pool/thread_store.h"
#include "recognition/calibration_tables.h"
#include "recognition/template_matching.h"

namespace zeva {
namespace {

constexpr int kLength = ZEVA_TEMPLATE_DESCRIPTOR_LENGTH;
// Floats from one record's descriptor to the next one's in a list.
constexpr int kRecordFloats = int(sizeof(ZEVA_FaceTemplate2) / sizeof(float));
static_assert(sizeof(ZEVA_FaceTemplate2) % sizeof(float) == 0, "records hold whole floats");
// Columns packed side by side: panel[i * kPanel + c] is value i of column c.
constexpr int kPanel = kBlockMatchColumnStep;
// A register tile of R rows (a template argument): rows, panel, real lanes,
// output, output stride.
using TileFn = void (*)(const float*, const float*, int, float*, size_t);

// The thread's working set: the packed panels of a block of columns (kept
// in the second-level cache while the rows pass over them) and the few rows
// of one register tile (kept in the first-level cache while they meet every
// panel).
constexpr int kTileRowsMax = 12;
constexpr int kPanels = kBlockMatchColumns / kPanel;

struct Scratch {
    static constexpr size_t kPanelBytes = sizeof(float) * kLength * kPanel * kPanels;
    static_assert(kPanelBytes >= page_memory::kOwnPagesFrom, "the panels are 64-byte aligned");
    float* rows = nullptr;
    float* panels = nullptr;
    Scratch() {
        rows = static_cast<float*>(std::aligned_alloc(64, sizeof(float) * kLength * kTileRowsMax));
        if (!rows) throw std::bad_alloc();
        try {
            panels = static_cast<float*>(page_memory::allocate(kPanelBytes));
        } catch (...) {
            std::free(rows);
            throw;
        }
    }
    ~Scratch() {
        std::free(rows);
        page_memory::release(panels, kPanelBytes);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

Scratch& ThreadScratch() {
    static zeva::ThreadLocal<Scratch> scratch;
    return scratch.get();
}

alignas(64) const float kZeroDescriptor[kLength] = {};

void PackPanelPlain(const ZEVA_FaceTemplate2* const* columns, int count, float* panel) {
    for (int c = 0; c < kPanel; ++c) {
        const float* d = c < count ? columns[c]->descriptor : kZeroDescriptor;
        for (int i = 0; i < kLength; ++i) panel[i * kPanel + c] = d[i];
    }
}

// The same panel by 8 x 8 transposes: a plain copy would cost more than the
// products when few rows share the panel (a one-against-many search).
__attribute__((target("avx"))) void PackPanelAvx(const ZEVA_FaceTemplate2* const* columns, int count, float* panel) {
    for (int g = 0; g < kPanel; g += 8) {
        const float* c[8];
        for (int k = 0; k < 8; ++k) c[k] = g + k < count ? columns[g + k]->descriptor : kZeroDescriptor;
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
            float* d = panel + size_t(i) * kPanel + g;
            _mm256_store_ps(d + 0 * kPanel, _mm256_permute2f128_ps(u0, u4, 0x20));
            _mm256_store_ps(d + 1 * kPanel, _mm256_permute2f128_ps(u1, u5, 0x20));
            _mm256_store_ps(d + 2 * kPanel, _mm256_permute2f128_ps(u2, u6, 0x20));
            _mm256_store_ps(d + 3 * kPanel, _mm256_permute2f128_ps(u3, u7, 0x20));
            _mm256_store_ps(d + 4 * kPanel, _mm256_permute2f128_ps(u0, u4, 0x31));
            _mm256_store_ps(d + 5 * kPanel, _mm256_permute2f128_ps(u1, u5, 0x31));
            _mm256_store_ps(d + 6 * kPanel, _mm256_permute2f128_ps(u2, u6, 0x31));
            _mm256_store_ps(d + 7 * kPanel, _mm256_permute2f128_ps(u3, u7, 0x31));
        }
    }
}

// ---------------------------------------------------------------- AVX-512
// Twelve rows by the panel's 32 columns: 24 sums in registers, each lane
// one pair. The tile's cosines then go through a small buffer to a loop
// that takes their similarities (the table read by gathers, the operations
// of SimilarityFromCosine in its order; taken straight from the registers
// they would spill them) and stores the lanes of real columns only.

constexpr int kRows512 = 12;

// The two table entries an interpolation reads, side by side:
// pairs[2k] = TRR[k], pairs[2k + 1] = TRR[min(k, 999) + 1], so one 64-bit
// gather fetches both (half the gathered elements of two gathers).
const float* TrrPairs() {
    static const struct Table {
        alignas(64) float pairs[2 * 1001];
        Table() {
            const float* trr = MatchingTRR();
            for (int k = 0; k <= 1000; ++k) {
                pairs[2 * k] = trr[k];
                pairs[2 * k + 1] = trr[(k < 999 ? k : 999) + 1];
            }
        }
    } table;
    return table.pairs;
}

// SimilarityFromCosine of 16 cosines: its operations in its order. max(s, 0)
// gives 0 for NaN, as the scalar form does. The masked forms: GCC 12 warns
// about the plain ones' undefined source.
__attribute__((target("avx512f"))) inline __m512 Similarity512(__m512 c, const float* pairs) {
    const __m512 one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f), thousand = _mm512_set1_ps(1000.0f);
    __m512 s = _mm512_mul_ps(_mm512_mul_ps(_mm512_add_ps(c, one), half), thousand);
    s = _mm512_maskz_min_ps(0xFFFF, _mm512_maskz_max_ps(0xFFFF, s, _mm512_setzero_ps()), thousand);
    const __m512i i = _mm512_maskz_cvttps_epi32(0xFFFF, s);
    const __m512 f = _mm512_sub_ps(s, _mm512_maskz_cvtepi32_ps(0xFFFF, i));
    const __m512d zero = _mm512_setzero_pd();
    const double* table = reinterpret_cast<const double*>(pairs);
    const __m512 g0 =
        _mm512_castpd_ps(_mm512_mask_i32gather_pd(zero, 0xFF, _mm512_maskz_extracti64x4_epi64(0xFF, i, 0), table, 8));
    const __m512 g1 =
        _mm512_castpd_ps(_mm512_mask_i32gather_pd(zero, 0xFF, _mm512_maskz_extracti64x4_epi64(0xFF, i, 1), table, 8));
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512 lo = _mm512_permutex2var_ps(g0, even, g1), hi = _mm512_permutex2var_ps(g0, odd, g1);
    return _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(one, f), lo), _mm512_mul_ps(f, hi));
}

// The similarities of R rows of 32 cosines into the output, real lanes only.
__attribute__((target("avx512f"))) void Store512(const float* cosines, int R, int lanes, float* out, size_t stride) {
    const float* pairs = TrrPairs();
    const __mmask16 m0 = lanes >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << lanes) - 1);
    const __mmask16 m1 = lanes >= 32   ? __mmask16(0xFFFF)
                         : lanes <= 16 ? __mmask16(0)
                                       : __mmask16((1u << (lanes - 16)) - 1);
    for (int r = 0; r < R; ++r) {
        _mm512_mask_storeu_ps(out + size_t(r) * stride, m0, Similarity512(_mm512_load_ps(cosines + r * kPanel), pairs));
        if (m1)
            _mm512_mask_storeu_ps(out + size_t(r) * stride + 16, m1,
                                  Similarity512(_mm512_load_ps(cosines + r * kPanel + 16), pairs));
    }
}

template <int R, int S>
__attribute__((target("avx512f"))) void Tile512(const float* a, const float* panel, int lanes, float* out,
                                                size_t stride) {
    __m512 s[R][2];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) s[r][0] = s[r][1] = _mm512_setzero_ps();
    for (int i = 0; i < kLength; ++i) {
        const __m512 b0 = _mm512_load_ps(panel + i * kPanel), b1 = _mm512_load_ps(panel + i * kPanel + 16);
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(a[r * S + i]);
            s[r][0] = _mm512_fmadd_ps(x, b0, s[r][0]);
            s[r][1] = _mm512_fmadd_ps(x, b1, s[r][1]);
        }
    }
    alignas(64) float cosines[R * kPanel];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
        _mm512_store_ps(cosines + r * kPanel, s[r][0]);
        _mm512_store_ps(cosines + r * kPanel + 16, s[r][1]);
    }
    Store512(cosines, R, lanes, out, stride);
}

// nRows (at most twelve) rows, S floats apart, against one panel.
template <int S>
__attribute__((target("avx512f"))) void Panel512(const float* a, int nRows, const float* panel, int lanes, float* o,
                                                 size_t stride) {
    static constexpr TileFn kTiles[kRows512] = {
        Tile512<1, S>, Tile512<2, S>, Tile512<3, S>,  Tile512<4, S>,  Tile512<5, S>,  Tile512<6, S>,
        Tile512<7, S>, Tile512<8, S>, Tile512<9, S>, Tile512<10, S>, Tile512<11, S>, Tile512<12, S>};
    if (nRows >= 1 && nRows <= kRows512) kTiles[nRows - 1](a, panel, lanes, o, stride);
}

// One row against many columns (a search): packing the columns would cost
// more than their products, so the records are read in their own order, 16
// values of 16 records at a time, and the 16 x 16 block is transposed in
// the registers, giving each record one lane and each value one register
// for the sums in index order.
__attribute__((target("avx512f"), always_inline)) inline void Transpose16(__m512 (&r)[16]) {
    __m512 t[16];
#pragma GCC unroll 8
    for (int k = 0; k < 16; k += 2) {
        t[k] = _mm512_maskz_unpacklo_ps(0xFFFF, r[k], r[k + 1]);
        t[k + 1] = _mm512_maskz_unpackhi_ps(0xFFFF, r[k], r[k + 1]);
    }
#pragma GCC unroll 4
    for (int k = 0; k < 16; k += 4) {
        r[k] = _mm512_maskz_shuffle_ps(0xFFFF, t[k], t[k + 2], 0x44);
        r[k + 1] = _mm512_maskz_shuffle_ps(0xFFFF, t[k], t[k + 2], 0xEE);
        r[k + 2] = _mm512_maskz_shuffle_ps(0xFFFF, t[k + 1], t[k + 3], 0x44);
        r[k + 3] = _mm512_maskz_shuffle_ps(0xFFFF, t[k + 1], t[k + 3], 0xEE);
    }
    // r[4q + v] holds value v, 4 + v, 8 + v, 12 + v of records 4q to 4q + 3.
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
        t[v] = _mm512_maskz_shuffle_f32x4(0xFFFF, r[v], r[4 + v], 0x88);      // values v, 8 + v of records 0-7
        t[4 + v] = _mm512_maskz_shuffle_f32x4(0xFFFF, r[v], r[4 + v], 0xDD);  // values 4 + v, 12 + v of records 0-7
        t[8 + v] = _mm512_maskz_shuffle_f32x4(0xFFFF, r[8 + v], r[12 + v], 0x88);
        t[12 + v] = _mm512_maskz_shuffle_f32x4(0xFFFF, r[8 + v], r[12 + v], 0xDD);
    }
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
        r[v] = _mm512_maskz_shuffle_f32x4(0xFFFF, t[v], t[8 + v], 0x88);            // value v
        r[8 + v] = _mm512_maskz_shuffle_f32x4(0xFFFF, t[v], t[8 + v], 0xDD);        // value 8 + v
        r[4 + v] = _mm512_maskz_shuffle_f32x4(0xFFFF, t[4 + v], t[12 + v], 0x88);   // value 4 + v
        r[12 + v] = _mm512_maskz_shuffle_f32x4(0xFFFF, t[4 + v], t[12 + v], 0xDD);  // value 12 + v
    }
}

__attribute__((target("avx512f"))) void OneRow512(const float* a, const ZEVA_FaceTemplate2* const* columns,
                                                  int nColumns, float* out) {
    const float* pairs = TrrPairs();
    for (int c0 = 0; c0 < nColumns; c0 += 16) {
        const int lanes = nColumns - c0 < 16 ? nColumns - c0 : 16;
        const float* c[16];
        const char* next[16];
        for (int k = 0; k < 16; ++k) {
            c[k] = k < lanes ? columns[c0 + k]->descriptor : kZeroDescriptor;
            const int n = c0 + 16 + k < nColumns ? c0 + 16 + k : nColumns - 1;
            next[k] = reinterpret_cast<const char*>(columns[n]->descriptor);
        }
        __m512 sum = _mm512_setzero_ps();
        for (int i = 0; i < kLength; i += 16) {
            // The next 16 records are asked for a line each step: a search
            // then streams its gallery at the memory's rate on one thread too.
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) __builtin_prefetch(next[k] + 4 * i);
            __m512 b[16];
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) b[k] = _mm512_loadu_ps(c[k] + i);
            Transpose16(b);
#pragma GCC unroll 16
            for (int v = 0; v < 16; ++v) sum = _mm512_fmadd_ps(_mm512_set1_ps(a[i + v]), b[v], sum);
        }
        const __mmask16 m = lanes >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << lanes) - 1);
        _mm512_mask_storeu_ps(out + c0, m, Similarity512(sum, pairs));
    }
}

// ---------------------------------------------------------------- AVX2 + FMA
// Six rows by 16 columns (one half of the panel): 12 sums, the two column
// vectors and the row value fit in the 16 registers.

constexpr int kRows256 = 6;

__attribute__((target("avx2"))) inline __m256 Similarity256(__m256 c) {
    const float* trr = MatchingTRR();
    const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f), thousand = _mm256_set1_ps(1000.0f);
    __m256 s = _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(c, one), half), thousand);
    // max(s, 0) takes the second operand, 0, when s is NaN.
    s = _mm256_min_ps(_mm256_max_ps(s, _mm256_setzero_ps()), thousand);
    const __m256i i = _mm256_cvttps_epi32(s);
    const __m256 f = _mm256_sub_ps(s, _mm256_cvtepi32_ps(i));
    const __m256i j = _mm256_add_epi32(_mm256_min_epi32(i, _mm256_set1_epi32(999)), _mm256_set1_epi32(1));
    const __m256 lo = _mm256_i32gather_ps(trr, i, 4);
    const __m256 hi = _mm256_i32gather_ps(trr, j, 4);
    return _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, f), lo), _mm256_mul_ps(f, hi));
}

__attribute__((target("avx2"))) inline void Store256(float* out, __m256 v, int lanes) {
    if (lanes >= 8) {
        _mm256_storeu_ps(out, v);
    } else if (lanes > 0) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(out, mask, v);
    }
}

template <int R>
__attribute__((target("avx2,fma"))) void Tile256(const float* a, const float* panel, int lanes, float* out,
                                                 size_t stride) {
    __m256 s[R][2];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) s[r][0] = s[r][1] = _mm256_setzero_ps();
    for (int i = 0; i < kLength; ++i) {
        const __m256 b0 = _mm256_load_ps(panel + i * kPanel), b1 = _mm256_load_ps(panel + i * kPanel + 8);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 x = _mm256_broadcast_ss(a + r * kLength + i);
            s[r][0] = _mm256_fmadd_ps(x, b0, s[r][0]);
            s[r][1] = _mm256_fmadd_ps(x, b1, s[r][1]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        Store256(out + size_t(r) * stride, Similarity256(s[r][0]), lanes);
        Store256(out + size_t(r) * stride + 8, Similarity256(s[r][1]), lanes - 8);
    }
}

// nRows (at most six) rows against one panel, a half at a time.
__attribute__((target("avx2,fma"))) void Panel256(const float* a, int nRows, const float* panel, int lanes, float* out,
                                                  size_t stride) {
    static constexpr TileFn kTiles[kRows256] = {Tile256<1>, Tile256<2>, Tile256<3>,
                                                Tile256<4>, Tile256<5>, Tile256<6>};
    for (int h = 0; h < kPanel && h < lanes; h += 16) {
        const float* p = panel + h;
        const int l = lanes - h;
        float* o = out + h;
        if (nRows >= 1 && nRows <= kRows256) kTiles[nRows - 1](a, p, l, o, stride);
    }
}

// The one-row path with 8 x 8 blocks of the records' values.
__attribute__((target("avx2"), always_inline)) inline void Transpose8(__m256 (&r)[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

__attribute__((target("avx2,fma"))) void OneRow256(const float* a, const ZEVA_FaceTemplate2* const* columns,
                                                   int nColumns, float* out) {
    for (int c0 = 0; c0 < nColumns; c0 += 8) {
        const int lanes = nColumns - c0 < 8 ? nColumns - c0 : 8;
        const float* c[8];
        for (int k = 0; k < 8; ++k) c[k] = k < lanes ? columns[c0 + k]->descriptor : kZeroDescriptor;
        __m256 sum = _mm256_setzero_ps();
        for (int i = 0; i < kLength; i += 8) {
            __m256 b[8];
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) b[k] = _mm256_loadu_ps(c[k] + i);
            Transpose8(b);
#pragma GCC unroll 8
            for (int v = 0; v < 8; ++v) sum = _mm256_fmadd_ps(_mm256_set1_ps(a[i + v]), b[v], sum);
        }
        Store256(out + c0, Similarity256(sum), lanes);
    }
}

// ---------------------------------------------------------------- portable
// Four rows by eight columns, each step the C library's fma (the baseline
// processor has no fused multiply-add); the similarities are then taken
// one by one.

template <int R>
void TilePortable(const float* a, const float* panel, int lanes, float* out, size_t stride) {
    float s[R][8] = {};
    for (int i = 0; i < kLength; ++i) {
        const float* b = panel + i * kPanel;
        for (int r = 0; r < R; ++r) {
            const float x = a[r * kLength + i];
            for (int c = 0; c < 8; ++c) s[r][c] = std::fma(x, b[c], s[r][c]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < 8 && c < lanes; ++c)
            out[size_t(r) * stride + size_t(c)] = SimilarityFromCosine(s[r][c], false);
}

// nRows (at most four) rows against one panel, eight columns at a time.
void PanelPortable(const float* a, int nRows, const float* panel, int lanes, float* out, size_t stride) {
    static constexpr TileFn kTiles[4] = {TilePortable<1>, TilePortable<2>, TilePortable<3>, TilePortable<4>};
    for (int h = 0; h < kPanel && h < lanes; h += 8) {
        float* o = out + h;
        if (nRows >= 1 && nRows <= 4) kTiles[nRows - 1](a, panel + h, lanes - h, o, stride);
    }
}

// ---------------------------------------------------------------- forms

enum class Form { kAvx512, kAvx2, kPortable };

Form CurrentForm() {
    if (cpu::has(cpu::kAVX512F)) return Form::kAvx512;
    if (cpu::has(cpu::kAVX2 | cpu::kFMA)) return Form::kAvx2;
    return Form::kPortable;
}

// The record checks of template_matching.h, inline: a search makes them
// once a record.
inline bool Usable(const ZEVA_FaceTemplate2& t) {
    return std::memcmp(t.magic, "zeva", 4) == 0 && (t.version == 2 || t.version == 3);
}
inline bool Weak(const ZEVA_FaceTemplate2& t) { return t.version == 3 && t.norm <= 70.0f; }

// A pair ZEVA_MatchFaces refuses gets 0, a pair with a weak record its
// similarity to the 20th power; the block has the plain similarities.
void ApplyRecordRules(const ZEVA_FaceTemplate2* const* rows, int nRows, const ZEVA_FaceTemplate2* const* columns,
                      int nColumns, float* out, size_t stride) {
    int special[kBlockMatchColumns];
    int nSpecial = 0;
    for (int c = 0; c < nColumns; ++c)
        if (!Usable(*columns[c]) || Weak(*columns[c])) special[nSpecial++] = c;
    for (int r = 0; r < nRows; ++r) {
        float* row = out + size_t(r) * stride;
        const ZEVA_FaceTemplate2& a = *rows[r];
        if (!Usable(a)) {
            for (int c = 0; c < nColumns; ++c) row[c] = 0.0f;
        } else if (Weak(a)) {
            for (int c = 0; c < nColumns; ++c) row[c] = Usable(*columns[c]) ? std::pow(row[c], 20.0f) : 0.0f;
        } else {
            for (int k = 0; k < nSpecial; ++k) {
                const int c = special[k];
                row[c] = Usable(*columns[c]) ? std::pow(row[c], 20.0f) : 0.0f;
            }
        }
    }
}

}  // namespace

const char* TemplateBlockForm() {
    switch (CurrentForm()) {
        case Form::kAvx512:
            return "avx512";
        case Form::kAvx2:
            return "avx2";
        default:
            return "portable";
    }
}

void MatchTemplateBlock(const ZEVA_FaceTemplate2* const* rows, int nRows, const ZEVA_FaceTemplate2* const* columns,
                        int nColumns, float* out, size_t stride) {
    if (nRows <= 0 || nColumns <= 0) return;
    const Form form = CurrentForm();
    if (nRows == 1 && form != Form::kPortable) {
        if (form == Form::kAvx512)
            OneRow512(rows[0]->descriptor, columns, nColumns, out);
        else
            OneRow256(rows[0]->descriptor, columns, nColumns, out);
        ApplyRecordRules(rows, nRows, columns, nColumns, out, stride);
        return;
    }
    Scratch& scratch = ThreadScratch();
    const int panels = (nColumns + kPanel - 1) / kPanel;
    for (int p = 0; p < panels; ++p) {
        const int c0 = p * kPanel;
        const int lanes = nColumns - c0 < kPanel ? nColumns - c0 : kPanel;
        float* panel = scratch.panels + size_t(p) * kPanel * kLength;
        if (form == Form::kPortable)
            PackPanelPlain(columns + c0, lanes, panel);
        else
            PackPanelAvx(columns + c0, lanes, panel);
    }
    const int tileRows = form == Form::kAvx512 ? kRows512 : form == Form::kAvx2 ? kRows256 : 4;
    for (int r0 = 0; r0 < nRows; r0 += tileRows) {
        const int n = nRows - r0 < tileRows ? nRows - r0 : tileRows;
        // Rows that are consecutive records of one list (a list match) are
        // read where they are; others are first copied side by side.
        bool inList = form == Form::kAvx512;
        for (int r = 1; r < n && inList; ++r) inList = rows[r0 + r] == rows[r0] + r;
        if (!inList)
            for (int r = 0; r < n; ++r)
                std::memcpy(scratch.rows + size_t(r) * kLength, rows[r0 + r]->descriptor, sizeof(float) * kLength);
        float* o = out + size_t(r0) * stride;
        for (int p = 0; p < panels; ++p) {
            const int c0 = p * kPanel;
            const int lanes = nColumns - c0 < kPanel ? nColumns - c0 : kPanel;
            const float* panel = scratch.panels + size_t(p) * kPanel * kLength;
            switch (form) {
                case Form::kAvx512:
                    if (inList)
                        Panel512<kRecordFloats>(rows[r0]->descriptor, n, panel, lanes, o + c0, stride);
                    else
                        Panel512<kLength>(scratch.rows, n, panel, lanes, o + c0, stride);
                    break;
                case Form::kAvx2:
                    Panel256(scratch.rows, n, panel, lanes, o + c0, stride);
                    break;
                default:
                    PanelPortable(scratch.rows, n, panel, lanes, o + c0, stride);
                    break;
            }
        }
    }
    ApplyRecordRules(rows, nRows, columns, nColumns, out, stride);
}

}  // namespace zeva
