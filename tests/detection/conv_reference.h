// Scalar reference of the detector's convolutions, written straight from
// their definition, for the kernel tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "detection/cnn_types.h"

namespace conv_ref {

// A layer with owned random weights and biases.
struct Layer {
    std::vector<float> w, b;
    CNN_Weights rec;
    Layer(int K, int S, int D, int count, std::mt19937& rng, float scale = 0.1f) {
        std::uniform_real_distribution<float> u(-1.f, 1.f);
        w.resize(size_t(count) * K * K * D);
        b.resize(count);
        for (float& v : w) v = u(rng) * scale;
        for (float& v : b) v = u(rng);
        rec.kw = rec.kh = K;
        rec.depth_in = D;
        rec.count_out = count;
        rec.stride = S;
        rec.name = "test";
        rec.weights = w.data();
        rec.bias = b.data();
        rec.flag = 1;
    }
};

struct Expect {
    std::vector<double> value;  // interleaved [y][x][o]
    std::vector<double> scale;  // sum of |terms|, for the tolerance
    int w = 0, h = 0, depth = 0;
    PointT<int> valid{0, 0};
};

// out(o, x, y) = act(bias[o] + sum of w[o, ky, kx, c] * in(S x - K/2 + kx, S y - K/2 + ky, c))
// over taps inside tapW x tapH, for positions inside the output's extent;
// `border` is the value outside it (NaN: the bias).
template <class In>
Expect convolve(const CNN_Weights& l, const In* in, int W, int H, int rowStride, const PointT<int>* valid, int tapW,
                int tapH, int mode, bool biasBorder, int channels) {
    const int K = l.kw, S = l.stride, D = l.depth_in;
    Expect e;
    e.w = W / S;
    e.h = H / S;
    e.depth = l.count_out;
    e.valid = {e.w, e.h};
    if (valid) {
        e.valid.x = std::min(valid->x > 0 ? (valid->x - 1) / S + 1 : 0, e.w);
        e.valid.y = std::min(valid->y > 0 ? (valid->y - 1) / S + 1 : 0, e.h);
    }
    e.value.assign(size_t(e.w) * e.h * e.depth, 0.0);
    e.scale.assign(e.value.size(), 0.0);
    for (int y = 0; y < e.h; ++y)
        for (int x = 0; x < e.w; ++x)
            for (int o = 0; o < e.depth; ++o) {
                const size_t at = (size_t(y) * e.w + x) * e.depth + o;
                const bool inside = x < e.valid.x && y < e.valid.y && o < channels;
                if (!inside) {
                    e.value[at] = biasBorder && o < channels ? l.bias[o] : 0.0;
                    continue;
                }
                double s = l.bias[o], a = std::fabs(l.bias[o]);
                for (int ky = 0; ky < K; ++ky)
                    for (int kx = 0; kx < K; ++kx) {
                        const int ix = S * x - K / 2 + kx, iy = S * y - K / 2 + ky;
                        if (ix < 0 || iy < 0 || ix >= tapW || iy >= tapH) continue;
                        for (int c = 0; c < D; ++c) {
                            const double t = double(l.weights[((size_t(o) * K + ky) * K + kx) * D + c]) *
                                             double(in[size_t(iy) * rowStride + size_t(ix) * D + c]);
                            s += t;
                            a += std::fabs(t);
                        }
                    }
                if (mode == 3 && s < 0) s = 0;
                e.value[at] = s;
                e.scale[at] = a;
            }
    return e;
}

}  // namespace conv_ref
