// Left-right (H) and top-bottom (V) mirroring, copying and in place.
// The in-place forms run on the imaging layer's mirror, whose "horizontal
// axis" reverses the row order (our V) and whose "vertical axis" reverses
// the pixels of each row (our H).
#include <cstdint>
#include <cstring>

#include "imaging/imaging.h"
#include "primitives/cpu_features.h"
#include "zeva.hpp"

namespace {

constexpr int kBadChannels = -2;

// The reversed row written forwards.
template <int P>
ZEVA_INLINE_BODY void reverse_copy_row_body(const unsigned char* __restrict s, unsigned char* __restrict d, int width) {
    const unsigned char* __restrict last = s + int64_t(width - 1) * P;
    for (int x = 0; x < width; ++x)
        for (int k = 0; k < P; ++k) d[int64_t(x) * P + k] = last[k - int64_t(x) * P];
}

template <int P>
ZEVA_TARGET_AVX2 void reverse_copy_row_avx2(const unsigned char* s, unsigned char* d, int width) {
    reverse_copy_row_body<P>(s, d, width);
}

// 3-byte pixels move as 4-byte words: each store spills one byte into the
// next pixel, which the next store overwrites; the first and the last pixel
// (whose words would reach past the rows) move as 3 bytes.
void reverse_copy_row3(const unsigned char* __restrict s, unsigned char* __restrict d, int width) {
    const int64_t last = int64_t(width) - 1;
    std::memcpy(d, s + last * 3, 3);
    for (int64_t x = 1; x < last; ++x) {
        uint32_t v;
        std::memcpy(&v, s + (last - x) * 3, 4);
        std::memcpy(d + x * 3, &v, 4);
    }
    if (last > 0) std::memcpy(d + last * 3, s, 3);
}

template <int P>
void reverse_copy_row(const unsigned char* s, unsigned char* d, int width) {
    if (P == 3) return reverse_copy_row3(s, d, width);
    if (primitives::have_avx2())
        reverse_copy_row_avx2<P>(s, d, width);
    else
        reverse_copy_row_body<P>(s, d, width);
}

// Copying mirror of P-byte pixels; with V alone the rows are copied in
// reverse order as blocks.
template <int P>
void mirror_copy(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int width, int height, bool H,
                 bool V) {
    if (width <= 0 || height <= 0 || (!H && !V)) return;
    for (int y = 0; y < height; ++y) {
        const unsigned char* s = src + int64_t(V ? height - 1 - y : y) * srcStep;
        unsigned char* d = dst + int64_t(y) * dstStep;
        if (H)
            reverse_copy_row<P>(s, d, width);
        else
            std::memcpy(d, s, size_t(width) * P);
    }
}

imaging::Axis layer_axis(bool H, bool V) {
    if (H && V) return imaging::Axis::Both;
    return H ? imaging::Axis::Vertical : imaging::Axis::Horizontal;
}

void mirror_inplace(unsigned char* data, int step, int width, int height, int channels, bool H, bool V) {
    if (width <= 0 || height <= 0 || (!H && !V)) return;
    imaging::mirror_inplace_8u(data, step, {width, height}, channels, layer_axis(H, V));
}

}  // namespace

int MirrorGray(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int width, int height, bool H,
               bool V) {
    mirror_copy<1>(src, srcStep, dst, dstStep, width, height, H, V);
    return 0;
}

int MirrorColor(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int width, int height, bool H,
                bool V) {
    mirror_copy<3>(src, srcStep, dst, dstStep, width, height, H, V);
    return 0;
}

int MirrorAlpha(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int width, int height, bool H,
                bool V) {
    mirror_copy<4>(src, srcStep, dst, dstStep, width, height, H, V);
    return 0;
}

int Mirror(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int width, int height,
           int channels, bool H, bool V) {
    if (H && channels != 1 && channels != 3 && channels != 4) return kBadChannels;
    if (!H && !V) return 0;
    switch (channels) {
        case 1: mirror_copy<1>(src, srcStep, dst, dstStep, width, height, H, V); break;
        case 3: mirror_copy<3>(src, srcStep, dst, dstStep, width, height, H, V); break;
        case 4: mirror_copy<4>(src, srcStep, dst, dstStep, width, height, H, V); break;
        default:  // V alone: whole rows of any pixel size
            if (channels < 1 || width <= 0) break;
            for (int y = 0; y < height; ++y)
                std::memcpy(dst + int64_t(y) * dstStep, src + int64_t(height - 1 - y) * srcStep,
                            size_t(width) * size_t(channels));
            break;
    }
    return 0;
}

int MirrorGray(unsigned char* data, int step, int width, int height, bool H, bool V) {
    mirror_inplace(data, step, width, height, 1, H, V);
    return 0;
}

int MirrorColor(unsigned char* data, int step, int width, int height, bool H, bool V) {
    mirror_inplace(data, step, width, height, 3, H, V);
    return 0;
}

int MirrorAlpha(unsigned char* data, int step, int width, int height, bool H, bool V) {
    mirror_inplace(data, step, width, height, 4, H, V);
    return 0;
}

int Mirror(unsigned char* data, int step, int width, int height, int channels, bool H, bool V) {
    if (H && channels != 1 && channels != 3 && channels != 4) return kBadChannels;
    if (channels < 1) return 0;
    mirror_inplace(data, step, width, height, channels, H, V);
    return 0;
}

int MirrorWithoutAlpha(unsigned char* data, int step, int width, int height, bool H, bool V) {
    if (width <= 0 || height <= 0 || (!H && !V)) return 0;
    auto swap3 = [](unsigned char* a, unsigned char* b) {
        for (int k = 0; k < 3; ++k) {
            const unsigned char t = a[k];
            a[k] = b[k];
            b[k] = t;
        }
    };
    auto row = [&](int y) { return data + int64_t(y) * step; };
    if (!H) {  // top-bottom: colour bytes of paired rows
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width; ++x) swap3(row(y) + 4 * x, row(height - 1 - y) + 4 * x);
        return 0;
    }
    if (V) {
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width; ++x) swap3(row(y) + 4 * x, row(height - 1 - y) + 4 * (width - 1 - x));
        if (height % 2 == 1)
            for (int l = 0, r = width - 1; l < r; ++l, --r) swap3(row(height / 2) + 4 * l, row(height / 2) + 4 * r);
        return 0;
    }
    for (int y = 0; y < height; ++y)
        for (int l = 0, r = width - 1; l < r; ++l, --r) swap3(row(y) + 4 * l, row(y) + 4 * r);
    return 0;
}
