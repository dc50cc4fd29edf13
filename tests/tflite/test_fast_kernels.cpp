// The two builds of the fast convolution bodies (plain, and AVX2/FMA where
// the processor has it) agree with each other within float rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tflite/fast_kernels.h"

using namespace zeva::tfl;

TEST(TFLiteFastKernels, PlainAndAvx2BuildsAgree) {
    if (!fast_kernels_have_avx2()) GTEST_SKIP() << "no AVX2/FMA here";
    struct G {
        int H, W, C, O, K, stride, dilation;
        Padding padding;
    } cases[] = {{9, 7, 3, 5, 3, 2, 1, Padding::Same},    {8, 8, 16, 40, 1, 1, 1, Padding::Valid},
                 {13, 11, 3, 48, 3, 2, 1, Padding::Same}, {10, 10, 8, 16, 3, 1, 2, Padding::Same},
                 {12, 9, 20, 20, 5, 2, 1, Padding::Valid}};
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    for (const G& c : cases) {
        ConvGeometry g{};
        g.N = 1, g.H = c.H, g.W = c.W, g.C = c.C, g.O = c.O, g.KH = c.K, g.KW = c.K;
        g.strideH = g.strideW = c.stride;
        g.dilationH = g.dilationW = c.dilation;
        g.OH = window_output_size(c.padding, c.H, c.K, c.stride, c.dilation);
        g.OW = window_output_size(c.padding, c.W, c.K, c.stride, c.dilation);
        g.padTop = window_padding(g.OH, c.H, c.K, c.stride, c.dilation);
        g.padLeft = window_padding(g.OW, c.W, c.K, c.stride, c.dilation);
        g.activation = Activation::Relu6;
        std::vector<float> x(size_t(c.H) * c.W * c.C), w(size_t(c.K) * c.K * c.C * c.O), b(c.O);
        for (float& v : x) v = u(gen);
        for (float& v : w) v = u(gen);
        for (float& v : b) v = u(gen);
        const size_t n = size_t(g.OH) * g.OW * c.O;
        std::vector<float> plain(n), avx2(n);
        fast_conv_plain(g, x.data(), w.data(), b.data(), plain.data());
        fast_conv_avx2(g, x.data(), w.data(), b.data(), avx2.data());
        for (size_t i = 0; i < n; ++i) ASSERT_NEAR(plain[i], avx2[i], 1e-5 * 6) << i;
        // Depthwise: one channel a filter, weights [KH][KW][C].
        g.O = c.C;
        const size_t nd = size_t(g.OH) * g.OW * c.C;
        std::vector<float> dp(nd), da(nd);
        fast_depthwise_plain(g, x.data(), w.data(), b.data(), dp.data());
        fast_depthwise_avx2(g, x.data(), w.data(), b.data(), da.data());
        for (size_t i = 0; i < nd; ++i) ASSERT_NEAR(dp[i], da[i], 1e-5 * 6) << i;
    }
}
