// Separable rectangular maximum filter of a float image, the window
// clipped to the image (the same as repeating the edge pixels). Small
// windows are scanned directly; from 5 on a monotonic queue keeps the cost
// per pixel constant. The horizontal pass goes into a scratch image, so
// dst may be src.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "pool/page_memory.h"
#include "pool/thread_store.h"
#include "primitives/cpu_features.h"
#include "zeva.hpp"

namespace {

constexpr int kBadWindow = -3;
constexpr int kQueueFrom = 5;

// out[i] = max of in[i - anchor .. i - anchor + mask - 1] clipped to 0..n-1,
// for a line read with stride `stride`.
ZEVA_INLINE_BODY void max_line(const float* in, int64_t inStride, float* out, int64_t outStride, int n, int mask, int anchor,
              std::vector<int>& queue) {
    if (mask < kQueueFrom && inStride == 1 && outStride == 1) {
        // Inside, every window is whole: one pass per mask column.
        const int first = std::min(n, anchor), end = std::max(first, n - (mask - 1 - anchor));
        for (int i = first; i < end; ++i) out[i] = in[i - anchor];
        for (int k = 1; k < mask; ++k)
            for (int i = first; i < end; ++i) out[i] = std::max(out[i], in[i - anchor + k]);
        for (int i = 0; i < n; ++i) {  // the clipped windows at both ends
            if (i == first) i = end;
            if (i >= n) break;
            const int lo = std::max(0, i - anchor), hi = std::min(n - 1, i - anchor + mask - 1);
            float m = in[lo];
            for (int k = lo + 1; k <= hi; ++k) m = std::max(m, in[k]);
            out[i] = m;
        }
        return;
    }
    if (mask < kQueueFrom) {
        for (int i = 0; i < n; ++i) {
            const int lo = std::max(0, i - anchor), hi = std::min(n - 1, i - anchor + mask - 1);
            float m = in[lo * inStride];
            for (int k = lo + 1; k <= hi; ++k) m = std::max(m, in[k * inStride]);
            out[i * outStride] = m;
        }
        return;
    }
    // Indices with decreasing values from front to back.
    queue.resize(size_t(n));
    int front = 0, back = 0, next = 0;
    for (int i = 0; i < n; ++i) {
        const int hi = std::min(n - 1, i - anchor + mask - 1), lo = i - anchor;
        for (; next <= hi; ++next) {
            const float v = in[next * inStride];
            while (back > front && in[queue[back - 1] * inStride] < v) --back;
            queue[back++] = next;
        }
        while (front < back && queue[front] < lo) ++front;
        out[i * outStride] = in[queue[front] * inStride];
    }
}

// d = max(...max(max(r[0], r[1]), r[2])..., r[n-1]) in one pass, n < 5.
ZEVA_INLINE_BODY void max_rows(const float* const* r, int n, float* __restrict d, int width) {
    switch (n) {
        case 1: std::copy(r[0], r[0] + width, d); return;
        case 2:
            for (int x = 0; x < width; ++x) d[x] = std::max(r[0][x], r[1][x]);
            return;
        case 3:
            for (int x = 0; x < width; ++x) d[x] = std::max(std::max(r[0][x], r[1][x]), r[2][x]);
            return;
        default:
            for (int x = 0; x < width; ++x) d[x] = std::max(std::max(std::max(r[0][x], r[1][x]), r[2][x]), r[3][x]);
            return;
    }
}

// Whether writing dst row y can change a source row the filter still
// needs: only when the images overlap other than row for row.
bool rows_interfere(const float* src, int srcStep, const float* dst, int dstStep, int width, int height) {
    if (src == dst && srcStep == dstStep) return false;
    const float* srcEnd = src + int64_t(height - 1) * srcStep + width;
    const float* dstEnd = dst + int64_t(height - 1) * dstStep + width;
    return src < dstEnd && dst < srcEnd;
}

ZEVA_INLINE_BODY void max_filter(const float* src, int srcStep, float* dst, int dstStep, int width, int height,
                                 int maskWidth, int maskHeight, int anchorX, int anchorY) {
    // Scratch kept by the thread between calls: no page faults per call.
    struct Scratch {
        page_memory::Vector<float> mid;
        std::vector<int> queue;  // a window's length
    };
    static zeva::ThreadLocal<Scratch> mine;
    Scratch& scratch = mine.get();
    page_memory::Vector<float>& mid = scratch.mid;
    std::vector<int>& queue = scratch.queue;
    if (maskHeight < kQueueFrom && !rows_interfere(src, srcStep, dst, dstStep, width, height)) {
        // Horizontal maxima in a ring of maskHeight rows, each computed just
        // before its first use (a source row is read before the destination
        // row of the same index is written, so dst may be src); each
        // destination row is the maximum of whole ring rows.
        mid.resize(size_t(maskHeight) * size_t(width));
        auto ring = [&](int r) { return mid.data() + int64_t(r % maskHeight) * width; };
        int next = 0;
        for (int y = 0; y < height; ++y) {
            const int lo = std::max(0, y - anchorY), hi = std::min(height - 1, y - anchorY + maskHeight - 1);
            for (; next <= hi; ++next)
                max_line(src + int64_t(next) * srcStep, 1, ring(next), 1, width, maskWidth, anchorX, queue);
            const float* r[kQueueFrom - 1] = {};
            for (int k = lo; k <= hi; ++k) r[k - lo] = ring(k);
            max_rows(r, hi - lo + 1, dst + int64_t(y) * dstStep, width);
        }
        return;
    }
    mid.resize(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        max_line(src + int64_t(y) * srcStep, 1, mid.data() + int64_t(y) * width, 1, width, maskWidth, anchorX, queue);
    if (maskHeight < kQueueFrom) {
        for (int y = 0; y < height; ++y) {
            const int lo = std::max(0, y - anchorY), hi = std::min(height - 1, y - anchorY + maskHeight - 1);
            float* d = dst + int64_t(y) * dstStep;
            const float* first = mid.data() + int64_t(lo) * width;
            std::copy(first, first + width, d);
            for (int k = lo + 1; k <= hi; ++k) {
                const float* r = mid.data() + int64_t(k) * width;
                for (int x = 0; x < width; ++x) d[x] = std::max(d[x], r[x]);
            }
        }
    } else {
        for (int x = 0; x < width; ++x)
            max_line(mid.data() + x, width, dst + x, dstStep, height, maskHeight, anchorY, queue);
    }
}

// The filter in its AVX2 form where the processor has it (the same maxima).
ZEVA_TARGET_AVX2 void max_filter_avx2(const float* src, int srcStep, float* dst, int dstStep, int width, int height,
                                      int maskWidth, int maskHeight, int anchorX, int anchorY) {
    max_filter(src, srcStep, dst, dstStep, width, height, maskWidth, maskHeight, anchorX, anchorY);
}

}  // namespace

int MaxFilter(const float* src, int srcStep, float* dst, int dstStep, int width, int height, int maskWidth,
              int maskHeight, int anchorX, int anchorY) {
    if (maskWidth < 1 || maskHeight < 1 || anchorX < 0 || anchorX >= maskWidth || anchorY < 0 || anchorY >= maskHeight)
        return kBadWindow;
    if (width <= 0 || height <= 0) return 0;
    if (primitives::have_avx2())
        max_filter_avx2(src, srcStep, dst, dstStep, width, height, maskWidth, maskHeight, anchorX, anchorY);
    else
        max_filter(src, srcStep, dst, dstStep, width, height, maskWidth, maskHeight, anchorX, anchorY);
    return 0;
}
