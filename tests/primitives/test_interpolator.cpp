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
}

// The dense maps of a zero field are the clamps alone. Odd sizes: the grid
// samples sit at columns 0, 2, 4 and buffer rows 0, 2 of a 7 x 5 image; the
// pixels between take the mean of their neighbours, those past the last
// sample repeat it. The clamps keep targets at or above column and row 1.
TEST(Interpolator, PopFlowSamplesEveryOtherPixelAndClamps) {
    TInterpolator ip;
    Maps m = Flow(ip, 7, 5);
    const float columns[7] = {1, 0.5f, 0, 0, 0, 0, 0};
    const float rows[5] = {1, 0.5f, 0, 0, 0};
    for (int r = 0; r < 5; ++r)
        for (int x = 0; x < 7; ++x) {
            EXPECT_EQ(m.x[r * 7 + x], columns[x]) << x << " " << r;
            EXPECT_EQ(m.y[r * 7 + x], rows[r]) << x << " " << r;
        }
    // Two pixels a side: the lower clamp gives 1, the upper one (applied
    // after it) brings every target back to 0.
    Maps small = Flow(ip, 2, 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(small.x[i], 0.0f);
        EXPECT_EQ(small.y[i], 0.0f);
    }
}

// A field evaluated at (2i, h-1-2j) for grid sample (i, j), for odd and even sizes.
TEST(Interpolator, PopFlowSamplePositions) {
    for (int size : {9, 10}) {
        const int w = size, h = size - 2;
        TInterpolator ip;
        ip.AddCorners(float(w), float(h), 0, 0);
        ip.Add(4, 3, 0.6f, -0.4f);
        ip.Calculate();
        Maps m = Flow(ip, w, h);
        for (int r = 0; r < 2 * (h / 2); r += 2)
            for (int x = 0; x < 2 * (w / 2); x += 2) {
                float u = ip.Value(1, {float(x), float(h - 1 - r)});
                float v = -ip.Value(0, {float(x), float(h - 1 - r)});
                if (x + u < 1) u = 1.0f - x;
                if (std::nearbyint(u) + x > w - 2) u = float(w - 2 - x);
                if (r + v < 1) v = 1.0f - r;
                if (std::nearbyint(v) + r > h - 2) v = float(h - 2 - r);
                EXPECT_NEAR(m.x[r * w + x], u, 1e-5) << size << " " << x << " " << r;
                EXPECT_NEAR(m.y[r * w + x], v, 1e-5) << size << " " << x << " " << r;
                if (x + 2 < 2 * (w / 2)) {
                    EXPECT_FLOAT_EQ(m.x[r * w + x + 1], 0.5f * (m.x[r * w + x] + m.x[r * w + x + 2]));
                }
            }
    }
}

// The clamps of a grid sample: a pull 5 columns left at x = 2 gives u = -1
// (target column 1); a push past the right border gives u = w - 2 - x; the
// upper bound is tested on the rounded value.
TEST(Interpolator, PopFlowClampCases) {
    const int w = 20, h = 12;
    struct Case {
        float dx;
        int x;
        float u;
    };
    const Case cases[] = {
        {-5, 2, -1}, {-5, 0, 1}, {-5, 10, -5}, {50, 4, 14}, {50, 18, 0},
        {2.4f, 16, 2.4f},  // rounds to 2: target 18.4, past w - 2, stays
        {2.6f, 16, 2},     // rounds to 3: limited to w - 2 - x
        {0.4f, 18, 0.4f},  // rounds to 0: target 18.4 stays
    };
    for (const Case& c : cases) {
        TInterpolator ip;
        ip.Add(10, 6, c.dx, 0);  // a single point: nearly dx everywhere
        ip.Calculate();
        Maps m = Flow(ip, w, h);
        EXPECT_NEAR(m.x[4 * w + c.x], c.u, 1e-5) << c.dx << " at " << c.x;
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

// Maps are in buffer-row order with the y displacement in buffer rows;
// the legacy form is top-down with the displacement of Mapping.
TEST(Interpolator, PopFlowOrientationAndLegacyForm) {
    const int w = 40, h = 30;
    TInterpolator down;
    down.Add(20, 15, 3, 2);  // a single point: nearly (3, 2) everywhere
    down.Calculate();
    Maps m = Flow(down, w, h);
    EXPECT_NEAR(m.x[10 * w + 10], 3.0f, 1e-3);
    EXPECT_NEAR(m.y[10 * w + 10], -2.0f, 1e-3);  // down the picture is towards lower buffer rows
    EXPECT_FLOAT_EQ(m.x[5 * w + 38], 0.0f);      // target column 38 = w - 2
    EXPECT_FLOAT_EQ(m.x[5 * w + 39], 0.0f);      // repeats the last sample
    EXPECT_FLOAT_EQ(m.y[0 * w + 6], 1.0f);       // target row 1
    EXPECT_FLOAT_EQ(m.y[2 * w + 6], -1.0f);

    float* lx = nullptr;
    float* ly = nullptr;
    ASSERT_EQ(down.PopFlow_Legacy(&lx, &ly, w, h), 0);
    std::unique_ptr<float[]> ox(lx), oy(ly);
    EXPECT_NEAR(ly[10 * w + 10], 2.0f, 1e-3);  // top-down order: down is positive
    EXPECT_FLOAT_EQ(ly[28 * w + 6], 0.0f);     // target row 28 = h - 2
    EXPECT_NEAR(lx[10 * w + 10], 3.0f, 1e-3);

    // Another kernel is the zero field: the clamps alone.
    TInterpolator other;
    other.kernel = 7;
    other.Add(20, 15, 3, 2);
    other.Calculate();
    ASSERT_EQ(other.PopFlow_Legacy(&lx, &ly, w, h), 0);
    std::unique_ptr<float[]> ox2(lx), oy2(ly);
    EXPECT_EQ(lx[4 * w + 0], 1.0f);
    EXPECT_EQ(lx[4 * w + 4], 0.0f);
    EXPECT_EQ(ly[0 * w + 4], 1.0f);
    EXPECT_EQ(ly[4 * w + 4], 0.0f);

    // Kernel 1 without weights: the out-of-range error.
    TInterpolator unsolved;
    unsolved.kernel = 1;
    unsolved.Add(1, 1, 1, 1);
    EXPECT_THROW(unsolved.PopFlow_Legacy(&lx, &ly, w, h), std::out_of_range);

    // Images one pixel wide or high have no grid: evaluated at every pixel
    // and kept inside the image.
    for (int size : {1, 2, 3}) {
        Maps thin = Flow(down, 1, size);
        for (int i = 0; i < size; ++i) {
            EXPECT_EQ(thin.x[i], 0.0f);
            EXPECT_TRUE(std::isfinite(thin.y[i]) && thin.y[i] <= 0.0f && i + thin.y[i] >= 0.0f);
        }
    }

    // A small push right and up the picture: the columns and rows past the
    // last sample repeat it, and are kept inside the image (even and odd sizes).
    for (int extra : {0, 1}) {
        const int ew = w + extra, eh = h + extra;
        const float push = extra ? 1.4f : 0.4f;  // rounds to within the clamp at the last sample
        TInterpolator edge;
        edge.Add(20, 15, push, -push);
        edge.Calculate();
        Maps e = Flow(edge, ew, eh);
        const int lastX = 2 * (ew / 2 - 1), lastR = 2 * (eh / 2 - 1);  // the last samples
        EXPECT_NEAR(e.x[5 * ew + lastX], push, 1e-4);
        EXPECT_NEAR(e.y[lastR * ew + 5], push, 1e-4);
        for (int r = 0; r < eh; ++r)
            for (int x = 0; x < ew; ++x) {
                ASSERT_LE(x + e.x[r * ew + x], ew - 1.0f) << ew << ": " << x << " " << r;
                ASSERT_LE(r + e.y[r * ew + x], eh - 1.0f) << ew << ": " << x << " " << r;
            }
    }

    // A strong pull to the left: every target at or right of column 1.
    TInterpolator left;
    left.Add(20, 15, -50, 0);
    left.Calculate();
    Maps l = Flow(left, w, h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            ASSERT_GE(x + l.x[r * w + x], 1.0f);
            ASSERT_LE(x + l.x[r * w + x], 2.0f);
        }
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

    // x0 + x1 = 2 twice: the variable without a pivot takes 0, the other
    // solves the system.
    TPic twice;
    InitFloatPic(twice, 2, 2);
    for (int k = 0; k < 2; ++k) twice.data[k][0] = twice.data[k][1] = 1;
    float rhs[2] = {2, 2}, y1[2] = {9, 9}, y2[2] = {9, 9};
    TPicLine Y1{2, y1}, Y2{2, y2};
    SolveMatrix(twice, {2, rhs}, {2, rhs}, Y1, Y2);
    FreeFloatPic(twice);
    EXPECT_EQ(y1[0], 2.0f);
    EXPECT_EQ(y1[1], 0.0f);

    // Writes stop at the output's count.
    TPic one;
    InitFloatPic(one, 2, 2);
    one.data[0][0] = one.data[1][1] = 1;
    float z1[3] = {7, 7, 7}, z2[3] = {7, 7, 7};
    TPicLine Z1{1, z1}, Z2{0, z2};
    SolveMatrix(one, {2, rhs}, {2, rhs}, Z1, Z2);
    FreeFloatPic(one);
    EXPECT_EQ(z1[0], 2.0f);
    EXPECT_EQ(z1[1], 7.0f);
    EXPECT_EQ(z2[0], 7.0f);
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
