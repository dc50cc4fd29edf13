// Rotation about a point with bilinear sampling. A neighbour outside the
// image takes, per channel, the largest value among the neighbours inside,
// so edges are not darkened by the outside.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "zeva.hpp"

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

// One destination row of C-channel pixels: the same arithmetic as
// Sampler::sample, with the channel count known to the compiler.
template <int C>
void rotate_row(const Sampler& sampler, unsigned char* d, int y, int x0, int x1, float cx, float cy, float c, float s) {
    const float dy = float(y) - cy;
    float fallback[C];
    for (int x = x0; x < x1; ++x) {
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
            continue;
        }
        if (!sampler.sample(sx, sy, fallback)) {
            for (int k = 0; k < C; ++k) px[k] = 0;
            continue;
        }
        for (int k = 0; k < C; ++k) px[k] = to_byte(double(fallback[k]) + 0.5);
    }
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
        for (int y0 = 0; y0 < height; y0 += kTileH)
            for (int x0 = 0; x0 < width; x0 += kTileW) {
                const int x1 = std::min(width, x0 + kTileW);
                for (int y = y0; y < std::min(height, y0 + kTileH); ++y) {
                    unsigned char* d = dst + int64_t(y) * dstStep;
                    if (channels == 3)
                        rotate_row<3>(sampler, d, y, x0, x1, cx, cy, c, s);
                    else
                        rotate_row<4>(sampler, d, y, x0, x1, cx, cy, c, s);
                }
            }
    }
    return 0;
}
