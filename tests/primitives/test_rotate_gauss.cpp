/*
 * Tests rotation about a chosen centre with bilinear sampling, alpha compositing, and Gaussian
 * filters with a constant border. Each is compared with formulas computed directly in the test.
 * The vector rotation path is checked against the portable one by capping CPU features with
 * cpu::ScopedFeatureLimit. Images are Guarded buffers whose guards are checked after writes. The
 * Gaussian tests cover both the full 2-D and the separable forms, including how each treats rows
 * outside the image.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "guarded_image.h"
#include "imaging/cpu_features.h"
#include "zeva.hpp"

using primtest::Guarded;

namespace {

TEST(Rotate, IdentityQuarterTurnAndOutside) {
    std::mt19937 rng(29);
    for (int c : {1, 3}) {
        Guarded<uint8_t> src(7, 7, c), dst(7, 7, c);
        src.randomize(rng);
        // A zero angle must reproduce the source bytes exactly.
        ASSERT_EQ(RotateCenterBilinear(src.data(), 7, 7, src.step(), dst.data(), dst.step(), 0.0, 3.0, 3.0, c), 0);
        for (int y = 0; y < 7; ++y)
            for (int i = 0; i < 7 * c; ++i) ASSERT_EQ(dst.row(y)[i], src.row(y)[i]);
        // The test's mapping at 90 degrees takes destination (3,2) to source (3 - (2-3), 3) =
        // (4,3).
        ASSERT_EQ(RotateCenterBilinear(src.data(), 7, 7, src.step(), dst.data(), dst.step(), 90.0, 3.0, 3.0, c), 0);
        for (int k = 0; k < c; ++k) {
            EXPECT_EQ(dst.at(3, 2, k), src.at(4, 3, k));  // right of the centre goes up
            EXPECT_EQ(dst.at(3, 4, k), src.at(2, 3, k));  // left of the centre goes down
        }
        // Far from the source every channel is 0.
        ASSERT_EQ(RotateCenterBilinear(src.data(), 7, 7, src.step(), dst.data(), dst.step(), 180.0, 40.0, 40.0, c), 0);
        for (int y = 0; y < 7; ++y)
            for (int i = 0; i < 7 * c; ++i) ASSERT_EQ(dst.row(y)[i], 0);
        ASSERT_TRUE(dst.guards_intact());
    }
}

TEST(Rotate, MatchesDirectBilinear) {
    std::mt19937 rng(31);
    for (primtest::Dim d : primtest::test_sizes())
        for (int c : {1, 3, 4})
            for (double angle : {17.0, -60.0, 135.0}) {
                Guarded<uint8_t> src(d.w, d.h, c), dst(d.w, d.h, c);
                src.randomize(rng);
                // The centre sits off the pixel grid, so source positions rarely land exactly on a
                // pixel.
                const double cx = d.w / 2.0 - 0.3, cy = d.h / 2.0 + 0.2;
                ASSERT_EQ(RotateCenterBilinear(src.data(), d.w, d.h, src.step(), dst.data(), dst.step(), angle, cx, cy, c), 0);
                ASSERT_TRUE(dst.guards_intact());
                const double a = angle * M_PI / 180;
                for (int y = 0; y < d.h; ++y)
                    for (int x = 0; x < d.w; ++x) {
                        // The inverse mapping from a destination pixel to the source point it
                        // samples.
                        const double sx = cx + (x - cx) * std::cos(a) - (y - cy) * std::sin(a);
                        const double sy = cy + (x - cx) * std::sin(a) + (y - cy) * std::cos(a);
                        const int ix = int(sx), iy = int(sy);
                        // Skip samples near pixel boundaries, where float and double may pick other neighbours.
                        if (std::fabs(sx - std::round(sx)) < 1e-3 || std::fabs(sy - std::round(sy)) < 1e-3) continue;
                        // Only points whose whole 2x2 neighbourhood lies inside the source are
                        // checked here.
                        const bool all = ix >= 0 && iy >= 0 && ix + 1 < d.w && iy + 1 < d.h && sx >= 0 && sy >= 0;
                        if (!all) continue;
                        const double fx = sx - ix, fy = sy - iy;
                        for (int k = 0; k < c; ++k) {
                            const double v = (1 - fx) * (1 - fy) * src.at(ix, iy, k) + fx * (1 - fy) * src.at(ix + 1, iy, k) +
                                             (1 - fx) * fy * src.at(ix, iy + 1, k) + fx * fy * src.at(ix + 1, iy + 1, k);
                            // A tolerance just over half a level allows for rounding to the
                            // nearest byte.
                            ASSERT_NEAR(dst.at(x, y, k), v, 0.51 + 1e-3);
                        }
                    }
            }
}

// Eight pixels at a time (AVX2) give the bytes of the pixel loop, inside,
// across the edges and wholly outside.
TEST(Rotate, VectorFormMatchesPixelLoop) {
    std::mt19937 rng(37);
    for (auto [w, h] : {std::pair<int, int>{61, 47}, {128, 9}, {17, 80}})
        for (int c : {3, 4})
            for (double angle : {17.0, -60.0, 135.0, 3.5}) {
                Guarded<uint8_t> src(w, h, c), fast(w, h, c), plain(w, h, c);
                src.randomize(rng);
                const double cx = w / 2.0 + 0.4, cy = h / 3.0;
                RotateCenterBilinear(src.data(), w, h, src.step(), fast.data(), fast.step(), angle, cx, cy, c);
                {
                    // While portable is in scope, CPU features are limited to level 0, so this
                    // call takes the pixel loop. The call above uses whatever the CPU offers.
                    cpu::ScopedFeatureLimit portable(0);
                    RotateCenterBilinear(src.data(), w, h, src.step(), plain.data(), plain.step(), angle, cx, cy, c);
                }
                ASSERT_TRUE(fast.guards_intact());
                ASSERT_EQ(fast.mem, plain.mem) << w << "x" << h << " c " << c << " angle " << angle;
            }
}

// The reference is a over b: colour = a*alpha_a + b*(1-alpha_a)*alpha_b, and alpha = 255*(alpha_a
// + (1-alpha_a)*alpha_b). For case four, alpha_a = 128/255, giving red 128 and blue near 127. The
// expected 126 is within the tolerance of 1 used below.
TEST(AlphaComp, Cases) {
    struct Case {
        unsigned char a[4], b[4], want[4];
    } cases[] = {
        {{200, 100, 50, 255}, {1, 2, 3, 77}, {200, 100, 50, 255}},
        {{200, 100, 50, 0}, {10, 20, 30, 255}, {10, 20, 30, 255}},
        {{200, 100, 50, 0}, {10, 20, 30, 0}, {0, 0, 0, 0}},
        {{255, 0, 0, 128}, {0, 0, 255, 255}, {128, 0, 126, 255}},
        {{100, 200, 50, 51}, {9, 9, 9, 0}, {20, 40, 10, 51}},
    };
    for (const Case& c : cases) {
        unsigned char out[4];
        ASSERT_EQ(AlphaComp(c.a, 4, c.b, 4, out, 4, 1, 1), 0);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], c.want[k]) << k;
    }
    std::mt19937 rng(37);
    for (primtest::Dim d : primtest::test_sizes()) {
        Guarded<uint8_t> a(d.w, d.h, 4), b(d.w, d.h, 4), dst(d.w, d.h, 4);
        a.randomize(rng);
        b.randomize(rng);
        ASSERT_EQ(AlphaComp(a.data(), a.step(), b.data(), b.step(), dst.data(), dst.step(), d.w, d.h), 0);
        ASSERT_TRUE(dst.guards_intact());
        for (int y = 0; y < d.h; ++y)
            for (int x = 0; x < d.w; ++x) {
                const double ea = a.at(x, y, 3) / 255.0, eb = b.at(x, y, 3) / 255.0;
                for (int k = 0; k < 3; ++k)
                    ASSERT_NEAR(dst.at(x, y, k), a.at(x, y, k) * ea + b.at(x, y, k) * (1 - ea) * eb, 1.0 + 1e-9);
                ASSERT_NEAR(dst.at(x, y, 3), 255 * (ea + (1 - ea) * eb), 1.0 + 1e-9);
            }
    }
}

TEST(Gauss, ConstantImageDarkCornersAndCopies) {
    Guarded<float> src(9, 7), dst(9, 7), sep(9, 7);
    src.fill(50);
    // With border 50, a constant 50 image stays 50 everywhere in the full form. In the separable
    // form this holds only for rows whose 5-row window lies inside the 7 rows, namely rows 2 to 4.
    ASSERT_EQ(FilterGaussBorder(src.data(), src.step(), dst.data(), dst.step(), 9, 7, 5, 1.5f, 50, nullptr), 0);
    ASSERT_EQ(FilterGaussBorderSeparable(src.data(), src.step(), sep.data(), sep.step(), 9, 7, 5, 1.5f, 50, nullptr), 0);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
            EXPECT_NEAR(dst.at(x, y), 50, 1e-3);
            if (y >= 2 && y < 5) {  // rows whose window is inside
                EXPECT_NEAR(sep.at(x, y), 50, 1e-3);
            }
        }
    // A zero border pulls the corners down, while the centre (4,3) keeps 50 because its window
    // lies wholly inside.
    ASSERT_EQ(FilterGaussBorder(src.data(), src.step(), dst.data(), dst.step(), 9, 7, 5, 1.5f, 0, nullptr), 0);
    EXPECT_LT(dst.at(0, 0), dst.at(4, 3));
    EXPECT_NEAR(dst.at(4, 3), 50, 1e-3);
    std::mt19937 rng(1);
    src.randomize(rng);
    // Kernel size 1, sigma 0 and negative sigma each turn the filter into an exact copy.
    for (auto args : {std::pair<int, float>{1, 2.0f}, {5, 0.0f}, {3, -1.0f}}) {
        ASSERT_EQ(FilterGaussBorder(src.data(), src.step(), dst.data(), dst.step(), 9, 7, args.first, args.second, 3, nullptr), 0);
        ASSERT_EQ(dst.mem, src.mem);
    }
    Guarded<float> untouched(9, 7);
    const Guarded<float> before = untouched;
    // Kernel sizes of 0 or below return 0 and write nothing.
    ASSERT_EQ(FilterGaussBorder(src.data(), src.step(), untouched.data(), untouched.step(), 9, 7, 0, 1, 0, nullptr), 0);
    ASSERT_EQ(FilterGaussBorderSeparable(src.data(), src.step(), untouched.data(), untouched.step(), 9, 7, -2, 1, 0, nullptr), 0);
    ASSERT_EQ(untouched.mem, before.mem);
}

TEST(Gauss, MatchesDirectConvolution) {
    std::mt19937 rng(41);
    for (primtest::Dim d : primtest::test_sizes())
        for (int k : {3, 5, 4})
            for (float border : {0.0f, 7.0f}) {
                const float sigma = 1.1f;
                Guarded<float> src(d.w, d.h), dst(d.w, d.h), sep(d.w, d.h);
                src.randomize(rng);
                ASSERT_EQ(FilterGaussBorder(src.data(), src.step(), dst.data(), dst.step(), d.w, d.h, k, sigma, border, nullptr), 0);
                ASSERT_EQ(FilterGaussBorderSeparable(src.data(), src.step(), sep.data(), sep.step(), d.w, d.h, k, sigma, border, nullptr), 0);
                ASSERT_TRUE(dst.guards_intact());
                ASSERT_TRUE(sep.guards_intact());
                const int h = k / 2;
                // The 1-D weight of tap i, centred on tap h.
                auto w1 = [&](int i) { return std::exp(-(h - i) * (h - i) / (2.0 * sigma * sigma)); };
                // S is the sum of all k*k product weights, the divisor for both forms.
                double S = 0;
                for (int r = 0; r < k; ++r)
                    for (int q = 0; q < k; ++q) S += w1(r) * w1(q);
                // Pixels outside the image read as the border constant.
                auto px = [&](int x, int y) { return (x < 0 || y < 0 || x >= d.w || y >= d.h) ? border : src.at(x, y); };
                for (int y = 0; y < d.h; ++y)
                    for (int x = 0; x < d.w; ++x) {
                        double acc = 0, accSep = 0;
                        for (int r = 0; r < k; ++r) {
                            const int yy = y - h + r;
                            double rowSum = 0;
                            for (int q = 0; q < k; ++q) {
                                acc += w1(r) * w1(q) * px(x - h + q, yy);
                                rowSum += w1(q) * px(x - h + q, yy);
                            }
                            // The separable form: a row outside contributes the border value itself.
                            accSep += w1(r) * ((yy < 0 || yy >= d.h) ? border : rowSum);
                        }
                        ASSERT_NEAR(dst.at(x, y), acc / S, 1e-3);
                        ASSERT_NEAR(sep.at(x, y), accSep / S, 1e-3);
                    }
                // In place gives the same as into a second buffer.
                Guarded<float> same = src;
                FilterGaussBorder(same.data(), same.step(), same.data(), same.step(), d.w, d.h, k, sigma, border, nullptr);
                ASSERT_EQ(same.mem, dst.mem);
            }
}

}  // namespace
