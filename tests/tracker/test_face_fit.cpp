// Face geometry of the per-face analysis: the similarity fit, the position
// feature points imply, the size and spread measures and the jitter shifts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "library_test.h"
#include "tracker/face_fit.h"
#include "tracker/jitter_average.h"
#include "zeva.h"

namespace {

// The targets are built with the matrix [c, n; -n, c], a scale and a shift, and c_GetTransform
// takes targets before sources; five exact points leave no residual, so the fit must give back the
// very shift, scale, cosine and sine used.
TEST(FaceFit, TransformRecoversAKnownSimilarity) {
    const float s = 1.7f, angle = 0.3f, tx = 12.5f, ty = -4.0f;
    const float c = std::cos(angle), n = std::sin(angle);
    std::vector<float> fx{0, 10, 3, -7, 5}, fy{0, 2, 9, 4, -6}, txs, tys;
    for (size_t i = 0; i < fx.size(); ++i) {
        txs.push_back(s * (c * fx[i] + n * fy[i]) + tx);
        tys.push_back(s * (-n * fx[i] + c * fy[i]) + ty);
    }
    float ox, oy, os, oc, on;
    c_GetTransform(txs.data(), tys.data(), fx.data(), fy.data(), int(fx.size()), &ox, &oy, &os, &oc, &on);
    EXPECT_NEAR(os, s, 1e-4);
    EXPECT_NEAR(oc, c, 1e-5);
    EXPECT_NEAR(on, n, 1e-5);
    EXPECT_NEAR(ox, tx, 1e-3);
    EXPECT_NEAR(oy, ty, 1e-3);

    std::vector<TPointf> to, from;
    for (size_t i = 0; i < fx.size(); ++i) {
        to.push_back({txs[i], tys[i]});
        from.push_back({fx[i], fy[i]});
    }
    float scale, a;
    TPointf shift, cs;
    // The point form reports the angle of that same matrix, which turns the sources by minus angle
    // in the usual sense, hence the expected -0.3.
    transformToFromShift(to, from, scale, a, shift, cs);
    EXPECT_NEAR(a, -angle, 1e-5);
}

TEST(FaceFit, SmallHelpers) {
    // variance divides by the count, not by the count minus one: {1, 2, 3, 4} has mean 2.5 and
    // squared deviations summing to 5, and 5 / 4 = 1.25; the set below has mean 5, squared
    // deviations 32, 32 / 8 = 4 and root 2.
    EXPECT_EQ(variance({}), 0.0f);
    EXPECT_FLOAT_EQ(variance({1, 2, 3, 4}), 1.25f);
    EXPECT_FLOAT_EQ(stddev({2, 4, 4, 4, 5, 5, 7, 9}), 2.0f);
    const float v[3] = {1, 2, 6};
    // c_Center is the mean, (1 + 2 + 6) / 3 = 3, and c_Translate adds the offset to each of the n
    // values, so 6 becomes 6.5.
    EXPECT_FLOAT_EQ(c_Center(v, 3), 3.0f);
    float t[3];
    c_Translate(v, t, 0.5f, 3);
    EXPECT_FLOAT_EQ(t[2], 6.5f);
    int contour = 0;
    // Eleven of the 70 indices are contour points, among them 5, 11 and 66 but not 12.
    for (int i = 0; i < 70; ++i) contour += isCountourPoint(i);
    EXPECT_EQ(contour, 11);
    EXPECT_TRUE(isCountourPoint(5) && isCountourPoint(11) && isCountourPoint(66) && !isCountourPoint(12));
}

TEST(FaceFit, FaceSizeIsTheMeanInnerDistanceAndTakesExtremePoints) {
    // The contour points stay at (0, 0); the expected value below divides by the 59 inner points
    // only, so they play no part.
    ZEVA_Features points{};
    // Inner points alternate 10 pixels left and right of x = 100.
    int k = 0;
    for (int i = 0; i < 70; ++i)
        if (!isCountourPoint(i)) points[i] = TPoint{k++ % 2 ? 110 : 90, 50};
    // 30 at 90, 29 at 110: centre x = 5890 / 59 = 99 (integer), distances 9 and 11.
    EXPECT_NEAR(calcFaceSize(points), (30 * 9.0f + 29 * 11.0f) / 59.0f, 1e-4);
    // With every point the same, the mean distance is zero only if the centre comes out as
    // INT32_MAX itself.
    for (TPoint& p : points) p = TPoint{INT32_MAX, INT32_MAX};
    EXPECT_NEAR(calcFaceSize(points), 0.0f, 1e-3);  // sums in 64 bits: no wrap
}

// Shifts for a face 100 pixels wide.
TEST(FaceFit, JitterShiftsFollowTheRunCount) {
    // Each row lists the shift of every run index in order: symmetric about zero, with zero used
    // only for an odd run count.
    const std::vector<std::pair<int, std::vector<int>>> table = {
        {1, {0}},
        {2, {-2, 2}},
        {3, {-2, 0, 2}},
        {4, {-5, -2, 2, 5}},
        {5, {-4, -2, 0, 2, 4}},
        {8, {-5, -3, -2, -1, 1, 2, 3, 5}},
    };
    for (const auto& [runs, shifts] : table) {
        std::vector<int> got;
        for (int a = 0; a < runs; ++a) got.push_back(JitterShift(a, runs, 100));
        EXPECT_EQ(got, shifts) << runs << " runs";
    }
}

using FaceFitLibrary = LibraryTest;

// The grid holds 70 (x, y) pairs; rounding them to whole pixels is what the tolerances allow for,
// the width tolerance growing with size, 2 + 180 / 50 for the widest case.
TEST_F(FaceFitLibrary, PositionFromTheGridOfAPositionGivesItBack) {
    const TFacePosition cases[] = {
        {200, 150, 100, 0, 0.0}, {320, 240, 64, 0, 20.0}, {90, 400, 180, 0, -35.0}, {500, 90, 40, 0, 80.0}};
    for (const TFacePosition& pos : cases) {
        float grid[140];
        ASSERT_EQ(ZEVA_FacePositionToGrid(&pos, grid), ZEVA_SUCCESS);
        ZEVA_Features points;
        for (int i = 0; i < 70; ++i) points[i] = TPoint{int(std::lround(grid[2 * i])), int(std::lround(grid[2 * i + 1]))};
        const TFacePosition back = GridToFacePosition(points);
        EXPECT_NEAR(back.centerX, pos.centerX, 2) << pos.rotation;
        EXPECT_NEAR(back.centerY, pos.centerY, 2) << pos.rotation;
        EXPECT_NEAR(back.width, pos.width, 2 + pos.width / 50) << pos.rotation;
        EXPECT_NEAR(back.rotation, pos.rotation, 2.0) << pos.rotation;
    }
}

TEST_F(FaceFitLibrary, DegeneratePointsGiveAValidPosition) {
    ZEVA_Features zero{};
    TFacePosition p = GridToFacePosition(zero);
    EXPECT_EQ(p.centerX, 0);
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.rotation, 0.0);
    ZEVA_Features same;
    for (TPoint& q : same) q = TPoint{INT32_MAX, INT32_MIN};
    p = GridToFacePosition(same);
    EXPECT_EQ(p.centerX, INT32_MAX);
    EXPECT_EQ(p.centerY, INT32_MIN);
    EXPECT_EQ(p.width, 0);
}

}  // namespace
