// Rotation about a centre with bilinear sampling and smoothed edges.
// Each destination row maps to a straight line of source positions; the
// part of it well inside the source runs through a vector kernel, the rest
// (the edge band) blends the samples found inside the source with the
// destination's own value in proportion to their weight.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imaging/imaging.h"
#include "imaging/rotate_kernels.h"

namespace imaging {
namespace detail {
namespace {

constexpr int kWeightBits = 7;
constexpr int kOne = 1 << kWeightBits;
constexpr int kShift = kRotateFracBits - kWeightBits;
constexpr int64_t kRound = int64_t(1) << (kShift - 1);

struct Sample {
    int64_t ix, iy;
    int fx, fy;
};

inline Sample split(int64_t X, int64_t Y) {
    const int64_t xr = X + kRound, yr = Y + kRound;
    return {xr >> kRotateFracBits, yr >> kRotateFracBits, int((xr >> kShift) & (kOne - 1)),
            int((yr >> kShift) & (kOne - 1))};
}

// Two-stage integer bilinear: rows first, then columns (exact at whole positions).
inline uint8_t blend(int p00, int p01, int p10, int p11, int fx, int fy) {
    const int h0 = p00 * (kOne - fx) + p01 * fx;
    const int h1 = p10 * (kOne - fx) + p11 * fx;
    return uint8_t((h0 * (kOne - fy) + h1 * fy + (1 << (2 * kWeightBits - 1))) >> (2 * kWeightBits));
}

}  // namespace

void bilinear_span_scalar(const uint8_t* src, int step, int channels, int64_t X, int64_t Y, int64_t dX, int64_t dY,
                          int count, uint8_t* dst) {
    for (int i = 0; i < count; ++i, X += dX, Y += dY, dst += channels) {
        const Sample s = split(X, Y);
        const uint8_t* p0 = src + s.iy * step + s.ix * channels;
        const uint8_t* p1 = p0 + step;
        for (int c = 0; c < channels; ++c) dst[c] = blend(p0[c], p0[channels + c], p1[c], p1[channels + c], s.fx, s.fy);
    }
}

#if defined(__SSE2__)
namespace {

template <int C>
void bilinear_span_sse2(const uint8_t* src, int step, int64_t X, int64_t Y, int64_t dX, int64_t dY, int count,
                        uint8_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi32(1 << (2 * kWeightBits - 1));
    for (int i = 0; i < count; ++i, X += dX, Y += dY, dst += C) {
        const Sample s = split(X, Y);
        const uint8_t* p0 = src + s.iy * step + s.ix * C;
        const __m128i wx = _mm_set1_epi32((s.fx << 16) | (kOne - s.fx));
        const __m128i wy = _mm_set1_epi32((s.fy << 16) | (kOne - s.fy));
        __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0));
        __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + step));
        // Pair each channel with the same channel of the right neighbour.
        a = _mm_unpacklo_epi8(a, _mm_srli_si128(a, C));
        b = _mm_unpacklo_epi8(b, _mm_srli_si128(b, C));
        const __m128i h0 = _mm_madd_epi16(_mm_unpacklo_epi8(a, zero), wx);
        const __m128i h1 = _mm_madd_epi16(_mm_unpacklo_epi8(b, zero), wx);
        const __m128i hh = _mm_packs_epi32(h0, h1);
        __m128i v = _mm_madd_epi16(_mm_unpacklo_epi16(hh, _mm_srli_si128(hh, 8)), wy);
        v = _mm_srai_epi32(_mm_add_epi32(v, half), 2 * kWeightBits);
        const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, v), zero));
        std::memcpy(dst, &packed, C);
    }
}

}  // namespace
#endif

void bilinear_span(const uint8_t* src, int step, int channels, int64_t X, int64_t Y, int64_t dX, int64_t dY,
                   int count, uint8_t* dst) {
#if defined(__SSE2__)
    if (channels == 3) return bilinear_span_sse2<3>(src, step, X, Y, dX, dY, count, dst);
    if (channels == 4) return bilinear_span_sse2<4>(src, step, X, Y, dX, dY, count, dst);
#endif
    bilinear_span_scalar(src, step, channels, X, Y, dX, dY, count, dst);
}

}  // namespace detail

namespace {

using detail::kRotateFracBits;

// Samples at the edge: taps outside the source take the destination's own
// value, so the edge is blended with it by coverage; a pixel none of whose
// weighted taps lies inside is left alone.
void edge_pixel(const uint8_t* src, int srcStep, Size size, int channels, int64_t X, int64_t Y, uint8_t* d) {
    const detail::Sample s = detail::split(X, Y);
    const int64_t xs[2] = {s.ix, s.ix + 1}, ys[2] = {s.iy, s.iy + 1};
    const int wx[2] = {detail::kOne - s.fx, s.fx}, wy[2] = {detail::kOne - s.fy, s.fy};
    const uint8_t* taps[2][2];
    bool any = false;
    for (int r = 0; r < 2; ++r)
        for (int q = 0; q < 2; ++q) {
            const bool inside = xs[q] >= 0 && xs[q] < size.width && ys[r] >= 0 && ys[r] < size.height;
            taps[r][q] = inside ? src + ys[r] * srcStep + xs[q] * channels : nullptr;
            any = any || (inside && wx[q] * wy[r] > 0);
        }
    if (!any) return;
    uint8_t background[4];
    std::memcpy(background, d, size_t(channels));
    for (int c = 0; c < channels; ++c) {
        auto value = [&](int r, int q) { return taps[r][q] ? taps[r][q][c] : background[c]; };
        d[c] = detail::blend(value(0, 0), value(0, 1), value(1, 0), value(1, 1), s.fx, s.fy);
    }
}

// The x range (clamped to [0, width)) where a + x * k lies strictly
// between lo and hi; empty as first > last.
void solve_range(double a, double k, double lo, double hi, int width, double& first, double& last) {
    if (std::fabs(k) < 1e-12) {
        if (a > lo && a < hi) {
            first = 0;
            last = width - 1;
        } else {
            first = 1;
            last = 0;
        }
        return;
    }
    double x0 = (lo - a) / k, x1 = (hi - a) / k;
    if (x0 > x1) std::swap(x0, x1);
    first = std::max(first, x0);
    last = std::min(last, x1);
}

}  // namespace

int rotate_8u(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size size, double angleDegrees, double cx,
              double cy, int channels) {
    if (!src || !dst || size.width < 1 || size.height < 1) return kStatusSizeError;
    if (channels != 1 && channels != 3 && channels != 4) return kStatusBadArgument;
    // Positions are 24.24-bit fixed point; centres far beyond any image and
    // angles too large to carry a fraction are refused.
    constexpr double kMaxCentre = 1 << 28, kMaxAngle = 1e9;
    if (!std::isfinite(angleDegrees) || std::fabs(angleDegrees) > kMaxAngle) return kStatusBadArgument;
    if (!std::isfinite(cx) || !std::isfinite(cy) || std::fabs(cx) > kMaxCentre || std::fabs(cy) > kMaxCentre)
        return kStatusBadArgument;
    if (size.width > (1 << 28) || size.height > (1 << 28)) return kStatusSizeError;

    const double radians = std::fmod(angleDegrees, 360.0) * (3.14159265358979323846 / 180.0);
    double c = std::cos(radians), s = std::sin(radians);
    // Whole quarter turns map whole pixels onto whole pixels.
    if (std::fabs(c) < 1e-15) c = 0;
    if (std::fabs(s) < 1e-15) s = 0;
    const double unit = double(int64_t(1) << kRotateFracBits);
    const int64_t dX = std::llround(c * unit), dY = std::llround(s * unit);
    const int W = size.width, H = size.height;
    const int fastLastColumn = W - 2 - (channels == 3 ? 1 : 0);

    for (int y = 0; y < H; ++y) {
        // Source position of destination pixel x: (bx + x c, by + x s).
        const double bx = cx - cx * c - (y - cy) * s;
        const double by = cy - cx * s + (y - cy) * c;
        const int64_t X0 = std::llround(bx * unit), Y0 = std::llround(by * unit);
        uint8_t* row = dst + int64_t(y) * dstStep;

        // Pixels with any coverage: source position within (-1, W) x (-1, H).
        double first = 0, last = W - 1;
        // (Widened by the sampling precision: near quarter turns a tiny step
        // per column moves the rounded position only every many columns.)
        constexpr double kSlack = 1.0 / 64;
        solve_range(bx, c, -1.0 - kSlack, W + kSlack, W, first, last);
        if (first <= last) solve_range(by, s, -1.0 - kSlack, H + kSlack, W, first, last);
        if (!(first <= last)) continue;
        int xa = std::max(0, int(std::floor(first)) - 1), xb = std::min(W - 1, int(std::ceil(last)) + 1);

        // The interior run: whole bilinear footprint inside the source.
        double inFirst = 0, inLast = W - 1;
        solve_range(bx, c, 0.0, fastLastColumn + 1.0, W, inFirst, inLast);
        if (inFirst <= inLast) solve_range(by, s, 0.0, H - 1.0, W, inFirst, inLast);
        int fa = 1, fb = 0;
        if (inFirst <= inLast) {
            fa = std::max(0, int(std::ceil(inFirst)));
            fb = std::min(W - 1, int(std::floor(inLast)));
            auto inside = [&](int x) {
                const detail::Sample p = detail::split(X0 + x * dX, Y0 + x * dY);
                return p.ix >= 0 && p.ix <= fastLastColumn && p.iy >= 0 && p.iy <= H - 2;
            };
            while (fa <= fb && !inside(fa)) ++fa;
            while (fb >= fa && !inside(fb)) --fb;
        }
        if (fa <= fb) {
            xa = std::min(xa, fa);
            xb = std::max(xb, fb);
            detail::bilinear_span(src, srcStep, channels, X0 + fa * dX, Y0 + fa * dY, dX, dY, fb - fa + 1,
                                  row + int64_t(fa) * channels);
        }
        for (int x = xa; x <= xb; ++x) {
            if (x >= fa && x <= fb) {
                x = fb;
                continue;
            }
            edge_pixel(src, srcStep, size, channels, X0 + x * dX, Y0 + x * dY, row + int64_t(x) * channels);
        }
    }
    return kStatusOk;
}

}  // namespace imaging
