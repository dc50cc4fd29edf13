// The recognition network's single-plane kernels against a scalar
// reference, on every instruction set the processor has; the dispatcher's
// choice of kernel and path; its fixed failure messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "recognition/recognition_kernels.h"
#include "recognition_reference.h"

namespace {

namespace rk = recognition_kernels;

Tensor3 random_padded(int depth, int Wp, int Hp, std::mt19937& rng) {
    // The whole tensor, border included, is filled with uniform values in [-1, 1].
    Tensor3 t(depth, Wp, Hp, 0, PointT<int>{Wp, Hp});
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (float& v : t.data) v = u(rng);
    return t;
}

std::vector<const rk::Ops*> all_ops() {
    // The portable engine is always present. The AVX2 and AVX-512 engines are added only when
    // their getters return non-null.
    std::vector<const rk::Ops*> v{&rk::portable_ops()};
    if (rk::avx2_ops()) v.push_back(rk::avx2_ops());
    if (rk::avx512_ops()) v.push_back(rk::avx512_ops());
    return v;
}

struct ForcedOps {
    // Forcing lasts for the object's scope. The destructor passes nullptr to give the choice back
    // to the dispatcher, even when an ASSERT leaves the scope early.
    explicit ForcedOps(const rk::Ops* o) { rk::force_ops(o); }
    ~ForcedOps() { rk::force_ops(nullptr); }
};

struct KernelCase {
    int K, S, W, H, depth;  // W x H: the map without its border
};

TEST(RecognitionKernels, MatchScalarReference) {
    // The cases cover K 1, 3, 5 and 7 with strides 1, 2 and 4, maps on both sides of the small-map
    // choice, a one-column map and odd sizes.
    const KernelCase cases[] = {
        {1, 1, 12, 12, 7},  {1, 1, 48, 48, 48}, {3, 1, 24, 24, 24}, {3, 1, 32, 32, 5}, {3, 1, 30, 30, 6},
        {3, 1, 48, 48, 9},  {3, 1, 12, 12, 48}, {3, 1, 1, 5, 3},    {5, 1, 13, 9, 4},  {3, 2, 12, 10, 3},
        {3, 2, 11, 9, 2},   {5, 2, 14, 12, 3},  {7, 4, 20, 16, 2},
    };
    std::mt19937 rng(7);
    for (const rk::Ops* ops : all_ops()) {
        ForcedOps force(ops);
        for (const KernelCase& c : cases) {
            SCOPED_TRACE(std::string(ops->name) + " K=" + std::to_string(c.K) + " S=" + std::to_string(c.S) +
                         " map " + std::to_string(c.W) + "x" + std::to_string(c.H));
            // The border is b = K / 2 on each side. For example, a 12 x 10 map with K 3 and S 2 is
            // padded to 14 x 12, and conv_plane gives (14 - 2) / 2 = 6 by (12 - 2) / 2 = 5.
            const int b = c.K / 2;
            const Tensor3 in = random_padded(c.depth, c.W + 2 * b, c.H + 2 * b, rng);
            rec_ref::Layer l(c.K, c.depth, 1, rng, 0.3f);
            const std::vector<float> want = rec_ref::conv_plane(in, l.rec.weights, c.K, c.S);
            // Eight zero floats past the plane reveal any write beyond it.
            std::vector<float> got(want.size() + 8, 0.f);  // room beyond the plane must stay untouched
            in.convolve(l.rec, c.S, got.data());
            // The tolerance grows with the size of the expected value.
            for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f * (1 + std::fabs(want[i]))) << i;
            for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.f);
        }
    }
}

TEST(RecognitionKernels, SmallMapPathChoice) {
    struct {
        int W, H;
        bool small;
    } const cases[] = {{24, 24, true}, {32, 32, true}, {12, 12, true}, {30, 30, false}, {48, 48, false}, {1, 4, true}};
    // uses_small_map_path takes the padded size, so each map gets its one-pixel border of a 3 x 3
    // kernel added.
    for (const auto& c : cases) EXPECT_EQ(rk::uses_small_map_path(c.W + 2, c.H + 2), c.small) << c.W << "x" << c.H;
}

TEST(RecognitionKernels, BothThreeByThreePathsGiveIdenticalValues) {
    std::mt19937 rng(3);
    for (const rk::Ops* ops : all_ops()) {
        ForcedOps force(ops);
        for (int side : {12, 24, 32}) {
            const Tensor3 in = random_padded(5, side + 2, side + 2, rng);
            rec_ref::Layer l(3, 5, 1, rng, 0.3f);
            std::vector<float> a(size_t(side) * side, 0.f), b(a.size(), 0.f);
            rk::conv3x3_small_map(in.data.data(), side + 2, side + 2, 5, l.rec.weights, a.data());
            rk::conv3x3_general(in.data.data(), side + 2, side + 2, 5, l.rec.weights, b.data());
            // Both 3 x 3 paths must agree exactly, not just within a tolerance.
            EXPECT_EQ(a, b) << ops->name << " " << side;
        }
    }
}

// The blocked kernel of every engine against a plain double-precision sum:
// eight weight rows over a padded map's run of positions, biases added and
// reduced by the max-feature-map step of each width.
TEST(RecognitionKernels, BlockKernelMatchesPlainSums) {
    struct {
        int K, Wp, depth, ways, n;
    } const cases[] = {{1, 12, 7, 1, 64}, {3, 14, 5, 4, 48}, {3, 26, 3, 2, 64}, {5, 20, 1, 2, 96}, {1, 8, 40, 4, 16}};
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (const rk::Ops* ops : all_ops()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ops->name) + " K=" + std::to_string(c.K) + " ways=" + std::to_string(c.ways));
            const int taps = c.K * c.K, n = c.n;
            // The plane holds n positions plus the reach of the last tap, (K - 1) * Wp + (K - 1).
            // For example, K 3, Wp 14 and n 48 give 48 + 2 * 15 = 78.
            const ptrdiff_t plane = n + (c.K - 1) * (c.Wp + 1);
            std::vector<float> in(size_t(plane) * c.depth), w(size_t(8) * taps * c.depth), bias(8);
            for (float& v : in) v = u(rng);
            for (float& v : w) v = u(rng);
            for (float& v : bias) v = u(rng);
            int off[25];
            // Tap t reads row t / K and column t % K of the kernel window.
            for (int t = 0; t < taps; ++t) off[t] = (t / c.K) * c.Wp + t % c.K;
            // Eight rows packed in the kernel's order: slot j holds row
            // j / ways + (j % ways) * 8 / ways.
            std::vector<float> packed(w.size()), bias8(8);
            rk::pack_block_weights(w.data(), bias.data(), 8, c.depth, taps, c.ways, packed.data(), bias8.data());
            const float* rows[8];
            float slotBias[8];
            for (int j = 0; j < 8; ++j) {
                // With ways 4, slot 1 holds row 0 + 1 * 2 = 2 and slot 4 holds row 1.
                const int row = j / c.ways + (j % c.ways) * (8 / c.ways);
                rows[j] = w.data() + size_t(row) * taps * c.depth;
                slotBias[j] = bias[size_t(row)];
                ASSERT_EQ(bias8[size_t(j)], slotBias[j]);
            }
            // Each output plane is the maximum over ways consecutive slots, which gives 8 / ways
            // planes.
            const int planes = 8 / c.ways;
            // The 7.0 guard after the planes must survive the call.
            std::vector<float> out(size_t(planes) * n + 5, 7.f);  // the guard beyond the planes stays
            ops->block(in.data(), plane, c.depth, off, taps, packed.data(), bias8.data(), c.ways, out.data(), n, n);
            for (int q = 0; q < planes; ++q)
                for (int i = 0; i < n; ++i) {
                    double best = -1e30;
                    for (int k = 0; k < c.ways; ++k) {
                        const int j = q * c.ways + k;
                        double sum = slotBias[j];
                        for (int ch = 0; ch < c.depth; ++ch)
                            for (int t = 0; t < taps; ++t)
                                sum += double(rows[j][ch * taps + t]) * in[size_t(ch * plane + off[t] + i)];
                        best = std::max(best, sum);
                    }
                    ASSERT_NEAR(out[size_t(q) * n + i], best, 1e-4 * (1 + std::fabs(best))) << q << " " << i;
                }
            for (size_t i = size_t(planes) * n; i < out.size(); ++i) ASSERT_EQ(out[i], 7.f);
        }
    }
}

TEST(RecognitionKernels, OneColumnMap) {
    std::mt19937 rng(5);
    // A padded 3 x 8 input is a 1 x 6 map with its border.
    const Tensor3 in = random_padded(2, 3, 8, rng);  // a 1 x 6 map with its border
    rec_ref::Layer l(3, 2, 1, rng, 0.3f);
    std::vector<float> out(6, 0.f);
    in.convolve(l.rec, 1, out.data());
    const std::vector<float> want = rec_ref::conv_plane(in, l.rec.weights, 3, 1);
    ASSERT_EQ(want.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[i], want[i], 1e-5f);
}

TEST(RecognitionKernels, SmallInputsLeaveThePlaneUntouched) {
    std::mt19937 rng(9);
    // The padded input is only 4 x 4, so K 5 at stride 1 or 2 and K 7 at stride 4 all give
    // zero-sized planes through conv_plane's clamping. The output must stay all zero.
    const Tensor3 in = random_padded(1, 4, 4, rng);
    rec_ref::Layer l5(5, 1, 1, rng, 1.f), l7(7, 1, 1, rng, 1.f);
    std::vector<float> out(16, 0.f);
    in.convolve(l5.rec, 1, out.data());
    in.convolve(l5.rec, 2, out.data());
    in.convolve(l7.rec, 4, out.data());
    for (float v : out) EXPECT_EQ(v, 0.f);
}

// Runs f, expecting the fixed message on standard output and in the
// std::logic_error it throws.
template <class F>
void expect_failure(F f, const std::string& message) {
    // Only std::logic_error is caught. If f does not throw, what stays empty and the first
    // expectation fails.
    testing::internal::CaptureStdout();
    std::string what;
    try {
        f();
    } catch (const std::logic_error& e) {
        what = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(what, message);
    EXPECT_EQ(printed, message + "\n");
}

TEST(RecognitionKernels, FailureMessages) {
    std::vector<float> w(48 * 49, 0.1f);
    auto rec = [&](int kw, int kh, int depth) {
        CNN_Weights r;
        r.kw = kw;
        r.kh = kh;
        r.depth_in = depth;
        r.count_out = 1;
        r.stride = 1;
        r.weights = w.data();
        return r;
    };
    // The inputs are all zero. in47 has one channel fewer than the 48 the weights declare, which
    // triggers the depth messages.
    const Tensor3 in(48, 16, 16, 0, PointT<int>{16, 16});
    const Tensor3 in47(47, 16, 16, 0, PointT<int>{16, 16});
    std::vector<float> out(256, 0.f);
    struct Case {
        CNN_Weights r;
        const Tensor3* t;
        int stride;
        const char* message;
    } const cases[] = {
        {rec(3, 5, 48), &in, 1, "different widths of convolutions not implemented"},
        {rec(2, 2, 48), &in, 1, "conv size should be odd"},
        {rec(3, 3, 48), &in, 3, "conv stride is not implemented"},
        {rec(5, 5, 48), &in, 4, "conv size for stride 4 is not implemented"},
        {rec(7, 7, 48), &in, 1, "conv size for stride 1 is not implemented"},
        {rec(7, 7, 48), &in, 2, "conv size for stride 2 is not implemented"},
        {rec(3, 3, 48), &in47, 1, "different depths in convolution convolve"},
    };
    for (const Case& c : cases) {
        expect_failure([&] { c.t->convolve(c.r, c.stride, out.data()); }, c.message);
        // out is checked to still be all zero after each failing call.
        for (float v : out) ASSERT_EQ(v, 0.f) << c.message;
    }
    // The double space in the expected message is part of the fixed text.
    expect_failure([&] { in47.convolve1x1_s1(rec(1, 1, 48), out.data()); },
                   "different depths in convolution  convolve1x1_s1");
    expect_failure([&] { in.convolve1x1_s1(rec(3, 3, 48), out.data()); }, "conv size should be 1");
    expect_failure([&] { in47.convolve3x3_s1(rec(3, 3, 48), out.data()); },
                   "different depths in convolution convolve3x3_s1");
    expect_failure([&] { in.convolve3x3_s1(rec(5, 5, 48), out.data()); }, "conv size should be 3");
}

}  // namespace
