// Rotation about a point with bilinear sampling. A neighbour outside the
// image takes, per channel, the largest value among the neighbours inside,
// so edges are not darkened by the outside.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "primitives/cpu_features.h"
#include "zeva.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEVA_ROTATE_AVX2 1
#endif

namespace {

struct Sampler {
    const unsigned char* src;
    int width, height, srcStep, channels;

    // Bilinear value of channel k at the source position (sx, sy), before
    // rounding; false when the pixel becomes 0.
    bool sample(float sx, float sy, float* out) const {
        const int ix = int(sx), iy = int(sy);
        if (ix < -1) return false;
        const float fx = std::fabs(sx - float(ix)), fy = std::fabs(sy - float(iy));
        if (ix >= 0 && iy >= 0 && ix + 1 < width && iy + 1 < height) {  // all four neighbours inside
            const unsigned char* p = src + int64_t(iy) * srcStep + int64_t(ix) * channels;
            const unsigned char* q = p + srcStep;
            const float w0 = (1 - fx) * (1 - fy), w1 = fx * (1 - fy), w2 = (1 - fx) * fy, w3 = fx * fy;
            for (int k = 0; k < channels; ++k)
                out[k] = w0 * float(p[k]) + w1 * float(p[k + channels]) + w2 * float(q[k]) + w3 * float(q[k + channels]);
            return true;
        }
        const int xs[4] = {ix, ix + 1, ix, ix + 1}, ys[4] = {iy, iy, iy + 1, iy + 1};
        bool inside[4];
        bool any = false;
        for (int n = 0; n < 4; ++n) {
            inside[n] = xs[n] >= 0 && xs[n] < width && ys[n] >= 0 && ys[n] < height;
            any = any || inside[n];
        }
        if (!any) return false;
        const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        for (int k = 0; k < channels; ++k) {
            int v[4];
            int best = 0;
            for (int n = 0; n < 4; ++n)
                if (inside[n]) {
                    v[n] = src[int64_t(ys[n]) * srcStep + int64_t(xs[n]) * channels + k];
                    if (v[n] > best) best = v[n];
                }
            for (int n = 0; n < 4; ++n)
                if (!inside[n]) v[n] = best;
            out[k] = w[0] * float(v[0]) + w[1] * float(v[1]) + w[2] * float(v[2]) + w[3] * float(v[3]);
        }
        return true;
    }
};

inline unsigned char to_byte(double v) { return v >= 255.0 ? 255 : (v > 0 ? (unsigned char)(int(v)) : 0); }

// The pixel at x of a destination row: the same arithmetic as
// Sampler::sample, with the channel count known to the compiler.
template <int C>
inline void rotate_pixel(const Sampler& sampler, unsigned char* d, int x, float dy, float cx, float cy, float c,
                         float s) {
    const float dx = float(x) - cx;
    const float sx = cx + dx * c - dy * s, sy = cy + dx * s + dy * c;
    const int ix = int(sx), iy = int(sy);
    unsigned char* px = d + int64_t(x) * C;
    if (ix >= 0 && iy >= 0 && ix + 1 < sampler.width && iy + 1 < sampler.height) {
        const float fx = std::fabs(sx - float(ix)), fy = std::fabs(sy - float(iy));
        const float w0 = (1 - fx) * (1 - fy), w1 = fx * (1 - fy), w2 = (1 - fx) * fy, w3 = fx * fy;
        const unsigned char* p = sampler.src + int64_t(iy) * sampler.srcStep + int64_t(ix) * C;
        const unsigned char* q = p + sampler.srcStep;
        for (int k = 0; k < C; ++k)
            px[k] = to_byte(double(w0 * float(p[k]) + w1 * float(p[k + C]) + w2 * float(q[k]) + w3 * float(q[k + C])) + 0.5);
        return;
    }
    float fallback[C];
    if (!sampler.sample(sx, sy, fallback)) {
        for (int k = 0; k < C; ++k) px[k] = 0;
        return;
    }
    for (int k = 0; k < C; ++k) px[k] = to_byte(double(fallback[k]) + 0.5);
}

#if ZEVA_ROTATE_AVX2
// Eight pixels from x with the arithmetic of rotate_pixel in vector form
// (the same operations in the same order, so the same bytes) where all four
// neighbours lie inside the image with a byte to spare to the right (each
// neighbour is read as one 32-bit word); the other lanes pixel by pixel.
// All eight wholly outside become 0 at once; false, with nothing written,
// when no lane has its neighbours inside but some sample the edge.
template <int C>
ZEVA_TARGET_AVX2 bool rotate_eight_avx2(const Sampler& sampler, unsigned char* d, int x, float dy, float cx, float cy,
                                        float c, float s) {
    const __m256 xs = _mm256_add_ps(_mm256_set1_ps(float(x)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 dx = _mm256_sub_ps(xs, _mm256_set1_ps(cx));
    const __m256 vc = _mm256_set1_ps(c), vs = _mm256_set1_ps(s);
    const __m256 sx = _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(cx), _mm256_mul_ps(dx, vc)), _mm256_set1_ps(dy * s));
    const __m256 sy = _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(cy), _mm256_mul_ps(dx, vs)), _mm256_set1_ps(dy * c));
    const __m256i ix = _mm256_cvttps_epi32(sx), iy = _mm256_cvttps_epi32(sy);
    // ix >= 0, iy >= 0, ix + 2 < width (C == 3: the word of the right
    // neighbour ends one byte after it), ix + 1 < width, iy + 1 < height.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i right = _mm256_set1_epi32(C == 3 ? sampler.width - 2 : sampler.width - 1);
    const __m256i bottom = _mm256_set1_epi32(sampler.height - 1);
    const __m256i outside = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi32(zero, ix), _mm256_cmpgt_epi32(zero, iy)),
        _mm256_or_si256(_mm256_cmpgt_epi32(ix, _mm256_sub_epi32(right, _mm256_set1_epi32(1))),
                        _mm256_cmpgt_epi32(iy, _mm256_sub_epi32(bottom, _mm256_set1_epi32(1)))));
    const int insideLanes = ~_mm256_movemask_ps(_mm256_castsi256_ps(outside)) & 0xff;
    if (insideLanes == 0) {
        // No neighbour inside for any of the eight: all become 0.
        const __m256i minusOne = _mm256_set1_epi32(-1);
        const __m256i none = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpgt_epi32(minusOne, ix), _mm256_cmpgt_epi32(minusOne, iy)),
            _mm256_or_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(sampler.width - 1)),
                            _mm256_cmpgt_epi32(iy, _mm256_set1_epi32(sampler.height - 1))));
        if (_mm256_movemask_ps(_mm256_castsi256_ps(none)) != 0xff) return false;
        std::memset(d + int64_t(x) * C, 0, 8 * C);
        return true;
    }
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 fx = _mm256_and_ps(_mm256_sub_ps(sx, _mm256_cvtepi32_ps(ix)), absMask);
    const __m256 fy = _mm256_and_ps(_mm256_sub_ps(sy, _mm256_cvtepi32_ps(iy)), absMask);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
    const __m256 w0 = _mm256_mul_ps(gx, gy), w1 = _mm256_mul_ps(fx, gy), w2 = _mm256_mul_ps(gx, fy), w3 = _mm256_mul_ps(fx, fy);
    // Byte offsets of the top-left neighbours (below 2^31: checked by the caller).
    __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(iy, _mm256_set1_epi32(sampler.srcStep)),
                                      _mm256_mullo_epi32(ix, _mm256_set1_epi32(C)));
    if (insideLanes != 0xff) {  // lanes outside read the first inside lane's neighbours (results dropped)
        alignas(32) int32_t o[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(o), offset);
        offset = _mm256_blendv_epi8(offset, _mm256_set1_epi32(o[__builtin_ctz(unsigned(insideLanes))]), outside);
    }
    // Words loaded one by one: faster than the gather instruction where its
    // microcode is slow, and no slower elsewhere.
    alignas(32) int32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), offset);
    const unsigned char* base = sampler.src;
    const int64_t down = sampler.srcStep;
    uint32_t w[4][8];
    for (int j = 0; j < 8; ++j) {
        const unsigned char* p = base + at[j];
        std::memcpy(&w[0][j], p, 4);
        std::memcpy(&w[1][j], p + C, 4);
        std::memcpy(&w[2][j], p + down, 4);
        std::memcpy(&w[3][j], p + down + C, 4);
    }
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[0]));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[1]));
    const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[2]));
    const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[3]));
    const __m256i byteMask = _mm256_set1_epi32(0xff);
    __m256i out = zero;
    for (int k = 0; k < C; ++k) {
        const __m128i shift = _mm_cvtsi32_si128(8 * k);
#define ZEVA_CHANNEL(v) _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(v, shift), byteMask))
        __m256 v = _mm256_mul_ps(w0, ZEVA_CHANNEL(p0));
        v = _mm256_add_ps(v, _mm256_mul_ps(w1, ZEVA_CHANNEL(p1)));
        v = _mm256_add_ps(v, _mm256_mul_ps(w2, ZEVA_CHANNEL(q0)));
        v = _mm256_add_ps(v, _mm256_mul_ps(w3, ZEVA_CHANNEL(q1)));
#undef ZEVA_CHANNEL
        // to_byte(double(v) + 0.5): in double, clamped to 0..255, truncated.
        const __m256d half = _mm256_set1_pd(0.5), top = _mm256_set1_pd(255.0), low = _mm256_setzero_pd();
        const __m256d lo = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), half), low), top);
        const __m256d hi = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), half), low), top);
        const __m256i b = _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
        out = _mm256_or_si256(out, _mm256_sll_epi32(b, shift));
    }
    alignas(32) uint32_t words[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), out);
    unsigned char* px = d + int64_t(x) * C;
    for (int j = 0; j < 8; ++j) std::memcpy(px + j * C, &words[j], C);
    if (insideLanes != 0xff)
        for (int j = 0; j < 8; ++j)
            if (!(insideLanes >> j & 1)) rotate_pixel<C>(sampler, d, x + j, dy, cx, cy, c, s);
    return true;
}
#endif

// One destination row of C-channel pixels from x0 to x1.
template <int C>
void rotate_row(const Sampler& sampler, unsigned char* d, int y, int x0, int x1, float cx, float cy, float c, float s,
                bool eights) {
    const float dy = float(y) - cy;
    int x = x0;
#if ZEVA_ROTATE_AVX2
    if (eights)
        for (; x + 8 <= x1; x += 8)
            if (!rotate_eight_avx2<C>(sampler, d, x, dy, cx, cy, c, s))
                for (int i = x; i < x + 8; ++i) rotate_pixel<C>(sampler, d, i, dy, cx, cy, c, s);
#else
    (void)eights;
#endif
    for (; x < x1; ++x) rotate_pixel<C>(sampler, d, x, dy, cx, cy, c, s);
}

}  // namespace

int RotateCenterBilinear(const unsigned char* src, int width, int height, int srcStep, unsigned char* dst, int dstStep,
                         double angle, double centerX, double centerY, int channels) {
    if (width <= 0 || height <= 0 || channels <= 0) return 0;
    const float a = float(angle * 3.1415927410125732 / 180.0);
    const float s = std::sin(a), c = std::cos(a);
    const float cx = float(centerX), cy = float(centerY);
    const Sampler sampler{src, width, height, srcStep, channels};
    std::vector<float> value(static_cast<size_t>(channels));
    for (int y = 0; y < height; ++y) {
        unsigned char* d = dst + int64_t(y) * dstStep;
        const float dy = float(y) - cy;
        if (channels == 1) {
            // Positions advance by (c, s) per column from column -1.
            float sx = cx + (-1.0f - cx) * c - dy * s, sy = cy + (-1.0f - cx) * s + dy * c;
            for (int x = 0; x < width; ++x) {
                sx += c;
                sy += s;
                float v;
                d[x] = sampler.sample(sx, sy, &v) ? to_byte(double(v + 0.5f)) : 0;
            }
            continue;
        }
        if (channels == 3 || channels == 4) continue;  // below, in tiles
        for (int x = 0; x < width; ++x) {
            const float dx = float(x) - cx;
            const float sx = cx + dx * c - dy * s, sy = cy + dx * s + dy * c;
            unsigned char* px = d + int64_t(x) * channels;
            if (!sampler.sample(sx, sy, value.data())) {
                for (int k = 0; k < channels; ++k) px[k] = 0;
                continue;
            }
            for (int k = 0; k < channels; ++k) px[k] = to_byte(double(value[size_t(k)]) + 0.5);
        }
    }
    if (channels == 3 || channels == 4) {
        // Tiles keep the source pixels that neighbouring destination pixels
        // read in cache, whatever the angle.
        constexpr int kTileW = 64, kTileH = 32;
        // Eight pixels at once where 32-bit byte offsets reach every pixel.
        const bool eights = primitives::have_avx2() && int64_t(height) * srcStep + int64_t(width) * channels < (int64_t(1) << 31);
        for (int y0 = 0; y0 < height; y0 += kTileH)
            for (int x0 = 0; x0 < width; x0 += kTileW) {
                const int x1 = std::min(width, x0 + kTileW);
                for (int y = y0; y < std::min(height, y0 + kTileH); ++y) {
                    unsigned char* d = dst + int64_t(y) * dstStep;
                    if (channels == 3)
                        rotate_row<3>(sampler, d, y, x0, x1, cx, cy, c, s, eights);
                    else
                        rotate_row<4>(sampler, d, y, x0, x1, cx, cy, c, s, eights);
                }
            }
    }
    return 0;
}
