// Mirroring in place and transposition. Only the region is touched.
#include <algorithm>
#include <cstring>

#include "imaging/imaging.h"

namespace imaging {
namespace {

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

template <int C>
void reverse_pixels(uint8_t* data, int step, Size roi) {
    for (int j = 0; j < roi.height; ++j) {
        uint8_t* row = data + int64_t(j) * step;
        for (int l = 0, r = roi.width - 1; l < r; ++l, --r)
            for (int c = 0; c < C; ++c) std::swap(row[l * C + c], row[r * C + c]);
    }
}

template <int C>
void transpose_pixels(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep) {
    // Blocks keep both the read rows and the written rows in cache.
    constexpr int kBlock = 32;
    for (int y0 = 0; y0 < srcRoi.height; y0 += kBlock)
        for (int x0 = 0; x0 < srcRoi.width; x0 += kBlock) {
            const int y1 = std::min(srcRoi.height, y0 + kBlock), x1 = std::min(srcRoi.width, x0 + kBlock);
            for (int x = x0; x < x1; ++x) {
                uint8_t* d = dst + int64_t(x) * dstStep;
                for (int y = y0; y < y1; ++y) {
                    const uint8_t* s = src + int64_t(y) * srcStep + int64_t(x) * C;
                    for (int c = 0; c < C; ++c) d[y * C + c] = s[c];
                }
            }
        }
}

}  // namespace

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
