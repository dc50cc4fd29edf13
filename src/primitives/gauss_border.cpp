// Gaussian filters of one-channel float images with a constant value
// outside the image: one d x d kernel, or a horizontal and a vertical pass.
// Sums run over the kernel in its own order, so results do not depend on
// how a row is split.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "primitives/cpu_features.h"
#include "zeva.hpp"

namespace {

// True when the filter reduces to a copy or to nothing; does the copy.
bool trivial(const float* src, int srcStep, float* dst, int dstStep, int width, int height, int d, float sigma) {
    if (d <= 0 || width <= 0 || height <= 0) return true;
    if (d == 1 || !(sigma > 0)) {
        for (int y = 0; y < height; ++y)
            std::memmove(dst + int64_t(y) * dstStep, src + int64_t(y) * srcStep, sizeof(float) * size_t(width));
        return true;
    }
    return false;
}

// acc[x] += w * (source at column x + off of row s, or border outside).
ZEVA_INLINE_BODY void add_shifted(float* acc, const float* s, int width, int off, float w, float border) {
    const int lo = off < 0 ? -off : 0, hi = width - off < width ? width - off : width;  // columns reading inside
    if (border != 0.0f) {
        const float wb = w * border;
        for (int x = 0; x < lo && x < width; ++x) acc[x] += wb;
        for (int x = hi > 0 ? hi : 0; x < width; ++x) acc[x] += wb;
    }
    for (int x = lo; x < hi; ++x) acc[x] += w * s[x + off];
}

// A private copy of the source when the filter runs in place.
const float* source_for(const float* src, int& srcStep, const float* dst, int width, int height,
                        std::vector<float>& copy) {
    if (src != dst) return src;
    copy.resize(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        std::memcpy(copy.data() + int64_t(y) * width, src + int64_t(y) * srcStep, sizeof(float) * size_t(width));
    srcStep = width;
    return copy.data();
}

}  // namespace

static ZEVA_INLINE_BODY int gauss_2d(const float* src, int srcStep, float* dst, int dstStep, int width, int height,
                              int kernelSize, float sigma, float borderValue) {
    const int d = kernelSize;
    if (trivial(src, srcStep, dst, dstStep, width, height, d, sigma)) return 0;
    std::vector<float> copy;
    src = source_for(src, srcStep, dst, width, height, copy);
    const int h = d / 2;
    std::vector<float> kernel(size_t(d) * size_t(d));
    float S = 0;
    for (int k = 0; k < d * d; ++k) {
        const int r = k / d, q = k % d;
        kernel[size_t(k)] = std::exp(float((h - r) * (h - r) + (h - q) * (h - q)) / (-2.0f * sigma * sigma));
        S += kernel[size_t(k)];
    }
    std::vector<float> acc(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int r = 0; r < d; ++r) {
            const int sy = y - h + r;
            const bool inside = sy >= 0 && sy < height;
            for (int q = 0; q < d; ++q) {
                const float w = kernel[size_t(r * d + q)];
                if (!inside) {
                    if (borderValue != 0.0f)
                        for (int x = 0; x < width; ++x) acc[size_t(x)] += w * borderValue;
                    continue;
                }
                add_shifted(acc.data(), src + int64_t(sy) * srcStep, width, q - h, w, borderValue);
            }
        }
        float* o = dst + int64_t(y) * dstStep;
        for (int x = 0; x < width; ++x) o[x] = acc[size_t(x)] / S;
    }
    return 0;
}

static ZEVA_INLINE_BODY int gauss_separable(const float* src, int srcStep, float* dst, int dstStep, int width, int height,
                                     int kernelSize, float sigma, float borderValue) {
    const int d = kernelSize;
    if (trivial(src, srcStep, dst, dstStep, width, height, d, sigma)) return 0;
    std::vector<float> copy;
    src = source_for(src, srcStep, dst, width, height, copy);
    const int h = d / 2;
    std::vector<float> w(static_cast<size_t>(d));
    for (int i = 0; i < d; ++i) w[size_t(i)] = std::exp(float((h - i) * (h - i)) / (-2.0f * sigma * sigma));
    float S = 0;
    for (int k = 0; k < d * d; ++k) {
        const int r = k / d, q = k % d;
        S += std::exp(float((h - r) * (h - r) + (h - q) * (h - q)) / (-2.0f * sigma * sigma));
    }
    // The intermediate image stays with the thread between calls.
    thread_local std::vector<float> T;
    T.assign(size_t(width) * size_t(height), 0.0f);
    for (int y = 0; y < height; ++y) {
        float* t = T.data() + int64_t(y) * width;
        for (int i = 0; i < d; ++i) add_shifted(t, src + int64_t(y) * srcStep, width, i - h, w[size_t(i)], borderValue);
    }
    std::vector<float> acc(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int i = 0; i < d; ++i) {
            const int sy = y - h + i;
            const float wi = w[size_t(i)];
            if (sy < 0 || sy >= height) {
                if (borderValue != 0.0f)
                    for (int x = 0; x < width; ++x) acc[size_t(x)] += wi * borderValue;
                continue;
            }
            const float* t = T.data() + int64_t(sy) * width;
            for (int x = 0; x < width; ++x) acc[size_t(x)] += wi * t[x];
        }
        float* o = dst + int64_t(y) * dstStep;
        for (int x = 0; x < width; ++x) o[x] = acc[size_t(x)] / S;
    }
    return 0;
}

// The filters in their AVX2 form where the processor has it; the sums run
// in the same order, so the results are the same.
static ZEVA_TARGET_AVX2 int gauss_2d_avx2(const float* src, int srcStep, float* dst, int dstStep, int width, int height,
                                   int kernelSize, float sigma, float borderValue) {
    return gauss_2d(src, srcStep, dst, dstStep, width, height, kernelSize, sigma, borderValue);
}

static ZEVA_TARGET_AVX2 int gauss_separable_avx2(const float* src, int srcStep, float* dst, int dstStep, int width,
                                          int height, int kernelSize, float sigma, float borderValue) {
    return gauss_separable(src, srcStep, dst, dstStep, width, height, kernelSize, sigma, borderValue);
}

int FilterGaussBorder(const float* src, int srcStep, float* dst, int dstStep, int width, int height, int kernelSize,
                      float sigma, float borderValue, unsigned char* /*buffer*/) {
    if (primitives::have_avx2())
        return gauss_2d_avx2(src, srcStep, dst, dstStep, width, height, kernelSize, sigma, borderValue);
    return gauss_2d(src, srcStep, dst, dstStep, width, height, kernelSize, sigma, borderValue);
}

int FilterGaussBorderSeparable(const float* src, int srcStep, float* dst, int dstStep, int width, int height,
                               int kernelSize, float sigma, float borderValue, unsigned char* /*buffer*/) {
    if (primitives::have_avx2())
        return gauss_separable_avx2(src, srcStep, dst, dstStep, width, height, kernelSize, sigma, borderValue);
    return gauss_separable(src, srcStep, dst, dstStep, width, height, kernelSize, sigma, borderValue);
}
