// Remapping of an RGB image through absolute source-position maps.
//
// The vector forms compute exactly what the scalar pixel computes. The
// bilinear sum w00*p00 + w01*p01 + w10*p10 + w11*p11 with
// w = (1024 - f) * (1024 - g) etc. equals (1024 - fy) * top + fy * bottom,
// where top and bottom are the horizontal sums (1024 - fx) * p0 + fx * p1
// of the two rows; every partial sum stays below 2^28, so the integer
// results agree to the bit.
#include <climits>
#include <cstddef>
#include <cstring>

#include <immintrin.h>

#include "imaging/cpu_features.h"
#include "imaging/imaging.h"
#include "imaging/remap_kernels.h"

namespace imaging {
namespace detail {
namespace {

// Positions from 0 to the last column (row) inclusive are inside; the
// neighbour beyond the last column (row) then has weight 0 and is clamped.
// NaN positions count as outside.
inline void remap_pixel(const RemapSource& s, float sx, float sy, uint8_t* o) {
    const float lastX = static_cast<float>(s.width - 1);
    const float lastY = static_cast<float>(s.height - 1);
    if (!(sx >= 0 && sx <= lastX && sy >= 0 && sy <= lastY)) return;
    const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    // Weights in 1/1024 steps; whole positions copy exactly.
    const int fx = static_cast<int>((sx - x0) * 1024.0f + 0.5f);
    const int fy = static_cast<int>((sy - y0) * 1024.0f + 0.5f);
    // The neighbour past the last column (row) has weight 0: clamp it.
    const int dx = x0 < s.width - 1 ? 3 : 0;
    const ptrdiff_t dy = y0 < s.height - 1 ? s.step : 0;
    const int w00 = (1024 - fx) * (1024 - fy), w01 = fx * (1024 - fy), w10 = (1024 - fx) * fy, w11 = fx * fy;
    const uint8_t* p = s.data + s.step * y0 + x0 * 3;
    for (int c = 0; c < 3; ++c)
        o[c] = static_cast<uint8_t>(
            (w00 * p[c] + w01 * p[c + dx] + w10 * p[c + dy] + w11 * p[c + dy + dx] + (1 << 19)) >> 20);
}

// The bytes a vector form may read: every row in full but the last, which
// ends at its last pixel.
int64_t source_bytes(const RemapSource& s) { return int64_t(s.step) * (s.height - 1) + int64_t(s.width) * 3; }

// The vector forms read 4 bytes at the sample and 4 at the sample + 3, in
// its row and the row below (its own when it is the last): offsets
// below source_bytes - 6 are safe. A neighbour read past the last column
// has weight 0, as in the scalar pixel, so its bytes do not matter.
constexpr int kReadPast = 6;

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// ---- SSE2: four pixels at a time, samples loaded one by one.

// Channel C of the left (a) and right (b) samples as 16-bit pairs.
template <int C>
inline __m128i pair_sse2(__m128i a, __m128i b) {
    const __m128i lo = _mm_and_si128(_mm_srli_epi32(a, 8 * C), _mm_set1_epi32(0xFF));
    const __m128i hi = _mm_and_si128(_mm_slli_epi32(b, 16 - 8 * C), _mm_set1_epi32(0xFF0000));
    return _mm_or_si128(lo, hi);
}

// Channel C of four pixels: g holds the top-left, top-right, bottom-left
// and bottom-right samples; wx the pairs (1024 - fx, fx); fyLo and fyHi
// fy in the low and in the high 16 bits.
template <int C>
inline __m128i channel_sse2(const __m128i* g, __m128i wx, __m128i fyLo, __m128i fyHi) {
    const __m128i top = _mm_madd_epi16(pair_sse2<C>(g[0], g[1]), wx);
    const __m128i bottom = _mm_madd_epi16(pair_sse2<C>(g[2], g[3]), wx);
    // fy * (bottom - top) in 16-bit multiplies: d = dh * 512 + dl, 0 <= dl < 512.
    const __m128i d = _mm_sub_epi32(bottom, top);
    const __m128i split = _mm_or_si128(_mm_and_si128(d, _mm_set1_epi32(511)), _mm_slli_epi32(_mm_srai_epi32(d, 9), 16));
    const __m128i dfy = _mm_add_epi32(_mm_madd_epi16(split, fyLo), _mm_slli_epi32(_mm_madd_epi16(split, fyHi), 9));
    const __m128i sum = _mm_add_epi32(_mm_slli_epi32(top, 10), dfy);
    return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << 19)), 20);
}

// Four pixels as 32-bit [r g b 0] packed into their first 12 bytes.
inline __m128i pack_rgb_sse2(__m128i px) {
    const __m128i lowDwords = _mm_set_epi32(0, -1, 0, -1);
    const __m128i six = _mm_or_si128(_mm_and_si128(px, lowDwords), _mm_srli_epi64(_mm_andnot_si128(lowDwords, px), 8));
    const __m128i lowQword = _mm_set_epi32(0, 0, -1, -1);
    return _mm_or_si128(_mm_and_si128(six, lowQword), _mm_srli_si128(_mm_andnot_si128(lowQword, six), 2));
}

// Writes the lanes of `packed` (3 bytes a pixel) marked in `fast`, and the
// scalar pixel for the lanes marked only in `inside`.
void store_lanes(const RemapSource& s, const float* mx, const float* my, uint8_t* o, const uint8_t* packed, int lanes,
                 int inside, int fast) {
    for (int i = 0; i < lanes; ++i) {
        if (fast >> i & 1)
            std::memcpy(o + 3 * i, packed + 3 * i, 3);
        else if (inside >> i & 1)
            remap_pixel(s, mx[i], my[i], o + 3 * i);
    }
}

// ---- AVX2: eight pixels at a time, samples gathered.

template <int C>
__attribute__((target("avx2"))) inline __m256i pair_avx2(__m256i a, __m256i b) {
    const __m256i lo = _mm256_and_si256(_mm256_srli_epi32(a, 8 * C), _mm256_set1_epi32(0xFF));
    const __m256i hi = _mm256_and_si256(_mm256_slli_epi32(b, 16 - 8 * C), _mm256_set1_epi32(0xFF0000));
    return _mm256_or_si256(lo, hi);
}

template <int C>
__attribute__((target("avx2"))) inline __m256i channel_avx2(const __m256i* g, __m256i wx, __m256i fy) {
    const __m256i top = _mm256_madd_epi16(pair_avx2<C>(g[0], g[1]), wx);
    const __m256i bottom = _mm256_madd_epi16(pair_avx2<C>(g[2], g[3]), wx);
    const __m256i dfy = _mm256_mullo_epi32(_mm256_sub_epi32(bottom, top), fy);
    const __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(top, 10), dfy);
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << 19)), 20);
}

}  // namespace

void remap_row_scalar(const RemapSource& src, const float* mx, const float* my, uint8_t* out, int n) {
    for (int x = 0; x < n; ++x) remap_pixel(src, mx[x], my[x], out + x * 3);
}

bool remap_vector_fits(const RemapSource& s) {
    if (s.width < 1 || s.height < 1 || s.step < ptrdiff_t(s.width) * 3) return false;
    const int64_t bytes = source_bytes(s);
    return bytes > kReadPast && bytes <= INT_MAX;
}

void remap_row_sse2(const RemapSource& s, const float* mx, const float* my, uint8_t* out, int n) {
    const __m128 lastX = _mm_set1_ps(static_cast<float>(s.width - 1));
    const __m128 lastY = _mm_set1_ps(static_cast<float>(s.height - 1));
    const __m128 zero = _mm_setzero_ps(), scale = _mm_set1_ps(1024.0f), half = _mm_set1_ps(0.5f);
    const __m128i whole = _mm_set1_epi32(1024), lastRow = _mm_set1_epi32(s.height - 1);
    const int64_t limit = source_bytes(s) - kReadPast;
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        __m128 sx = _mm_loadu_ps(mx + x), sy = _mm_loadu_ps(my + x);
        const __m128 in = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(sx, zero), _mm_cmple_ps(sx, lastX)),
                                     _mm_and_ps(_mm_cmpge_ps(sy, zero), _mm_cmple_ps(sy, lastY)));
        const int inside = _mm_movemask_ps(in);
        if (!inside) continue;
        sx = _mm_and_ps(sx, in);  // outside lanes sample (0, 0), never stored
        sy = _mm_and_ps(sy, in);
        const __m128i x0 = _mm_cvttps_epi32(sx), y0 = _mm_cvttps_epi32(sy);
        const __m128i fx = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(sx, _mm_cvtepi32_ps(x0)), scale), half));
        const __m128i fy = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(sy, _mm_cvtepi32_ps(y0)), scale), half));
        const __m128i wx = _mm_or_si128(_mm_sub_epi32(whole, fx), _mm_slli_epi32(fx, 16));
        alignas(16) int32_t xs[4], ys[4], below[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(xs), x0);
        _mm_store_si128(reinterpret_cast<__m128i*>(ys), y0);
        _mm_store_si128(reinterpret_cast<__m128i*>(below), _mm_cmplt_epi32(y0, lastRow));
        alignas(16) uint32_t samples[4][4];
        int fast = 0;
        for (int i = 0; i < 4; ++i) {
            int64_t offset = int64_t(ys[i]) * s.step + xs[i] * 3;
            int64_t dy = below[i] ? s.step : 0;
            if ((inside >> i & 1) && offset + dy < limit)
                fast |= 1 << i;
            else
                offset = dy = 0;
            const uint8_t* p = s.data + offset;
            samples[0][i] = load32(p);
            samples[1][i] = load32(p + 3);
            samples[2][i] = load32(p + dy);
            samples[3][i] = load32(p + dy + 3);
        }
        const __m128i g[4] = {_mm_load_si128(reinterpret_cast<const __m128i*>(samples[0])),
                              _mm_load_si128(reinterpret_cast<const __m128i*>(samples[1])),
                              _mm_load_si128(reinterpret_cast<const __m128i*>(samples[2])),
                              _mm_load_si128(reinterpret_cast<const __m128i*>(samples[3]))};
        const __m128i fyHi = _mm_slli_epi32(fy, 16);
        const __m128i r = channel_sse2<0>(g, wx, fy, fyHi);
        const __m128i gr = channel_sse2<1>(g, wx, fy, fyHi);
        const __m128i b = channel_sse2<2>(g, wx, fy, fyHi);
        const __m128i packed =
            pack_rgb_sse2(_mm_or_si128(r, _mm_or_si128(_mm_slli_epi32(gr, 8), _mm_slli_epi32(b, 16))));
        uint8_t* o = out + x * 3;
        if (fast == 0xF) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
            const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 8)));
            std::memcpy(o + 8, &last, 4);
        } else {
            alignas(16) uint8_t bytes[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(bytes), packed);
            store_lanes(s, mx + x, my + x, o, bytes, 4, inside, fast);
        }
    }
    remap_row_scalar(s, mx + x, my + x, out + x * 3, n - x);
}

__attribute__((target("avx2"))) void remap_row_avx2(const RemapSource& s, const float* mx, const float* my,
                                                    uint8_t* out, int n) {
    const __m256 lastX = _mm256_set1_ps(static_cast<float>(s.width - 1));
    const __m256 lastY = _mm256_set1_ps(static_cast<float>(s.height - 1));
    const __m256 zero = _mm256_setzero_ps(), scale = _mm256_set1_ps(1024.0f), half = _mm256_set1_ps(0.5f);
    const __m256i whole = _mm256_set1_epi32(1024), lastRow = _mm256_set1_epi32(s.height - 1);
    const __m256i step = _mm256_set1_epi32(static_cast<int>(s.step));
    const __m256i limit = _mm256_set1_epi32(static_cast<int>(source_bytes(s) - kReadPast));
    // [r g b 0] x 4 -> 12 bytes in each half, then the halves joined.
    const __m256i compact = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                             0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const int* base = reinterpret_cast<const int*>(s.data);
    const int* right = reinterpret_cast<const int*>(s.data + 3);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256 sx = _mm256_loadu_ps(mx + x), sy = _mm256_loadu_ps(my + x);
        const __m256 in =
            _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(sx, zero, _CMP_GE_OQ), _mm256_cmp_ps(sx, lastX, _CMP_LE_OQ)),
                          _mm256_and_ps(_mm256_cmp_ps(sy, zero, _CMP_GE_OQ), _mm256_cmp_ps(sy, lastY, _CMP_LE_OQ)));
        const int inside = _mm256_movemask_ps(in);
        if (!inside) continue;
        sx = _mm256_and_ps(sx, in);
        sy = _mm256_and_ps(sy, in);
        const __m256i x0 = _mm256_cvttps_epi32(sx), y0 = _mm256_cvttps_epi32(sy);
        const __m256i fx =
            _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(sx, _mm256_cvtepi32_ps(x0)), scale), half));
        const __m256i fy =
            _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(sy, _mm256_cvtepi32_ps(y0)), scale), half));
        const __m256i wx = _mm256_or_si256(_mm256_sub_epi32(whole, fx), _mm256_slli_epi32(fx, 16));
        __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(y0, step), _mm256_add_epi32(x0, _mm256_add_epi32(x0, x0)));
        __m256i below = _mm256_add_epi32(offset, _mm256_and_si256(_mm256_cmpgt_epi32(lastRow, y0), step));
        const __m256i safe = _mm256_and_si256(_mm256_castps_si256(in), _mm256_cmpgt_epi32(limit, below));
        const int fast = _mm256_movemask_ps(_mm256_castsi256_ps(safe));
        offset = _mm256_and_si256(offset, safe);
        below = _mm256_and_si256(below, safe);
        const __m256i g[4] = {_mm256_i32gather_epi32(base, offset, 1), _mm256_i32gather_epi32(right, offset, 1),
                              _mm256_i32gather_epi32(base, below, 1), _mm256_i32gather_epi32(right, below, 1)};
        const __m256i r = channel_avx2<0>(g, wx, fy);
        const __m256i gr = channel_avx2<1>(g, wx, fy);
        const __m256i b = channel_avx2<2>(g, wx, fy);
        const __m256i px = _mm256_or_si256(r, _mm256_or_si256(_mm256_slli_epi32(gr, 8), _mm256_slli_epi32(b, 16)));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(px, compact), join);
        uint8_t* o = out + x * 3;
        if (fast == 0xFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(packed));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(packed, 1));
        } else {
            alignas(32) uint8_t bytes[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), packed);
            store_lanes(s, mx + x, my + x, o, bytes, 8, inside, fast);
        }
    }
    remap_row_sse2(s, mx + x, my + x, out + x * 3, n - x);
}

}  // namespace detail

// src and dst must not overlap.
int remap_8u_c3(const uint8_t* src, int srcStep, Size srcSize, const float* xMap, int xMapStep, const float* yMap,
                int yMapStep, uint8_t* dst, int dstStep, Size dstRoi) {
    if (srcSize.width < 1 || srcSize.height < 1 || dstRoi.width < 1 || dstRoi.height < 1) return kStatusSizeError;
    const detail::RemapSource source{src, srcStep, srcSize.width, srcSize.height};
    auto row = detail::remap_row_scalar;
    if (detail::remap_vector_fits(source)) row = cpu::has(cpu::kAVX2) ? detail::remap_row_avx2 : detail::remap_row_sse2;
    for (int r = 0; r < dstRoi.height; ++r) {
        const float* mx =
            reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(xMap) + ptrdiff_t(xMapStep) * r);
        const float* my =
            reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(yMap) + ptrdiff_t(yMapStep) * r);
        row(source, mx, my, dst + ptrdiff_t(dstStep) * r, dstRoi.width);
    }
    return kStatusOk;
}

}  // namespace imaging
