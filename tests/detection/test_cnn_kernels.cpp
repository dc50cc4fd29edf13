/*
 * Tests the detector's convolution kernels against the scalar reference conv_ref::convolve. Each
 * test runs once per instruction set through the Kernels fixture, which forces that engine with
 * cnn_kernels::force_ops and skips when the processor lacks it. Covered are the general dispatcher
 * CNN_Weights::convolve, fixed-shape by-depth and byte-input layers, the first layer fused with
 * pooling, two layers run as one, and activation modes. expect_matches compares a Tensor3 with a
 * reference within a tolerance scaled by the sum of the absolute terms. Engine-independent tests
 * check the AVX-512 lanes routine exactly, plus the dispatcher's refusals and extent rules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "conv_reference.h"
#include "detection/blocked_weights.h"
#include "detection/cnn_kernels.h"
#include "detection/cnn_types.h"
#include "detection/detection_cnn.h"
#include "detection/tensor_allocator.h"
#include "zeva.h"

namespace {

using conv_ref::Layer;

std::vector<float> random_map(int W, int H, int D, std::mt19937& rng) {
    // Inputs in [-1, 2) give sums of both signs, so the ReLU and linear modes give different
    // values.
    std::uniform_real_distribution<float> u(-1.f, 2.f);
    std::vector<float> m(size_t(W) * H * D);
    for (float& v : m) v = u(rng);
    return m;
}

// Runs every test once per instruction set the processor has.
class Kernels : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Every test starts from a freshly initialised library; TearDown calls ZEVA_Finalize to
        // close it.
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        if (GetParam() == "avx2") {
            // A null result means the engine is unavailable, so the test is skipped rather than
            // run on another engine.
            if (!cnn_kernels::avx2_ops()) GTEST_SKIP() << "no AVX2/FMA";
            cnn_kernels::force_ops(cnn_kernels::avx2_ops());
        } else if (GetParam() == "avx512") {
            if (!cnn_kernels::avx512_ops()) GTEST_SKIP() << "no AVX-512";
            cnn_kernels::force_ops(cnn_kernels::avx512_ops());
        } else {
            cnn_kernels::force_ops(&cnn_kernels::portable_ops());
        }
    }
    void TearDown() override {
        // Forcing is undone before the library is finalised, in the reverse order of SetUp.
        cnn_kernels::force_ops(nullptr);
        ZEVA_Finalize();
    }
    // Every output starts full of NaN: a kernel that fails to write a
    // value of it shows it.
    const tensor_memory::NanFilledBlocks nanFilled_;
};

// Checks the tensor's size, depth and extent exactly, then reads every value through Tensor3::at
// by channel, x and y, so it works for either layout.
void expect_matches(const Tensor3& t, const conv_ref::Expect& e, const std::string& what) {
    ASSERT_EQ(t.width, e.w) << what;
    ASSERT_EQ(t.height, e.h) << what;
    ASSERT_EQ(t.depth, e.depth) << what;
    ASSERT_EQ(t.valid.x, e.valid.x) << what;
    ASSERT_EQ(t.valid.y, e.valid.y) << what;
    // bad counts every mismatch, but only the first four produce a failure message.
    int bad = 0;
    for (int y = 0; y < e.h; ++y)
        for (int x = 0; x < e.w; ++x)
            for (int o = 0; o < e.depth; ++o) {
                const size_t at = (size_t(y) * e.w + x) * e.depth + o;
                const double got = t.at(o, x, y);
                // The tolerance grows with the sum of absolute terms. For example, terms summing
                // to 1000 in magnitude allow a difference of about 0.002.
                const double tol = 2e-6 * (1.0 + e.scale[at]);
                // Written as !(diff <= tol) so that NaN, the fixture's fill value, counts as a
                // mismatch.
                if (!(std::fabs(got - e.value[at]) <= tol) && ++bad < 5)
                    ADD_FAILURE() << what << " at o=" << o << " x=" << x << " y=" << y << ": " << got << " vs "
                                  << e.value[at];
            }
    EXPECT_EQ(bad, 0) << what;
}

struct DispatchCase {
    int K, S, D, count, W, H;
    PointT<int> valid;  // {0, 0}: none
};

TEST_P(Kernels, DispatcherMatchesReference) {
    std::mt19937 rng(7);
    // Fields are K, S, D, count, W, H and the extent. The cases span pointwise 1 x 1, 3 x 3 at
    // stride 1 and 2, 5 x 5, and 7 x 7 at stride 4. They include maps as small as 1 x 1 and
    // channel counts that are not multiples of 8.
    const DispatchCase cases[] = {
        {1, 1, 128, 32, 8, 8, {0, 0}},   {1, 1, 128, 24, 6, 6, {0, 0}},   {1, 1, 20, 12, 7, 6, {5, 4}},
        {3, 1, 24, 32, 4, 4, {0, 0}},    {3, 1, 32, 32, 2, 3, {0, 0}},    {3, 1, 24, 32, 4, 4, {3, 2}},
        {3, 1, 32, 32, 5, 4, {0, 0}},    {3, 1, 48, 32, 4, 4, {0, 0}},    {3, 1, 32, 7, 1, 1, {0, 0}},
        {3, 1, 256, 4, 12, 12, {9, 7}},  {3, 1, 13, 10, 9, 11, {0, 0}},   {3, 2, 128, 20, 8, 8, {5, 3}},
        {5, 2, 48, 9, 16, 12, {0, 0}},   {5, 1, 5, 6, 9, 7, {8, 6}},      {7, 4, 3, 24, 32, 16, {29, 10}},
        {3, 2, 16, 8, 1, 1, {0, 0}},
    };
    for (const auto& c : cases) {
        for (int mode : {1, 3}) {
            Layer l(c.K, c.S, c.D, c.count, rng);
            auto in = random_map(c.W, c.H, c.D, rng);
            // An extent with x = 0 stands for none, and null is passed.
            const PointT<int>* v = c.valid.x ? &c.valid : nullptr;
            Tensor3 got = mode == 3 ? l.rec.convolve<Tensor3, float, 3>(in.data(), c.W, c.H, c.W * c.D, v)
                                    : l.rec.convolve<Tensor3, float, 1>(in.data(), c.W, c.H, c.W * c.D, v);
            int tapW = c.W, tapH = c.H;
            // For K = 3, S = 1 on maps of 2 to 4 by 2 to 4 with 24 or 32 channels and an extent,
            // the test expects taps outside the extent to be ignored. Every other shape reads taps
            // over the whole map.
            const bool small = c.K == 3 && c.S == 1 && c.W >= 2 && c.W <= 4 && c.H >= 2 && c.H <= 4 &&
                               (c.D == 24 || c.D == 32);
            if (small && v) {
                tapW = v->x;
                tapH = v->y;
            }
            // Pointwise layers are expected to compute only whole groups of 8 channels. For
            // example, count 12 gives 8, and channels 8 to 11 are expected to be 0, like positions
            // outside the extent.
            const int channels = c.K == 1 ? c.count / 8 * 8 : c.count;
            auto e = conv_ref::convolve(l.rec, in.data(), c.W, c.H, c.W * c.D, v, tapW, tapH, mode, false, channels);
            // The dispatcher's result is always expected in layout 1.
            EXPECT_EQ(got.layout, 1);
            expect_matches(got, e,
                           "K" + std::to_string(c.K) + " S" + std::to_string(c.S) + " D" + std::to_string(c.D) +
                               " " + std::to_string(c.W) + "x" + std::to_string(c.H) + " mode " + std::to_string(mode));
        }
    }
}

TEST_P(Kernels, ByDepthKernelsMatchReferenceAndKeepTheBiasOutsideTheExtent) {
    std::mt19937 rng(11);
    struct C {
        int which, W, H;
        PointT<int> valid;
    } cases[] = {{0, 12, 12, {12, 12}}, {0, 8, 8, {5, 3}}, {1, 16, 16, {16, 16}}, {1, 8, 8, {3, 7}}, {3, 8, 8, {5, 3}},
                 {2, 24, 24, {24, 24}}, {2, 16, 12, {9, 5}}, {4, 24, 24, {24, 24}}, {4, 16, 12, {9, 5}}};
    for (const auto& c : cases) {
        // which: 0 (3, 1, 128, 1), 1 (3, 2, 128, 3), 2 (5, 2, 48, 0), 3 the first with an odd channel
        // count, 4 (5, 2, 48, 1)
        const int K = c.which == 2 || c.which == 4 ? 5 : 3, S = c.which == 1 || c.which == 2 || c.which == 4 ? 2 : 1;
        const int D = c.which == 2 || c.which == 4 ? 48 : 128;
        const int count = c.which == 0 ? 42 : (c.which == 1 ? 22 : (c.which == 2 || c.which == 4 ? 64 : 7));
        // In the reference only mode 3 applies ReLU, so modes 0 and 1 are linear. Only the variant
        // whose last template argument is 0 is expected in layout 0.
        const int mode = c.which == 0 || c.which == 3 || c.which == 4 ? 1 : (c.which == 1 ? 3 : 0);
        Layer l(K, S, D, count, rng);
        auto in = random_map(c.W, c.H, D, rng);
        Tensor3 got;
        if (c.which == 0 || c.which == 3) got = l.rec.convolve_byZ_byline<3, 1, 128, 1>(in.data(), c.W, c.H, c.W * D, &c.valid);
        if (c.which == 1) got = l.rec.convolve_byZ_byline<3, 2, 128, 3>(in.data(), c.W, c.H, c.W * D, &c.valid);
        if (c.which == 2) got = l.rec.convolve_byZ_byline<5, 2, 48, 0>(in.data(), c.W, c.H, c.W * D, &c.valid);
        if (c.which == 4) got = l.rec.convolve_byZ_byline<5, 2, 48, 1>(in.data(), c.W, c.H, c.W * D, &c.valid);
        EXPECT_EQ(got.layout, mode == 0 ? 0 : 1);
        // These kernels are expected to hold the bias outside the extent and to compute only an
        // even number of channels. For example, count 7 gives 6, so channel 6 is expected to be 0
        // everywhere.
        auto e = conv_ref::convolve(l.rec, in.data(), c.W, c.H, c.W * D, &c.valid, c.W, c.H, mode, true, count / 2 * 2);
        expect_matches(got, e, "by-depth " + std::to_string(c.which) + " " + std::to_string(c.W));
    }
}

TEST_P(Kernels, ByteKernelMatchesReference) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    struct C {
        int K, S, D, count, W, H;
        PointT<int> valid;
    } cases[] = {{7, 4, 3, 24, 64, 64, {64, 64}}, {7, 4, 3, 24, 128, 64, {70, 33}}, {7, 4, 3, 8, 36, 40, {33, 40}},
                 {5, 1, 1, 96, 20, 18, {20, 18}}};
    for (const auto& c : cases) {
        // Weights lie in [-0.01, 0.01], so each byte tap contributes at most 2.55 in magnitude.
        Layer l(c.K, c.S, c.D, c.count, rng, 0.01f);
        std::vector<unsigned char> in(size_t(c.W) * c.H * c.D);
        for (auto& v : in) v = static_cast<unsigned char>(byte(rng));
        Tensor3 got = c.K == 7 ? l.rec.layer_on_tensor<7, 4, 0>(in.data(), c.W, c.H, c.W * c.D, &c.valid)
                               : l.rec.layer_on_tensor<5, 1, 0>(in.data(), c.W, c.H, c.W * c.D, &c.valid);
        EXPECT_EQ(got.layout, 0);
        // Mode 0 keeps the reference linear; cases such as {70, 33} cut the extent inside the map.
        auto e = conv_ref::convolve(l.rec, in.data(), c.W, c.H, c.W * c.D, &c.valid, c.W, c.H, 0, false, c.count);
        expect_matches(got, e, "bytes K" + std::to_string(c.K));
        if (c.K == 7) {
            // the interleaved form the network uses: the same values
            Tensor3 inter = l.rec.layer_on_tensor<7, 4, 1>(in.data(), c.W, c.H, c.W * c.D, &c.valid);
            EXPECT_EQ(inter.layout, 1);
            expect_matches(inter, e, "bytes K7 interleaved");
        }
    }
}

// The first layer with the rectified pooling fused gives exactly the layer
// followed by the pooling: extents cut at odd and even rows and columns,
// an empty extent, one band and several.
TEST_P(Kernels, PooledByteKernelIsTheLayerThenThePooling) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    struct C {
        int count, W, H;
        PointT<int> valid;
        unsigned threads;
    } cases[] = {{24, 64, 64, {64, 64}, 1},  {24, 128, 72, {70, 33}, 4}, {24, 96, 64, {96, 45}, 3},
                 {8, 40, 48, {33, 40}, 1},   {24, 64, 64, {0, 0}, 2},    {24, 256, 40, {256, 37}, 8},
                 {32, 72, 104, {61, 100}, 5}};
    // The thread count is saved here and restored after the loop.
    int threadsBefore = 1;
    ASSERT_EQ(ZEVA_GetNumThreads(&threadsBefore), ZEVA_SUCCESS);
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.count) + " channels on " + std::to_string(c.W) + " x " +
                                 std::to_string(c.H) + ", " + std::to_string(c.threads) + " threads";
        Layer l(7, 4, 3, c.count, rng, 0.01f);
        std::vector<unsigned char> in(size_t(c.W) * c.H * 3);
        for (auto& v : in) v = static_cast<unsigned char>(byte(rng));
        // Each case runs with its own thread count, from 1 to 8.
        ASSERT_EQ(ZEVA_SetNumThreads(c.threads), ZEVA_SUCCESS);
        Tensor3 layer = l.rec.layer_on_tensor<7, 4, 1>(in.data(), c.W, c.H, c.W * 3, &c.valid);
        // The expected result is the unfused layer in layout 1, passed through the pooling
        // function.
        const Tensor3 want = max_pool_layer_3x3_s2_with_CReLU(layer);
        const Tensor3 got = l.rec.layer_on_tensor_pooled<7, 4>(in.data(), c.W, c.H, c.W * 3, &c.valid);
        EXPECT_EQ(got.depth, want.depth) << what;
        EXPECT_EQ(got.width, want.width) << what;
        EXPECT_EQ(got.height, want.height) << what;
        EXPECT_EQ(got.layout, 1) << what;
        EXPECT_EQ(got.valid.x, want.valid.x) << what;
        EXPECT_EQ(got.valid.y, want.valid.y) << what;
        ASSERT_EQ(got.data.size(), want.data.size()) << what;
        size_t differ = 0;
        // Values must be identical; a NaN on either side counts as a difference.
        for (size_t i = 0; i < want.data.size(); ++i) differ += !(got.data[i] == want.data[i]);
        EXPECT_EQ(differ, 0u) << what;
    }
    // Restored before the odd-size check, so later tests see the earlier thread count.
    ZEVA_SetNumThreads(unsigned(threadsBefore));
    // the pooling's own rule on odd layer sizes
    Layer l(7, 4, 3, 24, rng, 0.01f);
    std::vector<unsigned char> in(size_t(36) * 32 * 3, 7);
    try {
        // 36 x 32 bytes at stride 4 give a 9 x 8 layer. Its odd width is expected to raise the
        // pooling's logic_error.
        l.rec.layer_on_tensor_pooled<7, 4>(in.data(), 36, 32, 36 * 3, nullptr);
        ADD_FAILURE() << "no failure for an odd layer width";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "max_pool_layer_3x3_s2_with_CReLU: size should not be odd");
    }
}

// Two layers run as one give each layer's own values inside the extent
// (zeros outside it; exactly where the layer alone takes the lanes form), with the regrouped weights made for the call or kept
// for the arrays; engines without the lanes form, and layers of different
// shapes, get an empty tensor.
TEST_P(Kernels, JoinedLayersGiveEachLayersValues) {
    std::mt19937 rng(17);
    struct C {
        int a, b, W, H;
        PointT<int> valid;
        bool kept;
    } cases[] = {{84, 42, 24, 24, {24, 18}, false}, {84, 42, 32, 32, {32, 32}, true}, {20, 10, 40, 12, {37, 11}, false},
                 {4, 2, 5, 6, {5, 6}, true}};
    for (const auto& c : cases) {
        // Two 3 x 3, stride-1 layers over the same 128-channel input, with a and b outputs.
        Layer a(3, 1, 128, c.a, rng), b(3, 1, 128, c.b, rng);
        auto in = random_map(c.W, c.H, 128, rng);
        // In kept cases both arrays are registered first, so the joined call can use the shared
        // regroupings.
        if (c.kept) {
            blocked_weights::keep(a.w.data());
            blocked_weights::keep(b.w.data());
        }
        const Tensor3 got = convolve_joined(a.rec, b.rec, in.data(), c.W, c.H, c.W * 128, &c.valid);
        // Engines without lanes_positions are expected to return an empty tensor instead of
        // computing.
        if (!cnn_kernels::ops().lanes_positions) {
            EXPECT_TRUE(got.data.empty());
        } else {
            const std::string what = std::to_string(c.a) + "+" + std::to_string(c.b);
            ASSERT_EQ(got.depth, c.a + c.b) << what;
            ASSERT_EQ(got.layout, 1) << what;
            EXPECT_EQ(got.valid.x, c.valid.x) << what;
            EXPECT_EQ(got.valid.y, c.valid.y) << what;
            const Tensor3 alone[2] = {
                a.rec.convolve_byZ_byline<3, 1, 128, 1>(in.data(), c.W, c.H, c.W * 128, &c.valid),
                b.rec.convolve_byZ_byline<3, 1, 128, 1>(in.data(), c.W, c.H, c.W * 128, &c.valid)};
            size_t differ = 0, nonzero = 0;
            for (int y = 0; y < c.H; ++y)
                for (int x = 0; x < c.W; ++x)
                    for (int o = 0; o < got.depth; ++o) {
                        const bool inside = x < c.valid.x && y < c.valid.y;
                        const float v = got.at(o, x, y);
                        if (!inside) {
                            nonzero += v != 0.f;
                            continue;
                        }
                        // Channels below c.a come from layer a; the rest come from layer b at o -
                        // c.a.
                        const float want = o < c.a ? alone[0].at(o, x, y) : alone[1].at(o - c.a, x, y);
                        // a layer of fewer than 16 channels alone takes the
                        // dot-product form: the same sums, rounded apart
                        const bool lanesAlone = (o < c.a ? c.a : c.b) >= 16;
                        // Layers of at least 16 channels must match exactly. Smaller ones, such as
                        // c.b = 10, may differ by a relative 1e-5.
                        differ += lanesAlone ? !(v == want) : !(std::fabs(v - want) <= 1e-5f * (1.f + std::fabs(want)));
                    }
            EXPECT_EQ(differ, 0u) << what;
            EXPECT_EQ(nonzero, 0u) << what;
        }
        if (c.kept) {
            // The arrays die at the end of the iteration, so they are removed from the kept set.
            blocked_weights::forget(a.w.data());
            blocked_weights::forget(b.w.data());
        }
    }
    Layer a(3, 1, 128, 8, rng), wider(5, 1, 128, 8, rng);
    auto in = random_map(8, 8, 128, rng);
    // Kernel sizes 3 and 5 differ, so the joined call is expected to return an empty tensor.
    EXPECT_TRUE(convolve_joined(a.rec, wider.rec, in.data(), 8, 8, 8 * 128, nullptr).data.empty());
}

TEST_P(Kernels, ActivationByMode) {
    // One tap of weight 1 on a 1 x 1 map: the output is bias + input.
    float w[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0}, b[1] = {0.f}, in[1] = {-0.5f};
    CNN_Weights l;
    l.kw = l.kh = 3;
    l.depth_in = 1;
    l.count_out = 1;
    l.stride = 1;
    l.weights = w;
    l.bias = b;
    // Only the centre tap falls inside the 1 x 1 map, so the sum is -0.5. Mode 3 clamps it to 0
    // and mode 1 keeps it.
    Tensor3 relu = l.convolve<Tensor3, float, 3>(in, 1, 1, 1, nullptr);
    Tensor3 linear = l.convolve<Tensor3, float, 1>(in, 1, 1, 1, nullptr);
    EXPECT_EQ(relu.data[0], 0.f);
    EXPECT_EQ(linear.data[0], -0.5f);
}

// Each Kernels test runs three times. The avx2 and avx512 runs skip on processors without those
// units.
INSTANTIATE_TEST_SUITE_P(Isa, Kernels, ::testing::Values("portable", "avx2", "avx512"));

// The lanes form against its definition summed in the same order with
// fused multiply-adds, so the values must agree exactly: channel counts
// that take one to four blocks, the half-used second block (the pair
// tiles), position counts around the tile sizes, both output layouts.
// Channels past the count are not written.
TEST(LanesEngine, SumsEveryRunInOrderExactly) {
    const cnn_kernels::Ops* e = cnn_kernels::avx512_ops();
    if (!e || !e->lanes_positions) GTEST_SKIP() << "no AVX-512";
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    const int taps = 30;  // two runs: 21 and 9 taps, 40 floats apart
    // By the fields read below, the second run reads 9 inputs starting 40 floats into the
    // position, with weights 21 to 29 of each channel.
    const cnn_kernels::Seg segs[2] = {{0, 0, 21}, {40, 21, 9}};
    // Positions start 12 floats apart and overlap. The extra 64 floats cover the last position
    // reading up to offset 49.
    const ptrdiff_t pstep = 12;
    for (int nch : {9, 16, 17, 20, 24, 25, 40, 64}) {
        std::vector<float> w(size_t(nch) * taps), bias(nch);
        for (float& v : w) v = u(rng);
        for (float& v : bias) v = u(rng);
        std::vector<float> wb(blocked_weights::size(nch, taps));
        blocked_weights::pack(w.data(), nch, taps, wb.data());
        // Distance between blocks of 16 channels in the packed weights, matching pack's layout of
        // taps * 16 floats per block.
        const ptrdiff_t bs = ptrdiff_t(taps) * blocked_weights::kBlock;
        for (int npos : {1, 2, 3, 15, 16, 17, 33}) {
            std::vector<float> in(size_t(npos) * pstep + 64);
            for (float& v : in) v = u(rng);
            for (bool relu : {false, true})
                for (bool planar : {false, true}) {
                    // Interleaved output uses a position stride of nch + 3 and a channel stride of
                    // 1, leaving 3 spare slots per position. Planar output stores one plane of
                    // npos values per channel.
                    const ptrdiff_t dpos = planar ? 1 : nch + 3, dch = planar ? npos : 1;
                    // Filled with -7 so that writes past channel nch - 1 show in the spare slots.
                    std::vector<float> dst(size_t(npos) * (nch + 3), -7.f);
                    e->lanes_positions(in.data(), pstep, npos, segs, 2, wb.data(), bs, nch,
                                       cnn_kernels::Finish{bias.data(), relu}, dst.data(), dpos, dch);
                    int bad = 0;
                    for (int i = 0; i < npos; ++i)
                        for (int o = 0; o < nch; ++o) {
                            float acc = 0.f;
                            for (const auto& sg : segs)
                                for (int k = 0; k < sg.len; ++k)
                                    acc = std::fma(w[size_t(o) * taps + sg.w_off + k],
                                                   in[i * pstep + sg.in_off + k], acc);
                            // The bias is added once after all taps rather than used as the
                            // starting value, keeping the same rounding as the engine.
                            acc += bias[o];
                            // !(acc > 0) sends -0 and NaN to 0 as well as negatives.
                            if (relu && !(acc > 0.f)) acc = 0.f;
                            if (dst[i * dpos + o * dch] != acc && ++bad < 4)
                                ADD_FAILURE() << nch << " channels, " << npos << " positions, position " << i
                                              << " channel " << o << ": " << dst[i * dpos + o * dch] << " vs " << acc;
                        }
                    // Only the interleaved layout has spare slots between positions to check.
                    if (!planar) {
                        for (int i = 0; i < npos; ++i)
                            for (int o = nch; o < nch + 3; ++o) EXPECT_EQ(dst[i * dpos + o], -7.f) << nch;
                    }
                    EXPECT_EQ(bad, 0) << nch << " channels, " << npos << " positions";
                }
        }
    }
}

// Each K, S pair the dispatcher lacks must throw a logic_error carrying exactly its message. The
// input holds 8 x 8 positions of 4 channels, matching a row stride of 32.
TEST(KernelShapes, DispatcherRefusesUnsupportedShapes) {
    std::mt19937 rng(1);
    std::vector<float> in(64 * 4, 0.f);
    struct C {
        int K, S;
        const char* message;
    } cases[] = {{3, 3, "conv stride is not implemented in CNN_Weights::convolve"},
                 {7, 1, "conv size for stride 1 is not implemented in CNN_Weights::convolve"},
                 {3, 4, "conv size for stride 4 is not implemented in CNN_Weights::convolve"},
                 {7, 2, "conv size for stride 2 is not implemented in CNN_Weights::convolve"}};
    for (const auto& c : cases) {
        Layer l(c.K, c.S, 4, 8, rng);
        try {
            l.rec.convolve<Tensor3, float, 3>(in.data(), 8, 8, 32, nullptr);
            ADD_FAILURE() << "no failure for K" << c.K << " S" << c.S;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(KernelShapes, StridedExtentAndPointwiseRemainder) {
    std::mt19937 rng(2);
    Layer l(3, 2, 8, 8, rng);
    std::vector<float> in(8 * 8 * 8, 1.f);
    PointT<int> v{5, 3};
    Tensor3 t = l.rec.convolve<Tensor3, float, 3>(in.data(), 8, 8, 64, &v);
    EXPECT_EQ(t.width, 4);
    EXPECT_EQ(t.height, 4);
    // Width is 8 / 2 = 4. The extent becomes (5 - 1) / 2 + 1 = 3 across and (3 - 1) / 2 + 1 = 2
    // down.
    EXPECT_EQ(t.valid.x, 3);
    EXPECT_EQ(t.valid.y, 2);

    Layer four(1, 1, 8, 4, rng);
    // Four channels make no whole group of 8, so every output value is expected to be 0.
    Tensor3 z = four.rec.convolve<Tensor3, float, 1>(in.data(), 8, 8, 64, nullptr);
    for (float x : z.data) EXPECT_EQ(x, 0.f);
}

}  // namespace
