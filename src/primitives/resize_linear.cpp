// Linear enlargement: a horizontal pass per source row into intermediate
// rows, then a vertical pass between them. Within a source interval the
// value grows by a fixed increment, one addition per value; where an
// interval starts the value is interpolated directly. The float form keeps
// increments as floats, the 8-bit form truncates them to integers, so the
// two differ by the accumulated truncation (78 + 2 * 16.5 = 111 against
// 78 + 2 * 16 = 110).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "pool/page_memory.h"
#include "pool/thread_store.h"
#include "primitives/cpu_features.h"
#include "zeva.hpp"

namespace {

constexpr int kNullPointer = -1;
constexpr int kBadFactor = -3;

struct Geometry {
    int wt = 0, ht = 0;  // target size
    double sx = 0, sy = 0;
};

// Target size and steps; false for factors the walk cannot use: not
// finite, a target below 2 pixels a side (the step is then undefined) or
// below the source height (intermediate rows would land above the image).
bool geometry(int srcWidth, int srcHeight, double xFactor, double yFactor, Geometry& g) {
    if (!std::isfinite(xFactor) || !std::isfinite(yFactor) || xFactor <= 0 || yFactor <= 0) return false;
    const double tw = xFactor * srcWidth, th = yFactor * srcHeight;
    if (tw < 2 || th < 2 || tw > std::numeric_limits<int>::max() || th > std::numeric_limits<int>::max()) return false;
    g.wt = int(tw);
    g.ht = int(th);
    if (g.ht < srcHeight) return false;
    g.sx = (srcWidth - 1) / (tw - 1);
    g.sy = (srcHeight - 1) / (th - 1);
    return true;
}

inline uint8_t clamp_byte(int v) { return uint8_t(std::min(255, std::max(0, v))); }
// Truncated toward zero and clamped to 0..255 (branch-free, so rows vectorise).
inline uint8_t trunc_byte(float v) { return uint8_t(int(std::min(255.0f, std::max(0.0f, v)))); }

// One destination row interpolated directly between rows a and b at
// fraction f, and the row increments (b - a) * sy truncated.
ZEVA_INLINE_BODY void direct_row_u8_body(const uint8_t* __restrict a, const uint8_t* __restrict b, float f,
                                      uint8_t* __restrict d, int64_t n, int* __restrict inc, float sy) {
    for (int64_t i = 0; i < n; ++i) {
        const float diff = float(b[i]) - float(a[i]);
        d[i] = trunc_byte(float(a[i]) + f * diff);
        inc[i] = int(diff * sy);
    }
}

ZEVA_INLINE_BODY void step_row_u8_body(const uint8_t* __restrict prev, uint8_t* __restrict d, int64_t n,
                                    const int* __restrict inc) {
    for (int64_t i = 0; i < n; ++i) d[i] = clamp_byte(int(prev[i]) + inc[i]);
}

ZEVA_INLINE_BODY void direct_row_f32_body(const float* __restrict a, const float* __restrict b, double f,
                                       float* __restrict d, int64_t n, float* __restrict inc, double sy) {
    for (int64_t i = 0; i < n; ++i) {
        const float diff = b[i] - a[i];
        d[i] = float(double(a[i]) + f * double(diff));
        inc[i] = float(double(diff) * sy);
    }
}

ZEVA_INLINE_BODY void step_row_f32_body(const float* __restrict prev, float* __restrict d, int64_t n,
                                     const float* __restrict inc) {
    for (int64_t i = 0; i < n; ++i) d[i] = prev[i] + inc[i];
}

// Float horizontal pass of one row: w' pixels of c values.
void row_float(const float* s, int sw, float* d, int wOut, int c, double sx, page_memory::Vector<float>& inc) {
    int x = 0;
    double p = 0;
    for (int k = 0; k + 1 < sw && x < wOut; ++k) {
        if (p >= k + 1) continue;
        const float* v0 = s + int64_t(k) * c;
        const float* v1 = v0 + c;
        float* o = d + int64_t(x) * c;
        for (int ch = 0; ch < c; ++ch) {
            const float diff = v1[ch] - v0[ch];
            o[ch] = float(double(v0[ch]) + (p - k) * double(diff));
            inc[ch] = float(double(diff) * sx);
        }
        ++x;
        p += sx;
        for (; x < wOut && p < k + 1; ++x, p += sx) {
            float* q = d + int64_t(x) * c;
            for (int ch = 0; ch < c; ++ch) q[ch] = q[ch - c] + inc[ch];
        }
    }
    for (; x < wOut; ++x) std::memcpy(d + int64_t(x) * c, s + int64_t(sw - 1) * c, sizeof(float) * size_t(c));
}

// Where the byte walk puts every output value of a row (the same for all
// rows): the interval's first/increment slot, the number of increments
// added since the interval's first pixel, and per slot the fraction of that
// first pixel. The walk clamps after each addition, but the values of one
// interval move one way, so clamping the closed form first + m * inc gives
// the same bytes and every value can be computed on its own.
struct ByteRowPlan {
    std::vector<int> slot, steps;  // per output value
    std::vector<float> frac;       // per slot
    std::vector<int> packed;       // per slot, refilled for every row: inc * 2^16 + first
    float sx = 0;
};

void plan_byte_row(int sw, int wOut, int c, float sx, ByteRowPlan& plan) {
    const size_t slots = size_t(sw) * size_t(c);
    plan.slot.resize(size_t(wOut) * size_t(c));
    plan.steps.resize(plan.slot.size());
    plan.frac.assign(slots, 0.0f);
    plan.packed.resize(slots);
    plan.sx = sx;
    auto put = [&](int x, int k, int m) {
        for (int ch = 0; ch < c; ++ch) {
            plan.slot[size_t(x) * c + ch] = k * c + ch;
            plan.steps[size_t(x) * c + ch] = m;
        }
    };
    int x = 0;
    float p = 0;
    for (int k = 0; k + 1 < sw && x < wOut; ++k) {
        if (p >= float(k + 1)) continue;
        for (int ch = 0; ch < c; ++ch) plan.frac[size_t(k) * c + ch] = p - float(k);
        put(x++, k, 0);
        p += sx;
        for (int m = 1; x < wOut && p < float(k + 1); ++x, ++m, p += sx) put(x, k, m);
    }
    for (; x < wOut; ++x) put(x, sw - 1, 0);  // past the last interval: the last pixel (slot with no increment)
}

// First values and increments of every interval of one row, packed into
// one word each (first in the low 16 bits, the signed increment above), so
// that the expansion reads one word per value. Increments are added only
// where steps are below one source pixel (|inc| <= 255); elsewhere m = 0
// and the bits cut off above do not matter.
ZEVA_INLINE_BODY void byte_slots_body(const uint8_t* __restrict s, int64_t n, int c, const float* __restrict frac,
                                      float sx, int* __restrict packed) {
    for (int64_t i = 0; i < n; ++i) {
        const float diff = float(s[i + c]) - float(s[i]);
        packed[i] = int(uint32_t(int(diff * sx)) << 16) | int(trunc_byte(float(s[i]) + frac[i] * diff));
    }
}

ZEVA_INLINE_BODY void byte_expand_body(const int* __restrict slot, const int* __restrict steps, int64_t n,
                                       const int* __restrict packed, uint8_t* __restrict d) {
    for (int64_t i = 0; i < n; ++i) {
        const int v = packed[slot[i]];
        d[i] = clamp_byte((v & 0xffff) + steps[i] * (v >> 16));
    }
}

// Vertical pass over intermediate rows mid[0..sh-1] (n values each).
template <class T, class Pos, class Direct, class Step, class Inc>
void vertical(const T* mid, int sh, int64_t n, T* dst, int64_t dstStep, int hOut, Pos sy, Direct direct, Step step,
              page_memory::Vector<Inc>& inc) {
    auto midRow = [&](int j) { return mid + int64_t(j) * n; };
    if (sy < Pos(0.5)) {
        // Top-down: the first row of each interval directly, the others
        // by adding the row increment.
        int y = 0;
        Pos p = 0;
        for (int j = 0; j + 1 < sh && y < hOut; ++j) {
            if (p >= Pos(j + 1)) continue;
            T* d = dst + int64_t(y) * dstStep;
            direct(midRow(j), midRow(j + 1), p - Pos(j), d, n, inc.data());
            ++y;
            p += sy;
            for (; y < hOut && p < Pos(j + 1); ++y, p += sy)
                step(dst + int64_t(y - 1) * dstStep, dst + int64_t(y) * dstStep, n, inc.data());
        }
        for (; y < hOut; ++y) std::memcpy(dst + int64_t(y) * dstStep, midRow(sh - 1), sizeof(T) * size_t(n));
        return;
    }
    // At most two rows per interval: each one directly.
    for (int y = 0; y < hOut; ++y) {
        const Pos p = Pos(y) * sy;
        const int j = std::min(int(p), sh - 2);
        direct(midRow(j), midRow(j + 1), p - Pos(j), dst + int64_t(y) * dstStep, n, inc.data());
    }
}

// The row loops above, in their AVX2 form where the processor has it.
#define ZEVA_ROW_DISPATCH(name, PARAMS, ARGS)                      \
    ZEVA_TARGET_AVX2 void name##_avx2 PARAMS { name##_body ARGS; } \
    void name PARAMS {                                             \
        if (primitives::have_avx2())                               \
            name##_avx2 ARGS;                                      \
        else                                                       \
            name##_body ARGS;                                      \
    }
ZEVA_ROW_DISPATCH(direct_row_u8,
                  (const uint8_t* a, const uint8_t* b, float f, uint8_t* d, int64_t n, int* inc, float sy),
                  (a, b, f, d, n, inc, sy))
ZEVA_ROW_DISPATCH(step_row_u8, (const uint8_t* prev, uint8_t* d, int64_t n, const int* inc), (prev, d, n, inc))
ZEVA_ROW_DISPATCH(direct_row_f32,
                  (const float* a, const float* b, double f, float* d, int64_t n, float* inc, double sy),
                  (a, b, f, d, n, inc, sy))
ZEVA_ROW_DISPATCH(step_row_f32, (const float* prev, float* d, int64_t n, const float* inc), (prev, d, n, inc))
ZEVA_ROW_DISPATCH(byte_slots, (const uint8_t* s, int64_t n, int c, const float* frac, float sx, int* packed),
                  (s, n, c, frac, sx, packed))
ZEVA_ROW_DISPATCH(byte_expand, (const int* slot, const int* steps, int64_t n, const int* packed, uint8_t* d),
                  (slot, steps, n, packed, d))
#undef ZEVA_ROW_DISPATCH

// Byte horizontal pass of one row: w' pixels of c values.
void row_uchar(const uint8_t* s, int sw, uint8_t* d, int c, ByteRowPlan& plan) {
    const int64_t n = int64_t(sw - 1) * c;
    byte_slots(s, n, c, plan.frac.data(), plan.sx, plan.packed.data());
    for (int ch = 0; ch < c; ++ch) plan.packed[size_t(n + ch)] = s[n + ch];  // no increment
    byte_expand(plan.slot.data(), plan.steps.data(), int64_t(plan.slot.size()), plan.packed.data(), d);
}

}  // namespace

int ResizeLinear(const float* src, int srcStep, int srcWidth, int srcHeight, float* dst, int dstStep, int dstWidth,
                 int dstHeight, int channels, double xFactor, double yFactor) {
    if (!src || !dst) return kNullPointer;
    if (srcWidth <= 1 || srcHeight <= 1 || channels <= 0) return 0;
    Geometry g;
    if (!geometry(srcWidth, srcHeight, xFactor, yFactor, g)) return kBadFactor;
    const int wOut = std::min(g.wt, dstWidth), hOut = std::min(g.ht, dstHeight);
    if (wOut <= 0 || hOut <= 0) return 0;
    const int64_t n = int64_t(wOut) * channels;
    // Intermediate rows stay with the thread between calls.
    struct Scratch {
        page_memory::Vector<float> mid, inc;
    };
    static zeva::ThreadLocal<Scratch> mine;
    auto& [mid, inc] = mine.get();
    mid.resize(size_t(n) * size_t(srcHeight));
    inc.resize(size_t(std::max<int64_t>(n, channels)));
    for (int r = 0; r < srcHeight; ++r)
        row_float(src + int64_t(r) * srcStep, srcWidth, mid.data() + r * n, wOut, channels, g.sx, inc);
    const double sy = g.sy;
    auto directInc = [sy](const float* a, const float* b, double f, float* d, int64_t len, float* rowInc) {
        direct_row_f32(a, b, f, d, len, rowInc, sy);
    };
    auto step = [](const float* prev, float* d, int64_t len, const float* rowInc) { step_row_f32(prev, d, len, rowInc); };
    vertical(mid.data(), srcHeight, n, dst, dstStep, hOut, g.sy, directInc, step, inc);
    return 0;
}

int ResizeLinearUChar(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst,
                      int dstStep, int dstWidth, int dstHeight, int channels, double xFactor, double yFactor) {
    if (!src || !dst) return kNullPointer;
    if (srcWidth <= 1 || srcHeight <= 1 || channels <= 0) return 0;
    Geometry g;
    if (!geometry(srcWidth, srcHeight, xFactor, yFactor, g)) return kBadFactor;
    const int wOut = std::min(g.wt, dstWidth), hOut = std::min(g.ht, dstHeight);
    if (wOut <= 0 || hOut <= 0) return 0;
    const int64_t n = int64_t(wOut) * channels;
    const float sx = float(g.sx), sy = float(g.sy);
    struct Scratch {
        page_memory::Vector<uint8_t> mid;
        page_memory::Vector<int> inc;
        ByteRowPlan plan;
    };
    static zeva::ThreadLocal<Scratch> mine;
    auto& [mid, inc, plan] = mine.get();
    mid.resize(size_t(n) * size_t(srcHeight));
    inc.resize(size_t(std::max<int64_t>(n, channels)));
    plan_byte_row(srcWidth, wOut, channels, sx, plan);
    for (int r = 0; r < srcHeight; ++r) row_uchar(src + int64_t(r) * srcStep, srcWidth, mid.data() + r * n, channels, plan);
    auto direct = [sy](const uint8_t* a, const uint8_t* b, float f, uint8_t* d, int64_t len, int* rowInc) {
        direct_row_u8(a, b, f, d, len, rowInc, sy);
    };
    auto step = [](const uint8_t* prev, uint8_t* d, int64_t len, const int* rowInc) { step_row_u8(prev, d, len, rowInc); };
    vertical(mid.data(), srcHeight, n, dst, dstStep, hOut, sy, direct, step, inc);
    return 0;
}

namespace {

// The horizontal pass alone: every pixel interpolated directly with an
// integer difference and truncated; max(1, trunc(1 / sx)) pixels per
// interval plus one while the position stays inside it.
int horizontal_only(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst,
                    int dstStep, int channels, double xFactor, double yFactor) {
    if (!src || !dst) return kNullPointer;
    if (srcWidth <= 1 || srcHeight <= 1 || channels <= 0) return 0;
    Geometry g;
    if (!geometry(srcWidth, srcHeight, xFactor, yFactor, g)) return kBadFactor;
    const int perInterval = std::max(1, int(std::min(1.0 / g.sx, 1e9)));
    const int c = channels;
    for (int r = 0; r < srcHeight; ++r) {
        const unsigned char* s = src + int64_t(r) * srcStep;
        unsigned char* d = dst + int64_t(g.ht - srcHeight + r) * dstStep;
        int x = 0;
        double f = 0;
        for (int k = 0; k + 1 < srcWidth && x < g.wt; ++k) {
            const unsigned char* v0 = s + int64_t(k) * c;
            auto put = [&] {
                for (int ch = 0; ch < c; ++ch)
                    d[int64_t(x) * c + ch] = clamp_byte(int(std::min(1e6, std::max(-1e6, double(v0[ch]) + f * double(int(v0[ch + c]) - int(v0[ch]))))));
                ++x;
                f += g.sx;
            };
            for (int i = 0; i < perInterval && x < g.wt; ++i) put();
            if (f < 1 && x < g.wt) put();
            f -= 1;
        }
        for (; x < g.wt; ++x) std::memcpy(d + int64_t(x) * c, s + int64_t(srcWidth - 1) * c, size_t(c));
    }
    return 0;
}

}  // namespace

int ResizeLinear(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst, int dstStep,
                 int channels, double xFactor, double yFactor) {
    if (channels > 4) return 0;
    return horizontal_only(src, srcStep, srcWidth, srcHeight, dst, dstStep, channels, xFactor, yFactor);
}

int ResizeLinear0(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst, int dstStep,
                  int channels, double xFactor, double yFactor) {
    return horizontal_only(src, srcStep, srcWidth, srcHeight, dst, dstStep, channels, xFactor, yFactor);
}
