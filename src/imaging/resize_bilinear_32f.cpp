// Bilinear resize of a one-channel float image.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "imaging/imaging.h"

namespace imaging {

// Destination pixel (x, y) reads the source at (x * sw / dw, y * sh / dh):
// source sample (i, j) lands on destination pixel (i * dw / sw, j * dh / sh)
// (for a doubling, (2i, 2j)); positions past the last sample take it.
void resize_bilinear_32f_c1(const float* src, int srcStep, Size srcSize, float* dst, int dstStep, Size dstSize) {
    if (srcSize.width < 1 || srcSize.height < 1 || dstSize.width < 1 || dstSize.height < 1) return;
    const int sw = srcSize.width, sh = srcSize.height, dw = dstSize.width;
    std::vector<int> x0(static_cast<size_t>(dw)), x1(static_cast<size_t>(dw));
    std::vector<float> fx(static_cast<size_t>(dw));
    for (int x = 0; x < dw; ++x) {
        const double p = std::min(double(x) * sw / dw, double(sw - 1));
        const int i = static_cast<int>(p);
        x0[static_cast<size_t>(x)] = i;
        x1[static_cast<size_t>(x)] = std::min(i + 1, sw - 1);
        fx[static_cast<size_t>(x)] = static_cast<float>(p - i);
    }
    std::vector<float> top(static_cast<size_t>(dw)), bottom(static_cast<size_t>(dw));
    auto row = [&](int j) {
        return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(src) + static_cast<ptrdiff_t>(srcStep) * j);
    };
    auto across = [&](const float* in, std::vector<float>& out) {
        for (int x = 0; x < dw; ++x) {
            const float a = in[x0[static_cast<size_t>(x)]], b = in[x1[static_cast<size_t>(x)]];
            out[static_cast<size_t>(x)] = a + fx[static_cast<size_t>(x)] * (b - a);
        }
    };
    int cachedTop = -1, cachedBottom = -1;
    for (int y = 0; y < dstSize.height; ++y) {
        const double p = std::min(double(y) * sh / dstSize.height, double(sh - 1));
        const int j0 = static_cast<int>(p), j1 = std::min(j0 + 1, sh - 1);
        const float fy = static_cast<float>(p - j0);
        if (j0 != cachedTop) {
            if (j0 == cachedBottom) top.swap(bottom), cachedBottom = -1;
            else across(row(j0), top);
            cachedTop = j0;
        }
        if (j1 != cachedBottom) {
            across(row(j1), bottom);
            cachedBottom = j1;
        }
        float* out = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst) + static_cast<ptrdiff_t>(dstStep) * y);
        for (int x = 0; x < dw; ++x) out[x] = top[static_cast<size_t>(x)] + fy * (bottom[static_cast<size_t>(x)] - top[static_cast<size_t>(x)]);
    }
}

}  // namespace imaging
