// Slow scalar reference of the recognition network's kernels and forward
// pass, written straight from their definitions, for the tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "detection/cnn_types.h"

namespace rec_ref {

// Owned random weights of one layer in the recognition order.
struct Layer {
    // w holds count filters of K*K*D weights each, laid out [output][input channel][kernel
    // row][kernel column] as conv_layer reads them, and b holds one bias per output. rec points
    // into both vectors, so it stays valid only while this Layer lives and its vectors keep their
    // storage.
    std::vector<float> w, b;
    CNN_Weights rec;
    // Weights are normal draws times scale and biases normal draws times 0.1, so a fixed rng seed
    // gives the same layer on every run; the kernel is square and the stride is 1.
    Layer(int K, int D, int count, std::mt19937& rng, float scale) {
        std::normal_distribution<float> n(0.f, 1.f);
        w.resize(size_t(count) * K * K * D);
        b.resize(size_t(count));
        for (float& v : w) v = n(rng) * scale;
        for (float& v : b) v = n(rng) * 0.1f;
        rec.kw = rec.kh = K;
        rec.depth_in = D;
        rec.count_out = count;
        rec.stride = 1;
        rec.name = "test";
        rec.weights = w.data();
        rec.bias = b.data();
    }
};

// Output plane of a K x K stride-S kernel on a padded planar input,
// summed in the kernels' order (channels, kernel rows, row sums).
inline std::vector<float> conv_plane(const Tensor3& in, const float* w, int K, int S) {
    // The input already carries its border, so this is a valid convolution: for example a padded
    // width of 14 with K 3 and S 2 gives (14 - 2) / 2 = 6 columns. Sizes that come out negative
    // are clamped to an empty plane.
    const int wo = (in.width - (K - 1)) / S, ho = (in.height - (K - 1)) / S;
    std::vector<float> out(size_t(std::max(wo, 0)) * std::max(ho, 0), 0.f);
    // Each kernel row is summed into s before it is added to the output, so float rounding stays
    // close to the kernels' own summation order.
    for (int c = 0; c < in.depth; ++c)
        for (int y = 0; y < ho; ++y)
            for (int ky = 0; ky < K; ++ky)
                for (int x = 0; x < wo; ++x) {
                    float s = 0;
                    for (int kx = 0; kx < K; ++kx)
                        s += w[(size_t(c) * K + ky) * K + kx] * in.at(c, S * x + kx, S * y + ky);
                    out[size_t(y) * wo + x] += s;
                }
    return out;
}

// Full "same" convolution of one layer (zero border), bias added.
inline Tensor3 conv_layer(const Tensor3& in, const CNN_Weights& l) {
    // p = K / 2 is the zero border on each side, so the output keeps the input's W x H size.
    const int K = l.kw, p = K / 2, W = in.width, H = in.height;
    Tensor3 out(l.count_out, W, H, 0, PointT<int>{W, H});
    std::vector<float> acc(size_t(W) * H);
    for (int o = 0; o < l.count_out; ++o) {
        // Each output plane's accumulator starts at that output's bias.
        std::fill(acc.begin(), acc.end(), l.bias[o]);
        for (int c = 0; c < l.depth_in; ++c)
            for (int ky = 0; ky < K; ++ky)
                for (int kx = 0; kx < K; ++kx) {
                    const float wv = l.weights[((size_t(o) * l.depth_in + c) * K + ky) * K + kx];
                    for (int y = 0; y < H; ++y) {
                        const int sy = y + ky - p;
                        // Source rows outside the picture are skipped, which acts as a zero
                        // border.
                        if (sy < 0 || sy >= H) continue;
                        const float* row = &in.data[(size_t(c) * H + sy) * W];
                        float* dst = &acc[size_t(y) * W];
                        // The column range is clipped so that x + kx - p stays in [0, W): with W
                        // 10 and K 3 (p 1), kx 0 gives x from 1 to 9 and kx 2 gives x from 0 to 8.
                        const int x0 = std::max(0, p - kx), x1 = std::min(W, W + p - kx);
                        for (int x = x0; x < x1; ++x) dst[x] += wv * row[x + kx - p];
                    }
                }
        std::copy(acc.begin(), acc.end(), out.data.begin() + size_t(o) * W * H);
    }
    return out;
}

// Max-feature-map: output channel c keeps the element-wise maximum of channels c, c + out, c + 2 *
// out and so on. For example, depth 8 with ways 2 compares channel 0 with channel 4. A depth that
// is not a multiple of ways drops its trailing channels through the integer division.
inline void mfm(Tensor3& t, int ways) {
    const int out = t.depth / ways;
    const size_t plane = size_t(t.width) * t.height;
    std::vector<float> d(out * plane);
    for (int c = 0; c < out; ++c)
        for (size_t j = 0; j < plane; ++j) {
            float m = t.data[c * plane + j];
            for (int g = 1; g < ways; ++g) m = std::max(m, t.data[(c + g * out) * plane + j]);
            d[c * plane + j] = m;
        }
    t.depth = out;
    t.data.assign(d.begin(), d.end());
}

// A 2 x 2 max pool with stride 2; an odd width or height loses its last column or row.
inline void pool(Tensor3& t) {
    const int w = t.width / 2, h = t.height / 2;
    Tensor3 o(t.depth, w, h, 0, PointT<int>{w, h});
    for (int c = 0; c < t.depth; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                o.at(c, x, y) = std::max(std::max(t.at(c, 2 * x, 2 * y), t.at(c, 2 * x + 1, 2 * y)),
                                         std::max(t.at(c, 2 * x, 2 * y + 1), t.at(c, 2 * x + 1, 2 * y + 1)));
    // t takes on the new width and height as well as the new data.
    t = o;
}

}  // namespace rec_ref
