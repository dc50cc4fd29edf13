// The two builds of the fast convolution bodies (plain, and AVX2/FMA where
// the processor has it) agree with each other within float rounding, and a
// convolution computed in bands of output rows equals the whole.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tflite/fast_kernels.h"

using namespace zeva::tfl;

// Skipped where the processor lacks AVX2/FMA, since the avx2 body cannot run there; each geometry
// below is then run through both builds of the full and the depthwise convolution.
TEST(TFLiteFastKernels, PlainAndAvx2BuildsAgree) {
    if (!fast_kernels_have_avx2()) GTEST_SKIP() << "no AVX2/FMA here";
    // One case: input height, width and channels, output channels, a square kernel size, and a
    // stride and dilation shared by both axes.
    struct G {
        int H, W, C, O, K, stride, dilation;
        Padding padding;
    } cases[] = {{9, 7, 3, 5, 3, 2, 1, Padding::Same},    {8, 8, 16, 40, 1, 1, 1, Padding::Valid},
                 {13, 11, 3, 48, 3, 2, 1, Padding::Same}, {10, 10, 8, 16, 3, 1, 2, Padding::Same},
                 {12, 9, 20, 20, 5, 2, 1, Padding::Valid},
                 // rows wide enough for blocks of four pixels, channel counts
                 // with and without a rest beyond blocks of 8 and 16
                 {12, 40, 3, 16, 3, 2, 1, Padding::Same}, {6, 14, 64, 64, 1, 1, 1, Padding::Valid},
                 {9, 21, 5, 13, 3, 1, 1, Padding::Same},  {7, 30, 12, 24, 3, 2, 2, Padding::Valid}};
    // A fixed seed draws the same inputs on every run, so a failing element index reproduces.
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    for (const G& c : cases) {
        SCOPED_TRACE(testing::Message() << c.H << "x" << c.W << "x" << c.C << " -> " << c.O << " k" << c.K);
        ConvGeometry g{};
        g.N = 1, g.H = c.H, g.W = c.W, g.C = c.C, g.O = c.O, g.KH = c.K, g.KW = c.K;
        g.strideH = g.strideW = c.stride;
        g.dilationH = g.dilationW = c.dilation;
        // Output size and leading padding come from the library's window helpers, so each case
        // gets the geometry the padding rule tested in PaddingRule gives.
        g.OH = window_output_size(c.padding, c.H, c.K, c.stride, c.dilation);
        g.OW = window_output_size(c.padding, c.W, c.K, c.stride, c.dilation);
        g.padTop = window_padding(g.OH, c.H, c.K, c.stride, c.dilation);
        g.padLeft = window_padding(g.OW, c.W, c.K, c.stride, c.dilation);
        g.activation = Activation::Relu6;
        // The weight buffer holds K*K*C*O values for the full convolution; the depthwise pass
        // reuses it with O set to C, reading only its first K*K*C values.
        std::vector<float> x(size_t(c.H) * c.W * c.C), w(size_t(c.K) * c.K * c.C * c.O), b(c.O);
        for (float& v : x) v = u(gen);
        for (float& v : w) v = u(gen);
        for (float& v : b) v = u(gen);
        const size_t n = size_t(g.OH) * g.OW * c.O;
        std::vector<float> plain(n), avx2(n);
        fast_conv_plain(g, x.data(), w.data(), b.data(), plain.data());
        fast_conv_avx2(g, x.data(), w.data(), b.data(), avx2.data());
        // The tolerance is 1e-5 times 6, the largest value Relu6 lets through, so it bounds
        // rounding differences near the top of the output range.
        for (size_t i = 0; i < n; ++i) ASSERT_NEAR(plain[i], avx2[i], 1e-5 * 6) << i;
        // Depthwise: one channel a filter, weights [KH][KW][C].
        g.O = c.C;
        // Depthwise output keeps one value per input channel at each output pixel, so its size
        // uses C rather than the full convolution's O.
        const size_t nd = size_t(g.OH) * g.OW * c.C;
        std::vector<float> dp(nd), da(nd);
        fast_depthwise_plain(g, x.data(), w.data(), b.data(), dp.data());
        fast_depthwise_avx2(g, x.data(), w.data(), b.data(), da.data());
        for (size_t i = 0; i < nd; ++i) ASSERT_NEAR(dp[i], da[i], 1e-5 * 6) << i;
    }
}

// Two pictures of 11x17 with a 3x3 SAME stride-1 window keep OH=11 and OW=17; bands count output
// rows across both pictures, 0 to 22, so a band can start in one picture and end in the next.
TEST(TFLiteFastKernels, BandsOfRowsGiveTheWholeResult) {
    ConvGeometry g{};
    g.N = 2, g.H = 11, g.W = 17, g.C = 8, g.O = 24, g.KH = g.KW = 3;
    g.strideH = g.strideW = 1;
    g.dilationH = g.dilationW = 1;
    // SAME at stride 1 keeps the size: OH = 11, and need = (11-1)*1 + 3 - 11 = 2, so one padding
    // row goes before.
    g.OH = window_output_size(Padding::Same, g.H, 3, 1, 1);
    g.OW = window_output_size(Padding::Same, g.W, 3, 1, 1);
    g.padTop = window_padding(g.OH, g.H, 3, 1, 1);
    g.padLeft = window_padding(g.OW, g.W, 3, 1, 1);
    g.activation = Activation::Relu;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::vector<float> x(size_t(g.N) * g.H * g.W * g.C), w(size_t(9) * g.C * g.O), b(size_t(g.O));
    for (float& v : x) v = u(gen);
    for (float& v : w) v = u(gen);
    for (float& v : b) v = u(gen);
    using Kernel = void (*)(const ConvGeometry&, const float*, const float*, const float*, float*);
    // Each kernel is paired with the channel count its output has: O for the full convolution, C
    // for the depthwise one.
    const struct {
        Kernel kernel;
        int channels;
    } kernels[] = {{fast_conv_plain, g.O}, {fast_depthwise_plain, g.C}, {fast_conv_avx2, g.O},
                   {fast_depthwise_avx2, g.C}};
    for (const auto& k : kernels) {
        // The AVX2 entries are skipped without AVX2/FMA; the plain ones are still checked.
        if ((k.kernel == fast_conv_avx2 || k.kernel == fast_depthwise_avx2) && !fast_kernels_have_avx2()) continue;
        ConvGeometry whole = g;
        whole.O = k.channels;
        const size_t n = size_t(g.N) * g.OH * g.OW * size_t(k.channels);
        // banded starts at -7, which ReLU never outputs, so any element that no band writes fails
        // the comparison below.
        std::vector<float> once(n), banded(n, -7.f);
        k.kernel(whole, x.data(), w.data(), b.data(), once.data());
        // Bands across the two pictures' boundary, one of a single row.
        for (const auto& band : {std::pair<int, int>{0, 5}, {5, 6}, {6, 15}, {15, 2 * g.OH}}) {
            ConvGeometry part = whole;
            part.rowBegin = band.first, part.rowEnd = band.second;
            // Each call gets the whole input and the shared output buffer and is given only its
            // band's rows; the four bands together cover rows 0 to 22 once.
            k.kernel(part, x.data(), w.data(), b.data(), banded.data());
        }
        // Equality is exact: a band must compute every element with the same arithmetic as the
        // single whole-range call.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(once[i], banded[i]) << i;
    }
}
