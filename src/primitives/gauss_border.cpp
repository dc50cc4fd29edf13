// Gaussian filters of one-channel float images with a constant value
// outside the image: one d x d kernel, or a horizontal and a vertical pass.
// Sums run over the kernel in its own order, so results do not depend on
// how a row is split.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pool/page_memory.h"
#include "pool/thread_store.h"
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

// The filter sums of one value, in kernel order from 0, in chunks of
// kChunk values that stay in registers.
constexpr int kChunk = 16;

// t[x] = sum over i of w[i] * (s[x + i - h], or the border value outside;
// outside columns add nothing when the border is 0).
ZEVA_INLINE_BODY void horizontal_row(const float* __restrict s, float* __restrict t, int width, const float* w, int d,
                                     float border) {
    const int h = d / 2;
    auto edge = [&](int x) {
        float a = 0.0f;
        for (int i = 0; i < d; ++i) {
            const int xi = x + i - h;
            if (xi >= 0 && xi < width)
                a += w[i] * s[xi];
            else if (border != 0.0f)
                a += w[i] * border;
        }
        t[x] = a;
    };
    const int lo = std::min(width, h), hi = std::max(lo, width - (d - 1 - h));  // [lo, hi) reads inside only
    for (int x = 0; x < lo; ++x) edge(x);
    if (hi - lo >= kChunk) {
        // The last chunk ends at hi, overlapping the one before it.
        for (int x = lo;; x = std::min(x + kChunk, hi - kChunk)) {
            float a[kChunk] = {};
            for (int i = 0; i < d; ++i) {
                const float wi = w[i];
                const float* si = s + x + i - h;
                for (int k = 0; k < kChunk; ++k) a[k] += wi * si[k];
            }
            for (int k = 0; k < kChunk; ++k) t[x + k] = a[k];
            if (x == hi - kChunk) break;
        }
    } else {
        for (int x = lo; x < hi; ++x) edge(x);
    }
    for (int x = hi; x < width; ++x) edge(x);
}

// o[x] = (sum over i of w[i] * rows[i][x], or the border value for a
// missing row, adding nothing when the border is 0) / S.
ZEVA_INLINE_BODY void vertical_row(const float* const* rows, const float* w, int d, float border, float S,
                                   float* __restrict o, int width) {
    if (width >= kChunk) {
        // The last chunk ends at the row's end, overlapping the one before it.
        for (int x = 0;; x = std::min(x + kChunk, width - kChunk)) {
            float a[kChunk] = {};
            for (int i = 0; i < d; ++i) {
                const float wi = w[i];
                if (const float* r = rows[i]) {
                    for (int k = 0; k < kChunk; ++k) a[k] += wi * r[x + k];
                } else if (border != 0.0f) {
                    for (int k = 0; k < kChunk; ++k) a[k] += wi * border;
                }
            }
            for (int k = 0; k < kChunk; ++k) o[x + k] = a[k] / S;
            if (x == width - kChunk) return;
        }
    }
    for (int x = 0; x < width; ++x) {
        float a = 0.0f;
        for (int i = 0; i < d; ++i) {
            if (rows[i])
                a += w[i] * rows[i][x];
            else if (border != 0.0f)
                a += w[i] * border;
        }
        o[x] = a / S;
    }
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
    // Horizontal rows in a ring of d rows that stays in cache (and with the
    // thread between calls), each computed once, just before its first use.
    static zeva::ThreadLocal<page_memory::Vector<float>> mine;
    page_memory::Vector<float>& ring = mine.get();
    ring.resize(size_t(d) * size_t(width));
    auto ringRow = [&](int sy) { return ring.data() + int64_t(sy % d) * width; };
    std::vector<const float*> rows(static_cast<size_t>(d));
    int next = 0;
    for (int y = 0; y < height; ++y) {
        for (; next <= y - h + d - 1 && next < height; ++next)
            horizontal_row(src + int64_t(next) * srcStep, ringRow(next), width, w.data(), d, borderValue);
        for (int i = 0; i < d; ++i) {
            const int sy = y - h + i;
            rows[size_t(i)] = sy < 0 || sy >= height ? nullptr : ringRow(sy);
        }
        vertical_row(rows.data(), w.data(), d, borderValue, S, dst + int64_t(y) * dstStep, width);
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
