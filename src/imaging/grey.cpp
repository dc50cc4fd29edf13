// RGB/RGBA to grey. The fixed-point form feeds the networks, so every code
// path produces exactly (1225 R + 2404 G + 467 B) >> 12.
#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set only on x86 targets, and it alone decides whether the SSSE3 row kernel is compiled;
// elsewhere the fallbacks further down are used.
#define ZEVA_GREY_X86 1
#endif

#include "imaging/cpu_features.h"
#include "imaging/grey_kernels.h"
#include "imaging/imaging.h"

namespace imaging {
namespace detail {

// The reference the SIMD path must match byte for byte. It reads only the first three bytes of
// each pixel, so with 4 channels the alpha byte is skipped. The 64-bit product keeps the byte
// offset from overflowing int on very long rows.
void grey_fixed_row_scalar(const uint8_t* src, int channels, uint8_t* dst, int n) {
    for (int x = 0; x < n; ++x) {
        const uint8_t* p = src + int64_t(x) * channels;
        dst[x] = grey_fixed(p[0], p[1], p[2]);
    }
}

#ifdef ZEVA_GREY_X86
bool grey_fixed_row_ssse3_available() { return cpu::has(cpu::kSSSE3); }

namespace {

// Four pixels whose R, G, B bytes sit where the masks pick them.
__attribute__((target("ssse3"))) inline __m128i grey4(__m128i px, __m128i rgMask, __m128i bMask) {
    // 1225 sits in the low 16 bits and 2404 in the high 16 bits, so _mm_madd_epi16 over an (R, G)
    // pair of 16-bit lanes gives 1225 R + 2404 G in one 32-bit lane.
    const __m128i wRG = _mm_set1_epi32((2404 << 16) | 1225);
    // The high half is 0, matching the zero lane after each B, so the multiply-add gives exactly
    // 467 B.
    const __m128i wB = _mm_set1_epi32(467);
    const __m128i rg = _mm_shuffle_epi8(px, rgMask);  // R0 G0 R1 G1 ... as 16-bit
    const __m128i b = _mm_shuffle_epi8(px, bMask);    // B0 0 B1 0 ... as 16-bit pairs
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(rg, wRG), _mm_madd_epi16(b, wB));
    // The weights add up to 4096, so the largest sum is 255 * 4096 and the shift yields at most
    // 255, the same value the scalar form gives.
    return _mm_srli_epi32(sum, 12);
}

}  // namespace

__attribute__((target("ssse3"))) void grey_fixed_row_ssse3(const uint8_t* src, int channels, uint8_t* dst, int n) {
    // A pshufb mask byte with its top bit set writes 0, so these zero-extend the picked bytes to
    // 16 bits.
    const char z = char(0x80);
    int x = 0;
    if (channels == 3) {
        // For 3 channels, pixel i starts at byte 3i: the first mask takes bytes 0,1 3,4 6,7 9,10
        // (R, G of four pixels) and the second takes bytes 2, 5, 8, 11 (B) into the low byte of
        // each 32-bit lane.
        const __m128i rgMask = _mm_setr_epi8(0, z, 1, z, 3, z, 4, z, 6, z, 7, z, 9, z, 10, z);
        const __m128i bMask = _mm_setr_epi8(2, z, z, z, 5, z, z, z, 8, z, z, z, 11, z, z, z);
        // Sixteen pixels take exactly 48 bytes, so the three loads never read past the last pixel
        // of the block.
        for (; x + 16 <= n; x += 16) {
            const uint8_t* p = src + int64_t(x) * 3;
            const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
            const __m128i g0 = grey4(v0, rgMask, bMask);
            // alignr by 12 starts at byte 12 (pixel 4), alignr by 8 at byte 24 (pixel 8), and the
            // 4-byte shift of v2 at byte 36 (pixel 12), so every grey4 call sees its four pixels
            // at offset 0.
            const __m128i g1 = grey4(_mm_alignr_epi8(v1, v0, 12), rgMask, bMask);
            const __m128i g2 = grey4(_mm_alignr_epi8(v2, v1, 8), rgMask, bMask);
            const __m128i g3 = grey4(_mm_srli_si128(v2, 4), rgMask, bMask);
            // Values are at most 255, so both saturating packs are exact, and g0..g3 land in pixel
            // order 0..15.
            const __m128i out = _mm_packus_epi16(_mm_packs_epi32(g0, g1), _mm_packs_epi32(g2, g3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), out);
        }
    } else {
        // With 4 channels each 16-byte load holds exactly four pixels; the masks skip the alpha
        // bytes 3, 7, 11 and 15.
        const __m128i rgMask = _mm_setr_epi8(0, z, 1, z, 4, z, 5, z, 8, z, 9, z, 12, z, 13, z);
        const __m128i bMask = _mm_setr_epi8(2, z, z, z, 6, z, z, z, 10, z, z, z, 14, z, z, z);
        for (; x + 16 <= n; x += 16) {
            const uint8_t* p = src + int64_t(x) * 4;
            const __m128i g0 = grey4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), rgMask, bMask);
            const __m128i g1 = grey4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), rgMask, bMask);
            const __m128i g2 = grey4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), rgMask, bMask);
            const __m128i g3 = grey4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), rgMask, bMask);
            const __m128i out = _mm_packus_epi16(_mm_packs_epi32(g0, g1), _mm_packs_epi32(g2, g3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), out);
        }
    }
    // Finishes the last fewer-than-16 pixels, or the whole row when n is below 16.
    grey_fixed_row_scalar(src + int64_t(x) * channels, channels, dst + x, n - x);
}
#else
bool grey_fixed_row_ssse3_available() { return false; }
// Keeps the SSSE3 entry linkable on other targets; it only forwards to the scalar kernel.
void grey_fixed_row_ssse3(const uint8_t* src, int channels, uint8_t* dst, int n) {
    grey_fixed_row_scalar(src, channels, dst, n);
}
#endif

}  // namespace detail

// Bad arguments return silently without writing; a height of zero or less writes nothing through
// the loop.
void rgb_to_grey_fixed(const uint8_t* src, int srcStep, int srcChannels, uint8_t* dst, int dstStep, Size roi) {
    if (!src || !dst || (srcChannels != 3 && srcChannels != 4) || roi.width < 1) return;
    // The feature query is made once per call, not once per row.
    const bool simd = detail::grey_fixed_row_ssse3_available();
    for (int j = 0; j < roi.height; ++j) {
        const uint8_t* s = src + int64_t(j) * srcStep;
        uint8_t* d = dst + int64_t(j) * dstStep;
        if (simd)
            detail::grey_fixed_row_ssse3(s, srcChannels, d, roi.width);
        else
            detail::grey_fixed_row_scalar(s, srcChannels, d, roi.width);
    }
}

// Unlike grey_fixed, which truncates, this rounds half up; for R = 2, G = B = 0 the fixed form
// gives 2450 >> 12 = 0 while this gives 0.598 + 0.5, truncated to 1.
void rgb_to_grey_float(const uint8_t* src, int srcStep, int srcChannels, uint8_t* dst, int dstStep, Size roi) {
    if (!src || !dst || (srcChannels != 3 && srcChannels != 4)) return;
    for (int j = 0; j < roi.height; ++j) {
        const uint8_t* s = src + int64_t(j) * srcStep;
        uint8_t* d = dst + int64_t(j) * dstStep;
        for (int x = 0; x < roi.width; ++x) {
            const uint8_t* p = s + int64_t(x) * srcChannels;
            const float v = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
            d[x] = static_cast<uint8_t>(std::min(255.0f, v + 0.5f));
        }
    }
}

}  // namespace imaging
