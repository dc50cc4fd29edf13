// Channel swaps, saturating additions, grey and float conversions, copies,
// channel splitting and joining, histogram, absolute values, transposition.
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "imaging/imaging.h"
#include "primitives/cpu_features.h"
#include "zeva.hpp"

namespace {

// Returned only by the swaps, for channel counts other than 3 or 4.
constexpr int kBadChannels = -3;

// Steps here count bytes. The 64-bit product keeps y * step from overflowing int on large images.
inline const unsigned char* row_at(const unsigned char* p, int step, int y) { return p + int64_t(y) * step; }
inline unsigned char* row_at(unsigned char* p, int step, int y) { return p + int64_t(y) * step; }
// Unlike row_at, step counts elements of T, because it is added to a T pointer.
template <class T>
inline T* elem_row(T* p, int step, int y) {
    return p + int64_t(y) * step;
}

template <int C>
void swap13_inplace(unsigned char* data, int step, int w, int h) {
    for (int y = 0; y < h; ++y) {
        unsigned char* r = row_at(data, step, y);
        for (int x = 0; x < w; ++x) {
            const unsigned char t = r[x * C];
            r[x * C] = r[x * C + 2];
            r[x * C + 2] = t;
        }
    }
}

// __restrict makes overlapping src and dst undefined behaviour; use SwapChannels13I to swap in
// place. The fourth byte is copied unchanged.
template <int C>
void swap13_copy(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h) {
    for (int y = 0; y < h; ++y) {
        const unsigned char* __restrict s = row_at(src, srcStep, y);
        unsigned char* __restrict d = row_at(dst, dstStep, y);
        for (int x = 0; x < w; ++x) {
            d[x * C] = s[x * C + 2];
            d[x * C + 1] = s[x * C + 1];
            d[x * C + 2] = s[x * C];
            if (C == 4) d[x * C + 3] = s[x * C + 3];
        }
    }
}

// Weighted grey sum in 20-bit fixed point; the low 8 bits of the unsigned
// 32-bit sum shifted by 20 are stored (the given-weights form wraps). AVX2
// has the 32-bit lane products that SSE2 lacks.

template <int S>
ZEVA_INLINE_BODY void grey_row_body(const unsigned char* __restrict s, unsigned char* __restrict d, int w, uint32_t w0,
                                    uint32_t w1, uint32_t w2) {
    // The shift keeps bits 20 and up, and the uint8_t cast keeps only the low 8 of them.
    for (int x = 0; x < w; ++x) d[x] = uint8_t((w0 * s[x * S] + w1 * s[x * S + 1] + w2 * s[x * S + 2]) >> 20);
}

template <int S>
ZEVA_TARGET_AVX2 void grey_row_avx2(const unsigned char* s, unsigned char* d, int w, uint32_t w0, uint32_t w1,
                                    uint32_t w2) {
    grey_row_body<S>(s, d, w, w0, w1, w2);
}

// The feature check runs once per row, so results do not depend on which form runs.
template <int S>
void grey_row(const unsigned char* s, unsigned char* d, int w, uint32_t w0, uint32_t w1, uint32_t w2) {
    if (primitives::have_avx2())
        grey_row_avx2<S>(s, d, w, w0, w1, w2);
    else
        grey_row_body<S>(s, d, w, w0, w1, w2);
}

// Strides 3 and 4 get fixed-stride loops. Any other stride uses a scalar loop that reads the
// pixel's first three bytes.
void grey_any(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h, int stride,
              uint32_t w0, uint32_t w1, uint32_t w2) {
    for (int y = 0; y < h; ++y) {
        const unsigned char* s = row_at(src, srcStep, y);
        unsigned char* d = row_at(dst, dstStep, y);
        if (stride == 3) {
            grey_row<3>(s, d, w, w0, w1, w2);
        } else if (stride == 4) {
            grey_row<4>(s, d, w, w0, w1, w2);
        } else {
            for (int x = 0; x < w; ++x, s += stride) d[x] = uint8_t((w0 * s[0] + w1 * s[1] + w2 * s[2]) >> 20);
        }
    }
}

// float weight -> 20-bit fixed point, truncated toward zero; out-of-range
// weights saturate instead of overflowing the conversion.
uint32_t fixed_weight(float f) {
    // Example: 0.5 becomes 524288. -0.25 becomes -262144, stored as 4294705152, which wraps back
    // correctly in the unsigned sum.
    const double v = double(f) * 1048576.0;
    // NaN is the only value not equal to itself, and it gives a zero weight.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return uint32_t(INT32_MAX);
    if (v <= -2147483648.0) return uint32_t(INT32_MIN);
    return uint32_t(int32_t(v));  // two's complement: unsigned arithmetic wraps like the 32-bit signed sum
}

template <class T>
void copy_rows(const T* src, int srcStep, T* dst, int dstStep, int w, int h, int c) {
    if (w <= 0 || h <= 0 || c <= 0) return;
    // A single memcpy per row. Steps count elements of T, not bytes.
    const size_t bytes = size_t(w) * size_t(c) * sizeof(T);
    for (int y = 0; y < h; ++y) std::memcpy(elem_row(dst, dstStep, y), elem_row(src, srcStep, y), bytes);
}

// All channels of a row in one pass, the count known to the compiler.
template <class T, int C>
ZEVA_INLINE_BODY void separate_row_body(const T* __restrict s, T* __restrict d0, T* __restrict d1, T* __restrict d2,
                                        T* __restrict d3, int w) {
    // The C == 3 form never touches d3, which is why separate passes it as null.
    for (int x = 0; x < w; ++x) {
        d0[x] = s[x * C];
        d1[x] = s[x * C + 1];
        d2[x] = s[x * C + 2];
        if constexpr (C == 4) d3[x] = s[x * C + 3];
    }
}

template <class T, int C>
ZEVA_INLINE_BODY void collect_row_body(const T* __restrict s0, const T* __restrict s1, const T* __restrict s2,
                                       const T* __restrict s3, T* __restrict d, int w) {
    for (int x = 0; x < w; ++x) {
        d[x * C] = s0[x];
        d[x * C + 1] = s1[x];
        d[x * C + 2] = s2[x];
        if constexpr (C == 4) d[x * C + 3] = s3[x];
    }
}

template <class T, int C>
ZEVA_TARGET_AVX2 void separate_row_avx2(const T* s, T* d0, T* d1, T* d2, T* d3, int w) {
    separate_row_body<T, C>(s, d0, d1, d2, d3, w);
}

template <class T, int C>
void separate_row(const T* s, T* d0, T* d1, T* d2, T* d3, int w) {
    if (primitives::have_avx2())
        separate_row_avx2<T, C>(s, d0, d1, d2, d3, w);
    else
        separate_row_body<T, C>(s, d0, d1, d2, d3, w);
}

template <class T, int C>
ZEVA_TARGET_AVX2 void collect_row_avx2(const T* s0, const T* s1, const T* s2, const T* s3, T* d, int w) {
    collect_row_body<T, C>(s0, s1, s2, s3, d, w);
}

template <class T, int C>
void collect_row(const T* s0, const T* s1, const T* s2, const T* s3, T* d, int w) {
    if (primitives::have_avx2())
        collect_row_avx2<T, C>(s0, s1, s2, s3, d, w);
    else
        collect_row_body<T, C>(s0, s1, s2, s3, d, w);
}

// Plane pointers share one step in elements. Three and four channels go through the fixed-count
// row functions, and any other count goes through one loop per plane, striding the source row by
// c.
template <class T>
void separate(const T* src, int srcStep, T* const* chans, int chanStep, int w, int h, int c) {
    if (w <= 0 || h <= 0 || c <= 0) return;
    for (int y = 0; y < h; ++y) {
        if (c == 3 || c == 4) {
            const int64_t off = int64_t(y) * chanStep;
            T* d3 = c == 4 ? chans[3] + off : nullptr;
            if (c == 3)
                separate_row<T, 3>(elem_row(src, srcStep, y), chans[0] + off, chans[1] + off, chans[2] + off, d3, w);
            else
                separate_row<T, 4>(elem_row(src, srcStep, y), chans[0] + off, chans[1] + off, chans[2] + off, d3, w);
            continue;
        }
        const T* s = elem_row(src, srcStep, y);
        for (int k = 0; k < c; ++k) {
            T* __restrict d = elem_row(chans[k], chanStep, y);
            for (int x = 0; x < w; ++x) d[x] = s[x * c + k];
        }
    }
}

// The mirror of separate: plane rows are interleaved into dst, with the same split between fixed
// and general channel counts.
template <class T>
void collect(const T* const* chans, int chanStep, T* dst, int dstStep, int w, int h, int c) {
    if (w <= 0 || h <= 0 || c <= 0) return;
    for (int y = 0; y < h; ++y) {
        if (c == 3 || c == 4) {
            const int64_t off = int64_t(y) * chanStep;
            const T* s3 = c == 4 ? chans[3] + off : nullptr;
            if (c == 3)
                collect_row<T, 3>(chans[0] + off, chans[1] + off, chans[2] + off, s3, elem_row(dst, dstStep, y), w);
            else
                collect_row<T, 4>(chans[0] + off, chans[1] + off, chans[2] + off, s3, elem_row(dst, dstStep, y), w);
            continue;
        }
        T* d = elem_row(dst, dstStep, y);
        for (int k = 0; k < c; ++k) {
            const T* __restrict s = elem_row(chans[k], chanStep, y);
            for (int x = 0; x < w; ++x) d[x * c + k] = s[x];
        }
    }
}

}  // namespace

// Three channels go through the imaging library's in-place swap, and four through the local
// template. Only bytes 0 and 2 of each pixel change.
int ZEVA_SwapRedAndBlueChannels(unsigned char* data, int step, int w, int h, int c) {
    if (c != 3 && c != 4) return kBadChannels;
    if (w <= 0 || h <= 0) return 0;
    if (c == 3)
        imaging::swap_rb_c3_inplace(data, step, {w, h});
    else
        swap13_inplace<4>(data, step, w, h);
    return 0;
}

// Same checks and result as ZEVA_SwapRedAndBlueChannels, which it calls.
int SwapChannels13I(unsigned char* data, int step, int w, int h, int c) {
    return ZEVA_SwapRedAndBlueChannels(data, step, w, h, c);
}

int SwapChannels13(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h, int c) {
    if (c != 3 && c != 4) return kBadChannels;
    if (w <= 0 || h <= 0) return 0;
    if (c == 3)
        swap13_copy<3>(src, srcStep, dst, dstStep, w, h);
    else
        swap13_copy<4>(src, srcStep, dst, dstStep, w, h);
    return 0;
}

namespace {

// Returns how many bytes it handled, always a multiple of 32, so the caller continues from there.
ZEVA_TARGET_AVX2 int64_t add_sat_avx2(const unsigned char* s, unsigned char* d, int64_t n) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_adds_epu8(a, b));
    }
    return i;
}

// Saturating byte additions: AVX2 where the processor has it, SSE2 (part of
// every x86-64 processor) and a scalar tail otherwise.
void add_sat_row(const unsigned char* s, unsigned char* d, int64_t n) {
    // Example: n = 70 takes 64 bytes by AVX2, none by SSE2 (64 + 16 > 70) and 6 scalar. Without
    // AVX2, SSE2 takes 64 and the scalar loop 6.
    int64_t i = primitives::have_avx2() ? add_sat_avx2(s, d, n) : 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_adds_epu8(a, b));
    }
    for (; i < n; ++i) {
        const unsigned v = unsigned(s[i]) + d[i];
        d[i] = uint8_t(v > 255 ? 255 : v);
    }
}

}  // namespace

int Add(const unsigned char* src, int srcStep, unsigned char* srcDst, int srcDstStep, int w, int h, int c) {
    if (w <= 0 || h <= 0 || c <= 0) return 0;
    // Saturation is per byte, so the channel count only sets the row length in bytes.
    const int64_t n = int64_t(w) * c;
    for (int y = 0; y < h; ++y) add_sat_row(row_at(src, srcStep, y), row_at(srcDst, srcDstStep, y), n);
    return 0;
}

// Unlike Copy for floats, both steps here count bytes: they are added to byte pointers.
int AddFloat(const float* src, int srcStep, float* srcDst, int srcDstStep, int w, int h) {
    if (w <= 0 || h <= 0) return 0;
    for (int y = 0; y < h; ++y) {
        const float* __restrict s =
            reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(src) + int64_t(y) * srcStep);
        float* __restrict d = reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(srcDst) + int64_t(y) * srcDstStep);
        for (int x = 0; x < w; ++x) d[x] += s[x];
    }
    return 0;
}

int ColorToGray(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h,
                int pixelStride) {
    if (w <= 0 || h <= 0) return 0;
    // These weights sum to 1048575, one below 2^20, so a pixel's sum stays under 2^28 and cannot
    // wrap.
    grey_any(src, srcStep, dst, dstStep, w, h, pixelStride, 313524u, 615514u, 119537u);
    return 0;
}

int ColorToGray(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h, int pixelStride,
                const float* weights) {
    if (w <= 0 || h <= 0) return 0;
    // Each weight is converted once for the whole image; weights must point to three floats.
    grey_any(src, srcStep, dst, dstStep, w, h, pixelStride, fixed_weight(weights[0]), fixed_weight(weights[1]),
             fixed_weight(weights[2]));
    return 0;
}

int ConvertUCharToFloat(const unsigned char* src, int srcStep, float* dst, int dstStep, int w, int h, int c) {
    if (w <= 0 || h <= 0 || c <= 0) return 0;
    // dstStep counts floats and is scaled to bytes for the call; srcStep is passed as given.
    imaging::convert_8u_32f(src, srcStep, dst, dstStep * int(sizeof(float)), {w, h}, c);
    return 0;
}

int Copy(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h, int c) {
    copy_rows(src, srcStep, dst, dstStep, w, h, c);
    return 0;
}

int Copy(const float* src, int srcStep, float* dst, int dstStep, int w, int h, int c) {
    copy_rows(src, srcStep, dst, dstStep, w, h, c);
    return 0;
}

int CopyWithoutAlpha(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h,
                     int srcHasAlpha, int dstHasAlpha) {
    if (w <= 0 || h <= 0) return 0;
    // Any nonzero flag means a 4-byte pixel. When both are 3 bytes, each row is copied whole.
    const int sp = srcHasAlpha ? 4 : 3, dp = dstHasAlpha ? 4 : 3;
    if (sp == 3 && dp == 3) {
        copy_rows(src, srcStep, dst, dstStep, w, h, 3);
        return 0;
    }
    for (int y = 0; y < h; ++y) {
        const unsigned char* __restrict s = row_at(src, srcStep, y);
        unsigned char* __restrict d = row_at(dst, dstStep, y);
        for (int x = 0; x < w; ++x) {
            // Only the first three bytes are written, so a destination alpha byte keeps its
            // previous value.
            d[x * dp] = s[x * sp];
            d[x * dp + 1] = s[x * sp + 1];
            d[x * dp + 2] = s[x * sp + 2];
        }
    }
    return 0;
}

// Each source byte goes to every dstPixelStride-th destination byte. The caller picks the channel
// by offsetting dst.
int CopyChannel(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h,
                int dstPixelStride) {
    if (w <= 0 || h <= 0) return 0;
    for (int y = 0; y < h; ++y) {
        const unsigned char* __restrict s = row_at(src, srcStep, y);
        unsigned char* __restrict d = row_at(dst, dstStep, y);
        for (int x = 0; x < w; ++x) d[int64_t(x) * dstPixelStride] = s[x];
    }
    return 0;
}

// Writes value into one byte of each pixel, leaving the others; dst's offset selects which byte.
int SetChannel(unsigned char value, unsigned char* dst, int dstStep, int w, int h, int pixelStride) {
    if (w <= 0 || h <= 0) return 0;
    for (int y = 0; y < h; ++y) {
        unsigned char* d = row_at(dst, dstStep, y);
        for (int x = 0; x < w; ++x) d[int64_t(x) * pixelStride] = value;
    }
    return 0;
}

int Separate(const unsigned char* src, int srcStep, unsigned char* const* chans, int chanStep, int w, int h, int c) {
    separate(src, srcStep, chans, chanStep, w, h, c);
    return 0;
}

int Separate(const float* src, int srcStep, float* const* chans, int chanStep, int w, int h, int c) {
    separate(src, srcStep, chans, chanStep, w, h, c);
    return 0;
}

int Collect(const unsigned char* const* chans, int chanStep, unsigned char* dst, int dstStep, int w, int h, int c) {
    collect(chans, chanStep, dst, dstStep, w, h, c);
    return 0;
}

int Collect(const float* const* chans, int chanStep, float* dst, int dstStep, int w, int h, int c) {
    collect(chans, chanStep, dst, dstStep, w, h, c);
    return 0;
}

int Histogram(const unsigned char* src, int srcStep, int* hist, int w, int h) {
    // Four interleaved counter sets keep runs of equal bytes from stalling
    // on one counter.
    uint32_t part[4][256] = {};
    // With zero width no row is read, but hist still receives 256 zeros.
    for (int y = 0; w > 0 && y < h; ++y) {
        const unsigned char* s = row_at(src, srcStep, y);
        int x = 0;
        for (; x + 4 <= w; x += 4) {
            ++part[0][s[x]];
            ++part[1][s[x + 1]];
            ++part[2][s[x + 2]];
            ++part[3][s[x + 3]];
        }
        // The leftover bytes of a row, fewer than four, all count in the first set.
        for (; x < w; ++x) ++part[0][s[x]];
    }
    // The four partial counts are summed, and the total is cast to int.
    for (int v = 0; v < 256; ++v) hist[v] = int(part[0][v] + part[1][v] + part[2][v] + part[3][v]);
    return 0;
}

// Clearing the sign bit makes every value, -0 and NaN included, non-negative without a branch. A
// count of zero or less changes nothing.
int AbsVect(float* data, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &data[i], 4);
        bits &= 0x7fffffffu;
        std::memcpy(&data[i], &bits, 4);
    }
    return 0;
}

// Channel counts other than 1, 3 or 4 return 0 without writing dst.
int Transpose(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int srcWidth, int srcHeight,
              int c) {
    if (c != 1 && c != 3 && c != 4) return 0;
    imaging::transpose_8u(src, srcStep, {srcWidth, srcHeight}, dst, dstStep, c);
    return 0;
}
