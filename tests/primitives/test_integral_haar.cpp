/*
 * Tests integral-image construction (sum and squared sum), its scaled variant, per-rectangle
 * standard deviation and Haar cascade evaluation against brute-force references. Each routine
 * returns 0 on success and -3 on bad arguments. The squared-sum and sum images built by
 * SqrIntegral feed both RectStdDev and ApplyHaarClassifier. Guarded buffers check that no routine
 * writes outside its output.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "guarded_image.h"
#include "zeva.hpp"

using primtest::Guarded;

namespace {

TEST(Integral, SmallImageAndInitialValue) {
    const unsigned char src[4] = {1, 2, 3, 4};
    float sum[9];
    double sq[9];
    // Output is (w+1) x (h+1) with a zero first row and column; the last entry is 1+2+3+4 = 10 for
    // sums and 1+4+9+16 = 30 for squares.
    ASSERT_EQ(SqrIntegral(src, 2, sum, 3, sq, 3, 2, 2, 0, 0), 0);
    const float ws[9] = {0, 0, 0, 0, 1, 3, 0, 4, 10};
    const double wq[9] = {0, 0, 0, 0, 1, 5, 0, 10, 30};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(sum[i], ws[i]);
        EXPECT_EQ(sq[i], wq[i]);
    }
    // The ninth argument (5) is added to every sum entry, the zero border included.
    ASSERT_EQ(SqrIntegral(src, 2, sum, 3, sq, 3, 2, 2, 5, 0), 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(sum[i], ws[i] + 5);
    // A sum step of 2 cannot hold the w+1 = 3 integral columns.
    EXPECT_EQ(SqrIntegral(src, 2, sum, 2, sq, 3, 2, 2, 0, 0), -3);  // width equal to the step
    EXPECT_EQ(SqrIntegral(src, 0, sum, 3, sq, 3, 2, 2, 0, 0), -3);
    EXPECT_EQ(SqrIntegral(nullptr, 2, sum, 3, sq, 3, 2, 2, 0, 0), -3);
}

TEST(Integral, ScaledSourceIsResampled) {
    const unsigned char src[2] = {7, 9};
    float sum[8];
    double sq[8];
    // Scale 2 stretches the 2-pixel row to int((2-1)*2+1) = 3 columns by nearest source pixel (x/2
    // truncated), giving 7, 7, 9 and running sums 7, 14, 23; a sum step of 4 holds those 3 columns
    // plus the border.
    ASSERT_EQ(SqrIntegral_new(src, 2, sum, 4, sq, 4, 2, 1, 0, 0, 2.0), 0);
    EXPECT_EQ(sum[4 + 1], 7);
    EXPECT_EQ(sum[4 + 2], 14);
    EXPECT_EQ(sum[4 + 3], 23);
    EXPECT_EQ(sq[4 + 3], 49 + 49 + 81);
    EXPECT_EQ(SqrIntegral_new(src, 2, sum, 4, sq, 4, 2, 1, 0, 0, 0.0), -3);
    EXPECT_EQ(SqrIntegral_new(src, 2, sum, 4, sq, 4, 2, 1, 0, 0, -1.0), -3);
    EXPECT_EQ(SqrIntegral_new(src, 2, sum, 3, sq, 4, 2, 1, 0, 0, 2.0), -3);  // 3 columns do not fit in step 3
}

TEST(Integral, MatchesDirectSumsAndDeviation) {
    std::mt19937 rng(19);
    for (primtest::Dim d : primtest::test_sizes()) {
        Guarded<uint8_t> src(d.w, d.h);
        src.randomize(rng);
        Guarded<float> sum(d.w + 1, d.h + 1);
        Guarded<double> sq(d.w + 1, d.h + 1);
        ASSERT_EQ(SqrIntegral(src.data(), src.step(), sum.data(), sum.step(), sq.data(), sq.step(), d.w, d.h, 0, 0), 0);
        ASSERT_TRUE(sum.guards_intact());
        ASSERT_TRUE(sq.guards_intact());
        for (int r = 0; r <= d.h; ++r)
            for (int c = 0; c <= d.w; ++c) {
                double s = 0, q = 0;
                for (int y = 0; y < r; ++y)
                    for (int x = 0; x < c; ++x) s += src.at(x, y), q += src.at(x, y) * src.at(x, y);
                // The float sum must equal the float rounding of the exact double reference.
                ASSERT_EQ(sum.at(c, r), float(s));
                ASSERT_EQ(sq.at(c, r), q);
            }
        // Scaled by 1.5 equals the plain integral of the resampled source.
        const int W = int((d.w - 1) * 1.5 + 1), H = int((d.h - 1) * 1.5 + 1);
        Guarded<uint8_t> big(W, H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) big.at(x, y) = src.at(int(x / 1.5), int(y / 1.5));
        Guarded<float> s1(W + 1, H + 1), s2(W + 1, H + 1);
        Guarded<double> q1(W + 1, H + 1), q2(W + 1, H + 1);
        ASSERT_EQ(SqrIntegral_new(src.data(), src.step(), s1.data(), s1.step(), q1.data(), q1.step(), d.w, d.h, 1, 2, 1.5), 0);
        ASSERT_EQ(SqrIntegral(big.data(), big.step(), s2.data(), s2.step(), q2.data(), q2.step(), W, H, 1, 2), 0);
        ASSERT_TRUE(s1.guards_intact());
        ASSERT_TRUE(q1.guards_intact());
        // Comparing mem compares the whole buffers, guard bytes included, not only the visible
        // pixels.
        ASSERT_EQ(s1.mem, s2.mem);
        ASSERT_EQ(q1.mem, q2.mem);

        // Deviation of every 2x2 (or smaller) rectangle.
        const int rw = std::min(2, d.w), rh = std::min(2, d.h), ow = d.w - rw + 1, oh = d.h - rh + 1;
        Guarded<float> dev(ow, oh);
        // After the three buffer/step pairs come the output size, the rectangle offset (0, 0) and
        // its width and height.
        ASSERT_EQ(RectStdDev(sum.data(), sum.step(), sq.data(), sq.step(), dev.data(), dev.step(), ow, oh, 0, 0, rw, rh), 0);
        ASSERT_TRUE(dev.guards_intact());
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                double s = 0, q = 0;
                for (int yy = y; yy < y + rh; ++yy)
                    for (int xx = x; xx < x + rw; ++xx) s += src.at(xx, yy), q += src.at(xx, yy) * src.at(xx, yy);
                // Population variance as mean of squares minus squared mean, clamped at 0 to
                // mirror the routine.
                const double n = rw * rh, var = q / n - (s / n) * (s / n);
                ASSERT_NEAR(dev.at(x, y), std::sqrt(std::max(0.0, var)), 1e-3);
            }
    }
}

TEST(Integral, DeviationEdgeCases) {
    const unsigned char flat[6] = {5, 5, 5, 5, 5, 5}, pair[2] = {1, 3};
    float sum[12];
    double sq[12];
    float dev[4] = {-1, -1, -1, -1};
    ASSERT_EQ(SqrIntegral(flat, 3, sum, 4, sq, 4, 3, 2, 0, 0), 0);
    ASSERT_EQ(RectStdDev(sum, 4, sq, 4, dev, 2, 2, 1, 0, 0, 2, 2), 0);
    EXPECT_EQ(dev[0], 0.0f);
    EXPECT_EQ(dev[1], 0.0f);
    ASSERT_EQ(SqrIntegral(pair, 2, sum, 3, sq, 3, 2, 1, 0, 0), 0);
    // For the pair 1 and 3 the mean is 2 and the mean of squares is 5, so the variance is 1.
    ASSERT_EQ(RectStdDev(sum, 3, sq, 3, dev, 1, 1, 1, 0, 0, 2, 1), 0);
    EXPECT_EQ(dev[0], 1.0f);
    // These calls fail on a sum step of 2, below w+1 = 3, and on a negative rectangle offset.
    EXPECT_EQ(RectStdDev(sum, 2, sq, 3, dev, 1, 1, 1, 0, 0, 2, 1), -3);
    EXPECT_EQ(RectStdDev(sum, 3, sq, 3, dev, 1, 1, 1, -1, 0, 2, 1), -3);
    // A negative variance from rounding is a deviation of 0, not NaN.
    const float s[4] = {0, 0, 0, 3};
    const double q[4] = {0, 0, 0, 8.999};
    // A 1x1 rectangle with sum 3 and square 8.999 gives variance 8.999 - 9 < 0.
    ASSERT_EQ(RectStdDev(s, 2, q, 2, dev, 1, 1, 1, 0, 0, 1, 1), 0);
    EXPECT_EQ(dev[0], 0.0f);
}

TEST(Haar, SizeAndAllocation) {
    // Rectangles are {x, y, width, height}; the classifier size is the largest x+width (4, 5 gives
    // 5) and y+height (2, 6 gives 6).
    const ZEVA_Rectangle rects[2] = {{0, 0, 4, 2}, {2, 1, 3, 5}};
    const float zero[2] = {0, 0};
    const int32_t counts[1] = {2};
    ZEVA_HaarClassifier* c = nullptr;
    // Arrays after rects are weights, thresholds, below and above values and per-stage rectangle
    // counts, for 1 weak classifier; rectTotal is the sum of counts.
    ASSERT_EQ(HaarClassifierInitAlloc(&c, rects, zero, zero, zero, zero, counts, 1), 0);
    EXPECT_EQ(c->rectTotal, 2);
    int w = 0, h = 0;
    ASSERT_EQ(GetHaarClassifierSize(c, &w, &h), 0);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(GetHaarClassifierSize(c, nullptr, &h), -3);
    EXPECT_EQ(HaarClassifierFree(c), 0);
    EXPECT_EQ(HaarClassifierFree(nullptr), 0);
    EXPECT_EQ(HaarClassifierInitAlloc(nullptr, rects, zero, zero, zero, zero, counts, 1), -3);
}

TEST(Haar, StageMatchesDirectEvaluation) {
    std::mt19937 rng(23);
    const int W = 20, H = 14, win = 6;
    Guarded<uint8_t> img(W + win, H + win);
    img.randomize(rng);
    Guarded<float> sum(W + win + 1, H + win + 1);
    Guarded<double> sq(W + win + 1, H + win + 1);
    // The integral covers the image plus a window margin, so the 6x6 window at any of the W x H
    // positions stays inside it.
    SqrIntegral(img.data(), img.step(), sum.data(), sum.step(), sq.data(), sq.step(), W + win, H + win, 0, 0);
    Guarded<float> norm(W, H);
    norm.randomize(rng, 0.5, 2);
    // Two weak classifiers: an edge feature (2 rectangles) and a line (3).
    const ZEVA_Rectangle rects[5] = {{0, 0, 6, 3}, {0, 3, 6, 3}, {0, 0, 2, 6}, {2, 0, 2, 6}, {4, 0, 2, 6}};
    const float weights[5] = {1, -1, 1, -2, 1}, thresholds[2] = {3, -5}, below[2] = {-1, 0.5f}, above[2] = {1, -0.5f};
    const int32_t counts[2] = {2, 3};
    ZEVA_HaarClassifier* c = nullptr;
    ASSERT_EQ(HaarClassifierInitAlloc(&c, rects, weights, thresholds, below, above, counts, 2), 0);
    // Mode 0 starts positive at 0 and evaluates only pixels whose mask is nonzero; mode 1 starts
    // it at W*H and evaluates every pixel.
    for (int mode = 0; mode < 2; ++mode) {
        Guarded<uint8_t> mask(W, H);
        mask.randomize(rng, 0, 2);
        const Guarded<uint8_t> before = mask;
        int positive = mode ? W * H : 0;
        ASSERT_EQ(ApplyHaarClassifier(sum.data(), sum.step(), norm.data(), norm.step(), mask.data(), mask.step(), W, H,
                                      &positive, 0.2f, c), 0);
        ASSERT_TRUE(mask.guards_intact());
        int want = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // The pre-call mask value is read from the copy's raw bytes, past its leading
                // guard.
                uint8_t m = before.mem[size_t(primtest::kGuardBytes + y * before.step() + x)];
                if (mode == 0 && m == 0) {
                    ASSERT_EQ(mask.at(x, y), 0);
                    continue;
                }
                float stage = 0;
                for (int k = 0, r = 0; k < 2; ++k) {
                    float f = 0;
                    for (int i = 0; i < counts[k]; ++i, ++r) {
                        const ZEVA_Rectangle& q = rects[r];
                        float s = 0;
                        for (int yy = y + q.y; yy < y + q.y + q.height; ++yy)
                            for (int xx = x + q.x; xx < x + q.x + q.width; ++xx) s += img.at(xx, yy);
                        f += weights[r] * s;
                    }
                    // Parsed as (threshold*norm > f) ? below : above: each weak classifier adds
                    // below when the norm-scaled threshold exceeds its weighted rectangle sum,
                    // otherwise above.
                    stage += thresholds[k] * norm.at(x, y) > f ? below[k] : above[k];
                }
                // Below the stage threshold 0.2 the pixel is cleared; otherwise it keeps its old
                // mask value and counts towards positive.
                if (0.2f > stage) {
                    ASSERT_EQ(mask.at(x, y), 0);
                } else {
                    ASSERT_EQ(mask.at(x, y), m);
                    ++want;
                }
            }
        EXPECT_EQ(positive, want);
    }
    int positive = 0;
    // A sum step of 0 or below is rejected.
    EXPECT_EQ(ApplyHaarClassifier(sum.data(), 0, norm.data(), norm.step(), img.data(), img.step(), W, H, &positive, 0, c), -3);
    EXPECT_EQ(ApplyHaarClassifier(sum.data(), -4, norm.data(), norm.step(), img.data(), img.step(), W, H, &positive, 0, c), -3);
    HaarClassifierFree(c);
}

}  // namespace
