#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "primitives/interpolator.h"

namespace {

struct Maps {
    std::unique_ptr<float[]> x, y;
};

Maps Flow(const TInterpolator& ip, int w, int h) {
    float* x = nullptr;
    float* y = nullptr;
    ip.PopFlow(&x, &y, w, h, false);
    return {std::unique_ptr<float[]>(x), std::unique_ptr<float[]>(y)};
}

TEST(Interpolator, NoPointsGivesAZeroField) {
    TInterpolator ip;
    ip.Calculate();
    EXPECT_TRUE(ip.weights.empty());
    EXPECT_EQ(ip.Value(1, {3, 4}), 0.0f);
    EXPECT_EQ(ip.Mapping(0, 3, 4), 0.0f);
    Maps m = Flow(ip, 7, 5);
    for (int i = 0; i < 35; ++i) {
        EXPECT_EQ(m.x[i], 0.0f);
        EXPECT_EQ(m.y[i], 0.0f);
    }
}

TEST(Interpolator, ShapeConstants) {
    TInterpolator single;
    single.Add(10, 10, 4, -2);
    single.Calculate();
    ASSERT_EQ(single.shape.size(), 1u);
    EXPECT_FLOAT_EQ(single.shape[0], 1000000.0f);
    EXPECT_NEAR(single.weights[0].x, 4e-6, 1e-9);
    // The field is nearly the displacement everywhere.
    EXPECT_NEAR(single.Value(1, {500, -300}), 4.0f, 1e-3);
    EXPECT_NEAR(single.Mapping(0, 500, -300), -2.0f, 1e-3);

    TInterpolator pair;
    pair.Add(0, 0, 0, 0);
    pair.Add(30, 0, 0, 0);
    pair.Add(35, 0, 0, 0);  // 5 from its neighbour: shape 1
    pair.Add(100, 100, 0, 0);
    pair.Calculate();
    EXPECT_FLOAT_EQ(pair.shape[0], 3.0f);
    EXPECT_FLOAT_EQ(pair.shape[1], 1.0f);
    EXPECT_FLOAT_EQ(pair.shape[2], 1.0f);
}

TEST(Interpolator, AddCornersAndEditing) {
    TInterpolator ip;
    ip.AddCorners(640, 480, 0, 0);
    ASSERT_EQ(ip.points.size(), 4u);
    const float expected[4][2] = {{0, 0}, {639, 0}, {0, 479}, {639, 479}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ip.points[i].x, expected[i][0]);
        EXPECT_EQ(ip.points[i].y, expected[i][1]);
    }
    ip.AddNoDup(2, 3, 1, 1);  // replaces (0, 0), stays itself
    ASSERT_EQ(ip.points.size(), 4u);
    EXPECT_EQ(ip.points.back().x, 2);
    ip.Delete(0);
    ip.Delete(99);  // out of range: ignored
    ip.DeleteLast(10);
    EXPECT_TRUE(ip.points.empty());
    EXPECT_TRUE(ip.shifts.empty());
}

TEST(Interpolator, ValueBeforeCalculateThrows) {
    TInterpolator ip;
    ip.Add(1, 1, 1, 1);
    EXPECT_THROW(ip.Value(1, {0, 0}), std::out_of_range);
    EXPECT_THROW(ip.Mapping(1, 0, 0), std::out_of_range);
}

// The field passes through every given displacement, for both kernels.
TEST(Interpolator, FieldInterpolatesTheControlPoints) {
    for (int kernel : {0, 1}) {
        TInterpolator ip;
        ip.kernel = kernel;
        ip.AddCorners(640, 480, 0, 0);
        for (int i = 0; i < 20; ++i)
            ip.Add(float(40 + (i * 97) % 560), float(30 + (i * 61) % 420), float((i % 7) - 3), float((i % 5) - 2));
        ip.Calculate();
        for (size_t i = 0; i < ip.points.size(); ++i) {
            EXPECT_NEAR(ip.Mapping(1, ip.points[i].x, ip.points[i].y), ip.shifts[i].x, 0.02) << kernel << " " << i;
            EXPECT_NEAR(ip.Value(0, ip.points[i]), ip.shifts[i].y, 0.02) << kernel << " " << i;
        }
    }
}

// Coincident points (also with a corner) merge: finite weights, a finite
// field, the mean displacement at the shared point.
TEST(Interpolator, DuplicatePointsGiveFiniteMaps) {
    TInterpolator ip;
    ip.AddCorners(64, 48, 0, 0);
    ip.Add(20, 20, 4, 0);
    ip.Add(20, 20, 2, 0);
    ip.Add(20.2f, 20, 3, 0);
    ip.Add(0, 0, 5, 5);  // on a corner
    ip.Calculate();
    for (const TSPoint& w : ip.weights) {
        EXPECT_TRUE(std::isfinite(w.x));
        EXPECT_TRUE(std::isfinite(w.y));
    }
    EXPECT_NEAR(ip.Value(1, {20, 20}), 3.0f, 0.01);
    Maps m = Flow(ip, 64, 48);
    for (int i = 0; i < 64 * 48; ++i) {
        ASSERT_TRUE(std::isfinite(m.x[i]));
        ASSERT_TRUE(std::isfinite(m.y[i]));
    }
}

TEST(Interpolator, NonFiniteInputGivesAZeroField) {
    TInterpolator ip;
    ip.Add(1, 1, NAN, 0);
    ip.Add(10, 10, 1, 1);
    ip.Calculate();
    Maps m = Flow(ip, 16, 16);
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(std::isfinite(m.x[i]));
        ASSERT_TRUE(std::isfinite(m.y[i]));
    }
}

// Maps are in buffer-row order with the y displacement in buffer rows, and
// every displaced position stays inside the image.
TEST(Interpolator, PopFlowOrientationAndLimits) {
    const int w = 40, h = 30;
    TInterpolator down;
    down.Add(20, 15, 3, 2);  // a single point: nearly (3, 2) everywhere
    down.Calculate();
    Maps m = Flow(down, w, h);
    EXPECT_NEAR(m.x[10 * w + 10], 3.0f, 1e-3);
    EXPECT_NEAR(m.y[10 * w + 10], -2.0f, 1e-3);  // down the picture is towards lower buffer rows
    // Limits at the edges: column w-1 cannot move right, buffer row 0 cannot move down.
    EXPECT_FLOAT_EQ(m.x[5 * w + (w - 1)], 0.0f);
    EXPECT_FLOAT_EQ(m.x[5 * w + (w - 2)], 1.0f);
    EXPECT_FLOAT_EQ(m.y[0 * w + 5], 0.0f);
    EXPECT_FLOAT_EQ(m.y[1 * w + 5], -1.0f);

    float* lx = nullptr;
    float* ly = nullptr;
    ASSERT_EQ(down.PopFlow_Legacy(&lx, &ly, w, h), 0);
    std::unique_ptr<float[]> ox(lx), oy(ly);
    EXPECT_NEAR(ly[10 * w + 10], 2.0f, 1e-3);  // top-down order: down is positive
    EXPECT_FLOAT_EQ(ly[(h - 1) * w + 5], 0.0f);

    // Images one pixel wide or high are evaluated at every pixel.
    for (int size : {1, 2, 3}) {
        Maps thin = Flow(down, 1, size);
        for (int i = 0; i < size; ++i) {
            EXPECT_EQ(thin.x[i], 0.0f);
            EXPECT_TRUE(std::isfinite(thin.y[i]) && thin.y[i] <= 0.0f && i + thin.y[i] >= 0.0f);
        }
    }

    TInterpolator left;
    left.Add(20, 15, -50, 0);
    left.Calculate();
    Maps l = Flow(left, w, h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) ASSERT_FLOAT_EQ(x + l.x[r * w + x], 0.0f);
}

// Variable k's coefficients are row k; the pivot of the first equation is
// the last variable.
TEST(SolveMatrix, PivotsAndKeepsTheVariableOrder) {
    // Equations: 1 x0 + 2 x1 + 9 x2 = 1 + 4 + 27;  2 x0 + 1 x1 + 1 x2 = 2 + 2 + 3;  x0 + 3 x1 + 2 x2 = 1 + 6 + 6
    const float coef[3][3] = {{1, 2, 9}, {2, 1, 1}, {1, 3, 2}};  // [equation][variable]
    TPic a;
    InitFloatPic(a, 3, 3);
    for (int l = 0; l < 3; ++l)
        for (int k = 0; k < 3; ++k) a.data[k][l] = coef[l][k];
    float b1[3] = {32, 7, 13}, b2[3] = {-32, -7, -13}, x1[3], x2[3];
    TPicLine X1{3, x1}, X2{3, x2};
    SolveMatrix(a, {3, b1}, {3, b2}, X1, X2);
    FreeFloatPic(a);
    const float expected[3] = {1, 2, 3};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(x1[k], expected[k], 1e-5);
        EXPECT_NEAR(x2[k], -expected[k], 1e-5);
    }
}

TEST(SolveMatrix, SingularSystemGivesFiniteValues) {
    TPic a;
    InitFloatPic(a, 3, 3);
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) a.data[k][l] = float(k == 2 ? a.data[0][l] : 1 + k + l * (k + 1));
    float b[3] = {1, 2, 3}, x1[3] = {9, 9, 9}, x2[3] = {9, 9, 9};
    TPicLine X1{3, x1}, X2{3, x2};
    SolveMatrix(a, {3, b}, {3, b}, X1, X2);
    FreeFloatPic(a);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(x1[k]) && std::isfinite(x2[k]));
}

TEST(PicHelpers, SwapAndCopy) {
    TPic a, b;
    InitFloatPic(a, 2, 3);
    InitFloatPic(b, 2, 3);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) a.data[r][c] = float(r * 10 + c);
    SwapColumns(a, 0, 2);
    EXPECT_EQ(a.data[1][0], 12);
    SwapColumns2(a, 0, 1);
    EXPECT_EQ(a.data[0][0], 12);
    CopyFloat(b, a);
    EXPECT_EQ(b.data[1][2], 0);
    FreeFloatPic(a);
    FreeFloatPic(b);
}

}  // namespace

#include "primitives/rbf_row.h"

namespace {

TEST(RbfRow, VectorFormMatchesTheScalarReference) {
    const rbf::Term terms[3] = {{10, 20, 0.5f, -0.25f, 9}, {300, 5, -0.1f, 0.2f, 1}, {-4, 100, 2e-6f, 1e-6f, 1e12f}};
    std::vector<float> xs(37);
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = float(i) * 2.5f;
    for (bool inverse : {false, true}) {
        std::vector<float> ax(37), ay(37), bx(37), by(37);
        rbf::row_scalar(terms, 3, 42.0f, xs.data(), 37, inverse, ax.data(), ay.data());
        rbf::row_sse2(terms, 3, 42.0f, xs.data(), 37, inverse, bx.data(), by.data());
        for (int i = 0; i < 37; ++i) {
            EXPECT_FLOAT_EQ(ax[i], bx[i]) << inverse << " " << i;
            EXPECT_FLOAT_EQ(ay[i], by[i]) << inverse << " " << i;
        }
    }
}

}  // namespace
