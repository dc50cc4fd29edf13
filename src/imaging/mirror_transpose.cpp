// Mirroring in place and transposition. Only the region is touched.
#include <algorithm>
#include <cstring>

#include "imaging/imaging.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace imaging {
namespace {

// Pairs of rows are swapped from the outside in; the middle row of an odd height stays. The
// 1024-byte buffer handles any row width in chunks: 500 pixels of 3 channels, 1500 bytes, go as
// 1024 then 476.
void swap_rows(uint8_t* data, int step, Size roi, int channels) {
    const size_t bytes = size_t(roi.width) * channels;
    uint8_t tmp[1024];
    for (int top = 0, bottom = roi.height - 1; top < bottom; ++top, --bottom) {
        uint8_t* a = data + int64_t(top) * step;
        uint8_t* b = data + int64_t(bottom) * step;
        for (size_t off = 0; off < bytes; off += sizeof tmp) {
            const size_t n = std::min(sizeof tmp, bytes - off);
            std::memcpy(tmp, a + off, n);
            std::memcpy(a + off, b + off, n);
            std::memcpy(b + off, tmp, n);
        }
    }
}

// Swaps whole pixels, so the channel order inside each pixel is kept.
template <int C>
void reverse_pixels(uint8_t* data, int step, Size roi) {
    for (int j = 0; j < roi.height; ++j) {
        uint8_t* row = data + int64_t(j) * step;
        for (int l = 0, r = roi.width - 1; l < r; ++l, --r)
            for (int c = 0; c < C; ++c) std::swap(row[l * C + c], row[r * C + c]);
    }
}

// Pixels (x, y) of the block [x0, x1) x [y0, y1) to (y, x).
template <int C>
void transpose_block(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, int x0, int x1, int y0, int y1) {
    // Source column x becomes destination row x, and source row y becomes destination byte y * C.
    for (int x = x0; x < x1; ++x) {
        uint8_t* d = dst + int64_t(x) * dstStep;
        for (int y = y0; y < y1; ++y) {
            const uint8_t* s = src + int64_t(y) * srcStep + int64_t(x) * C;
            for (int c = 0; c < C; ++c) d[y * C + c] = s[c];
        }
    }
}

#if defined(__SSE2__)
// One 8 x 8 tile of bytes: rows s .. s + 7 * srcStep to columns of d.
inline void transpose_tile8(const uint8_t* s, int srcStep, uint8_t* d, int dstStep) {
    auto row = [&](int i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + int64_t(i) * srcStep)); };
    // The byte, 16-bit and 32-bit unpacks gather 2, 4, then 8 source rows, so cols[i] holds source
    // column 2i in its low 8 bytes and column 2i + 1 in its high 8 bytes.
    const __m128i a0 = _mm_unpacklo_epi8(row(0), row(1)), a1 = _mm_unpacklo_epi8(row(2), row(3));
    const __m128i a2 = _mm_unpacklo_epi8(row(4), row(5)), a3 = _mm_unpacklo_epi8(row(6), row(7));
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i cols[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                             _mm_unpackhi_epi32(b1, b3)};  // two output rows each
    for (int i = 0; i < 4; ++i) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + int64_t(2 * i) * dstStep), cols[i]);
        // Moves the high half down so storel can write the odd column.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + int64_t(2 * i + 1) * dstStep), _mm_unpackhi_epi64(cols[i], cols[i]));
    }
}
#endif

template <int C>
void transpose_pixels(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep) {
    // Blocks keep both the read rows and the written rows in cache.
    constexpr int kBlock = 32;
    for (int y0 = 0; y0 < srcRoi.height; y0 += kBlock)
        for (int x0 = 0; x0 < srcRoi.width; x0 += kBlock) {
            const int y1 = std::min(srcRoi.height, y0 + kBlock), x1 = std::min(srcRoi.width, x0 + kBlock);
#if defined(__SSE2__)
            // Only 1-channel images use the tiles. yT and xT round the block down to whole tiles:
            // a 20-row block gives 16 tiled rows. The two calls below cover the remaining columns
            // over all rows, then the tiled columns over the leftover rows, without overlap.
            if (C == 1) {  // whole 8 x 8 tiles by register shuffles, the rest pixel by pixel
                const int yT = y0 + (y1 - y0) / 8 * 8, xT = x0 + (x1 - x0) / 8 * 8;
                for (int y = y0; y < yT; y += 8)
                    for (int x = x0; x < xT; x += 8)
                        transpose_tile8(src + int64_t(y) * srcStep + x, srcStep, dst + int64_t(x) * dstStep + y, dstStep);
                transpose_block<C>(src, srcStep, dst, dstStep, xT, x1, y0, y1);
                transpose_block<C>(src, srcStep, dst, dstStep, x0, xT, yT, y1);
                continue;
            }
#endif
            transpose_block<C>(src, srcStep, dst, dstStep, x0, x1, y0, y1);
        }
}

}  // namespace

// Row reversal works for any channel count, but pixel reversal only for 1, 3 or 4 channels; other
// counts silently leave the pixel order. Both does rows first, then pixels.
void mirror_inplace_8u(uint8_t* data, int step, Size roi, int channels, Axis axis) {
    if (!data || roi.width < 1 || roi.height < 1) return;
    if (axis == Axis::Horizontal || axis == Axis::Both) swap_rows(data, step, roi, channels);
    if (axis == Axis::Vertical || axis == Axis::Both) {
        switch (channels) {
            case 1: reverse_pixels<1>(data, step, roi); break;
            case 3: reverse_pixels<3>(data, step, roi); break;
            case 4: reverse_pixels<4>(data, step, roi); break;
            default: break;
        }
    }
}

// dst needs srcRoi.width rows of srcRoi.height * channels bytes; channel counts other than 1, 3 or
// 4 write nothing.
void transpose_8u(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep, int channels) {
    if (!src || !dst || srcRoi.width < 1 || srcRoi.height < 1) return;
    switch (channels) {
        case 1: transpose_pixels<1>(src, srcStep, srcRoi, dst, dstStep); break;
        case 3: transpose_pixels<3>(src, srcStep, srcRoi, dst, dstStep); break;
        case 4: transpose_pixels<4>(src, srcStep, srcRoi, dst, dstStep); break;
        default: break;
    }
}

}  // namespace imaging
