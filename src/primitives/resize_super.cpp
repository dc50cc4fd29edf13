// Area-averaging reduction: each destination pixel is the weighted mean of
// the source pixels its span covers, with weights in 1/1024 of a pixel.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "primitives/cpu_features.h"
#include "zeva.hpp"

namespace {

constexpr int kNullPointer = -1;
constexpr int kBadFactor = -3;

struct Tap {
    int index;
    uint32_t weight;  // 1/1024 units
};

// The source indices (below `size`) and weights of the span [a, a + span).
void span_taps(float a, float span, int size, std::vector<Tap>& taps) {
    taps.clear();
    const float b = a + span;
    const int first = int(a);
    const int c = int(double(b) + 0.999999999);
    const int last = c - 1;
    const uint32_t wFirst = uint32_t(std::max(0.0f, (float(first) - a + 1.0f) * 1024.0f));
    if (last <= first) {
        if (first < size) taps.push_back({first, wFirst});
        return;
    }
    if (first < size) taps.push_back({first, wFirst});
    for (int i = first + 1; i < last && i < size; ++i) taps.push_back({i, 1024});
    if (last < size) taps.push_back({last, uint32_t(std::max(0.0f, (b - float(c) + 1.0f) * 1024.0f))});
}

// acc[x][k] += sum of the SX pixels of block x, for n whole blocks.
template <int C, int SX>
ZEVA_INLINE_BODY void add_blocks_body(const unsigned char* __restrict s, uint32_t* __restrict acc, int n) {
    for (int x = 0; x < n; ++x)
        for (int k = 0; k < C; ++k) {
            uint32_t v = 0;
            for (int dx = 0; dx < SX; ++dx) v += s[(x * SX + dx) * C + k];
            acc[x * C + k] += v;
        }
}

template <int C, int SX>
ZEVA_TARGET_AVX2 void add_blocks_avx2(const unsigned char* s, uint32_t* acc, int n) {
    add_blocks_body<C, SX>(s, acc, n);
}

template <int C, int SX>
void add_blocks(const unsigned char* s, uint32_t* acc, int n) {
    if (primitives::have_avx2())
        add_blocks_avx2<C, SX>(s, acc, n);
    else
        add_blocks_body<C, SX>(s, acc, n);
}

// The means of n whole 2 x 2 blocks of C channels from rows a and b, in
// contiguous passes: vertical pair sums, then the mean of every value with
// the one a pixel to its right, of which every other pixel is kept.
template <int C>
ZEVA_INLINE_BODY void halve_rows_body(const unsigned char* __restrict a, const unsigned char* __restrict b,
                                      uint16_t* __restrict pairs, unsigned char* __restrict means,
                                      unsigned char* __restrict d, int n) {
    for (int i = 0; i < 2 * C * n; ++i) pairs[i] = uint16_t(a[i] + b[i]);
    for (int i = 0; i < 2 * C * n - C; ++i) means[i] = uint8_t((pairs[i] + pairs[i + C]) >> 2);
    if (C == 1) {
        for (int x = 0; x < n; ++x) d[x] = means[2 * x];
        return;
    }
    // Four bytes a pixel (the fourth is the next pixel's first, written again
    // by the next step); the last pixel exactly.
    for (int x = 0; x + 1 < n; ++x) std::memcpy(d + C * x, means + 2 * C * x, 4);
    if (n > 0) std::memcpy(d + C * (n - 1), means + 2 * C * (n - 1), C);
}

template <int C>
ZEVA_TARGET_AVX2 void halve_rows_avx2(const unsigned char* a, const unsigned char* b, uint16_t* pairs,
                                      unsigned char* means, unsigned char* d, int n) {
    halve_rows_body<C>(a, b, pairs, means, d, n);
}

// False for channel counts without a specialised form.
bool halve_rows(const unsigned char* a, const unsigned char* b, uint16_t* pairs, unsigned char* means,
                unsigned char* d, int n, int c) {
    const bool avx2 = primitives::have_avx2();
    switch (c) {
        case 1: avx2 ? halve_rows_avx2<1>(a, b, pairs, means, d, n) : halve_rows_body<1>(a, b, pairs, means, d, n); return true;
        case 3: avx2 ? halve_rows_avx2<3>(a, b, pairs, means, d, n) : halve_rows_body<3>(a, b, pairs, means, d, n); return true;
        case 4: avx2 ? halve_rows_avx2<4>(a, b, pairs, means, d, n) : halve_rows_body<4>(a, b, pairs, means, d, n); return true;
        default: return false;
    }
}

// Mean of sx x sy blocks, rows and columns past the source left out of the
// sum but not of the divisor (as the weighted form does).
void box_mean(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst, int dstStep,
              int wOut, int hOut, int channels, int sx, int sy) {
    const int c = channels;
    const uint32_t count = uint32_t(sx) * uint32_t(sy);
    // Block sums of the output row, then the quotients: a double quotient
    // of two integers below 2^32 truncates to the exact integer quotient.
    std::vector<uint32_t> acc(size_t(wOut) * size_t(c));
    const double divisor = double(count);
    const int fullX = std::min(wOut, srcWidth / sx);
    const size_t halving = sx == 2 && sy == 2 ? size_t(2) * size_t(fullX) * size_t(c) : 0;
    std::vector<uint16_t> pairs(halving);
    std::vector<unsigned char> means(halving);
    for (int y = 0; y < hOut; ++y) {
        // Halving where every block of the row lies inside: pair sums of
        // whole rows (blocks cut by an edge take the general path).
        if (sx == 2 && sy == 2 && 2 * y + 1 < srcHeight && fullX == wOut) {
            const unsigned char* a = src + int64_t(2 * y) * srcStep;
            if (halve_rows(a, a + srcStep, pairs.data(), means.data(), dst + int64_t(y) * dstStep, fullX, c)) continue;
        }
        std::fill(acc.begin(), acc.end(), 0u);
        for (int r = y * sy; r < (y + 1) * sy && r < srcHeight; ++r) {
            const unsigned char* s = src + int64_t(r) * srcStep;
            if (sx == 2 && c == 3)
                add_blocks<3, 2>(s, acc.data(), fullX);
            else if (sx == 2 && c == 1)
                add_blocks<1, 2>(s, acc.data(), fullX);
            else if (sx == 2 && c == 4)
                add_blocks<4, 2>(s, acc.data(), fullX);
            else
                for (int x = 0; x < fullX; ++x) {
                    const unsigned char* b = s + int64_t(x) * sx * c;
                    uint32_t* a = acc.data() + int64_t(x) * c;
                    for (int dx = 0; dx < sx; ++dx)
                        for (int k = 0; k < c; ++k) a[k] += b[dx * c + k];
                }
            for (int x = fullX; x < wOut; ++x)  // blocks cut by the right edge
                for (int i = x * sx; i < (x + 1) * sx && i < srcWidth; ++i)
                    for (int k = 0; k < c; ++k) acc[size_t(x) * c + k] += s[int64_t(i) * c + k];
        }
        unsigned char* d = dst + int64_t(y) * dstStep;
        if ((count & (count - 1)) == 0) {  // a power of two: a shift
            int shift = 0;
            while ((1u << shift) < count) ++shift;
            for (int64_t i = 0; i < int64_t(wOut) * c; ++i) d[i] = uint8_t(std::min<uint32_t>(255, acc[size_t(i)] >> shift));
            continue;
        }
        for (int64_t i = 0; i < int64_t(wOut) * c; ++i)
            d[i] = uint8_t(std::min<uint32_t>(255, uint32_t(double(acc[size_t(i)]) / divisor)));
    }
}

}  // namespace

int ResizeSuperSampling(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst,
                        int dstStep, int dstWidth, int dstHeight, int channels, double xFactor, double yFactor) {
    if (!src || !dst) return kNullPointer;
    if (!(xFactor > 0) || !(yFactor > 0) || !std::isfinite(xFactor) || !std::isfinite(yFactor)) return kBadFactor;
    const float P = float(1.0 / xFactor), Q = float(1.0 / yFactor);
    const uint32_t N = uint32_t(std::min(P * Q * 1024.0f, 4294967295.0f));
    if (N == 0) return kBadFactor;
    if (channels < 1 || channels > 6 || srcWidth <= 0 || srcHeight <= 0) return 0;
    const double tw = std::floor(xFactor * srcWidth), th = std::floor(yFactor * srcHeight);
    const int wOut = int(std::min<double>(tw, dstWidth)), hOut = int(std::min<double>(th, dstHeight));
    if (wOut <= 0 || hOut <= 0) return 0;

    // Whole-number spans: every weight is 1024 and the mean is a box sum
    // divided by the pixel count, done on whole rows.
    const double xs = 1.0 / xFactor, ys = 1.0 / yFactor;
    if (xs == std::floor(xs) && ys == std::floor(ys) && float(xs) == P && float(ys) == Q && N == uint32_t(xs * ys * 1024) &&
        xs * ys * 255.0 < 4294967295.0) {
        box_mean(src, srcStep, srcWidth, srcHeight, dst, dstStep, wOut, hOut, channels, int(xs), int(ys));
        return 0;
    }
    // Column taps are the same for every row.
    std::vector<std::vector<Tap>> cols(static_cast<size_t>(wOut));
    float a = 0;
    for (int x = 0; x < wOut; ++x, a += P) span_taps(a, P, srcWidth, cols[size_t(x)]);
    std::vector<Tap> rows;
    std::vector<uint64_t> acc(static_cast<size_t>(channels));
    float ay = 0;
    for (int y = 0; y < hOut; ++y, ay += Q) {
        span_taps(ay, Q, srcHeight, rows);
        unsigned char* d = dst + int64_t(y) * dstStep;
        for (int x = 0; x < wOut; ++x) {
            for (auto& v : acc) v = 0;
            for (const Tap& r : rows) {
                const unsigned char* s = src + int64_t(r.index) * srcStep;
                for (const Tap& cl : cols[size_t(x)]) {
                    const uint64_t w = (uint64_t(r.weight) * cl.weight) >> 10;
                    const unsigned char* px = s + int64_t(cl.index) * channels;
                    for (int k = 0; k < channels; ++k) acc[size_t(k)] += w * px[k];
                }
            }
            for (int k = 0; k < channels; ++k) {
                const uint64_t v = acc[size_t(k)] / N;
                d[int64_t(x) * channels + k] = uint8_t(v > 255 ? 255 : v);
            }
        }
    }
    return 0;
}
