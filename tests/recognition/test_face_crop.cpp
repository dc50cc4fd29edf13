// The template crop: eye and 70-point geometry, the choice between them,
// the cut itself (levelling, replicated border, degenerate boxes) and the
// refusal of boxes that host points make absurdly large.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "recognition/face_crop.h"

namespace {

// sizeof on the array reference covers the whole point set, so every point becomes (0, 0).
void clear(ZEVA_Features& p) { std::memset(p, 0, sizeof p); }

// Eyes 100 apart give a box centred on their midpoint (150, 100) that reaches 126 pixels left, 127
// right, 79 up and 174 down.
TEST(FaceCropGeometry, LevelEyes) {
    const CropGeometry g = EyeCropGeometry({100, 100}, {200, 100});
    EXPECT_EQ(g.angle, 0.f);
    EXPECT_EQ(g.centerX, 150);
    EXPECT_EQ(g.centerY, 100);
    EXPECT_EQ(g.left, 24);
    EXPECT_EQ(g.top, 21);
    EXPECT_EQ(g.right, 277);
    EXPECT_EQ(g.bottom, 274);
}

// The eye pair is turned by 90 degrees, but the box keeps the same offsets around the centre (left
// 100 - 126 = -26, top 150 - 79 = 71). Only the angle changes, and the box may start outside the
// picture.
TEST(FaceCropGeometry, VerticalEyes) {
    const CropGeometry g = EyeCropGeometry({100, 100}, {100, 200});
    EXPECT_FLOAT_EQ(g.angle, 90.f);
    EXPECT_EQ(g.centerX, 100);
    EXPECT_EQ(g.centerY, 150);
    EXPECT_EQ(g.left, -26);
    EXPECT_EQ(g.top, 71);
    EXPECT_EQ(g.right, 227);
    EXPECT_EQ(g.bottom, 324);
}

// Eye contours collapsed on (x0, y) and (x1, y), mouth corners at my.
void level_face(ZEVA_Features& p, int x0, int x1, int y, int my) {
    // Points 0 and 1 are the eyes and the listed contour points collapse onto them. Points 3 and 4
    // are mouth corners 20 to either side of the middle. Every still-zero point from 5 to 69 sits
    // 10 below the eye line, and point 2 sits 40 below it.
    clear(p);
    p[0] = {x0, y};
    p[1] = {x1, y};
    for (int i : {23, 24, 27, 28, 35, 36, 37, 38}) p[i] = {x0, y};
    for (int i : {25, 26, 31, 32, 39, 40, 41, 42}) p[i] = {x1, y};
    p[3] = {(x0 + x1) / 2 - 20, my};
    p[4] = {(x0 + x1) / 2 + 20, my};
    for (int i = 5; i < 70; ++i)
        if (p[i].x == 0) p[i] = {(x0 + x1) / 2, y + 10};
    p[2] = {(x0 + x1) / 2, y + 40};
}

// With eyes at (150, 200) and (250, 200) and the mouth at 296, the 70-point geometry centres on
// (200, 200) and cuts a 257 x 257 square from (72, 120).
TEST(FaceCropGeometry, SeventyPoints) {
    ZEVA_Features p;
    level_face(p, 150, 250, 200, 296);
    PointT<float> f[70];
    for (int i = 0; i < 70; ++i) f[i] = {float(p[i].x), float(p[i].y)};
    int left, top, right, bottom, cx, cy;
    float angle;
    GetParameters_New_CNN(f, left, top, right, bottom, cx, cy, angle);
    EXPECT_EQ(angle, 0.f);
    EXPECT_EQ(cx, 200);
    EXPECT_EQ(cy, 200);
    EXPECT_EQ(left, 200 - 128);
    EXPECT_EQ(top, 200 - 80);
    EXPECT_EQ(right - left + 1, 257);
    EXPECT_EQ(bottom - top + 1, 257);
}

TEST(FaceCropChoice, Rule) {
    ZEVA_Features p;
    level_face(p, 150, 250, 200, 296);
    // The same points choose the 70-point crop only when the caller reports 70 points, and never
    // when only the eyes are set.
    EXPECT_TRUE(UsesSeventyPointCrop(p, 70));
    EXPECT_FALSE(UsesSeventyPointCrop(p, 2));

    ZEVA_Features eyesOnly;
    clear(eyesOnly);
    eyesOnly[0] = {150, 200};
    eyesOnly[1] = {250, 200};
    EXPECT_FALSE(UsesSeventyPointCrop(eyesOnly, 70));

    // Eye distance 100, so D = 500^2: a point at exactly 500 from the
    // midpoint (200, 200) still allows the 70-point crop, one beyond it not.
    ZEVA_Features edge;
    // The full set is copied, and then only point 60 moves, to a distance of 500 and then 501
    // straight below the midpoint.
    std::memcpy(edge, p, sizeof p);
    edge[60] = {200, 700};
    EXPECT_TRUE(UsesSeventyPointCrop(edge, 70));
    edge[60] = {200, 701};
    EXPECT_FALSE(UsesSeventyPointCrop(edge, 70));
}

// A grey picture: background 128, a dark 9 x 9 square centred on each point.
void draw_marks(TIppiImage& img, int w, int h, const std::initializer_list<std::pair<float, float>>& marks) {
    // ASSERT_TRUE in a void helper returns only from the helper; the calling test goes on after a
    // failed allocation.
    img.mode = TIM_GRAY_8U;
    ASSERT_TRUE(img.AllocNew(w, h));
    for (int y = 0; y < h; ++y) std::memset(img.PictureRow(y), 128, size_t(w));
    for (const auto& m : marks)
        for (int y = int(m.second) - 4; y <= int(m.second) + 4; ++y)
            for (int x = int(m.first) - 4; x <= int(m.first) + 4; ++x)
                if (x >= 0 && y >= 0 && x < w && y < h) img.PictureRow(y)[x] = 0;
}

// The darkest pixel's centre of mass in a crop window.
std::pair<double, double> dark_centre(TIppiImage& crop, int x0, int x1) {
    // Each pixel is weighted by how far it lies below 100, so the background (128) weighs nothing.
    // A window without dark pixels leaves n at 0 and the result is NaN.
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < crop.height; ++y)
        for (int x = x0; x < x1; ++x) {
            const double d = std::max(0, 100 - int(crop.PictureRow(y)[x]));
            sx += d * x;
            sy += d * y;
            n += d;
        }
    return {sx / n, sy / n};
}

TEST(FaceCrop, TurnedEyesComeOutLevel) {
    // Eyes 100 pixels apart, eye 1 lower: a roll of 30 degrees.
    const float a = 30.f * 3.1415927f / 180.f;
    // With a 30 degree roll, eye 1 lies at about (286.6, 250).
    const float x0 = 200, y0 = 200, x1 = x0 + 100 * std::cos(a), y1 = y0 + 100 * std::sin(a);
    TIppiImage grey;
    draw_marks(grey, 400, 400, {{x0, y0}, {x1, y1}});
    ZEVA_Features p;
    clear(p);
    p[0] = {int(x0), int(y0)};
    p[1] = {int(x1), int(y1)};
    TIppiImage crop;
    ASSERT_EQ(CropFaceForTemplate(grey, p, 2, crop), 0);
    ASSERT_EQ(crop.width, 96);
    ASSERT_EQ(crop.height, 96);
    // The left and right halves of the crop each hold one eye mark.
    const auto l = dark_centre(crop, 0, 48), r = dark_centre(crop, 48, 96);
    EXPECT_NEAR(l.second, r.second, 1.0);     // level
    EXPECT_NEAR(l.second, 96 * 0.3125, 1.5);  // at 31.25 % of the height
    EXPECT_NEAR((l.first + r.first) / 2, 48, 1.5);
    // The box side is 100 / 1.05 * 128 / 48 ≈ 254 picture pixels. Scaled to 96, the 100-pixel eye
    // gap becomes about 37.8 crop pixels.
    EXPECT_NEAR(r.first - l.first, 96 * 100.0 / (100 / 1.05 * 128 / 48), 1.5);
}

TEST(FaceCrop, BoxBeyondThePictureRepeatsTheEdge) {
    TIppiImage grey;
    grey.mode = TIM_GRAY_8U;
    ASSERT_TRUE(grey.AllocNew(200, 200));
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x) grey.PictureRow(y)[x] = x < 100 ? 40 : 220;
    ZEVA_Features p;
    clear(p);
    p[0] = {10, 100};  // the box reaches about 120 pixels left of the picture
    p[1] = {90, 100};
    TIppiImage crop;
    ASSERT_EQ(CropFaceForTemplate(grey, p, 2, crop), 0);
    // The eyes are 80 apart around x 50, so the crop's first 30 columns come either from the dark
    // left half or from the repeated column 0, and both are 40.
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 30; ++x) ASSERT_EQ(crop.PictureRow(y)[x], 40) << x << "," << y;
}

TEST(FaceCrop, CoincidentEyesGiveOnePixelBox) {
    // Coincident eyes have no distance, so the box collapses to one pixel with no angle. The
    // single pixel (50, 60), set to 7 below, is stretched over the whole 96 x 96 crop, so its
    // centre reads 7.
    const CropGeometry g = EyeCropGeometry({50, 60}, {50, 60});
    EXPECT_EQ(g.left, g.right);
    EXPECT_EQ(g.top, g.bottom);
    EXPECT_EQ(g.angle, 0.f);
    TIppiImage grey;
    // With no marks this gives a flat picture of value 128.
    draw_marks(grey, 100, 100, {});
    grey.PictureRow(60)[50] = 7;
    ZEVA_Features p;
    clear(p);
    p[0] = p[1] = {50, 60};
    TIppiImage crop;
    ASSERT_EQ(CropFaceForTemplate(grey, p, 2, crop), 0);
    ASSERT_EQ(crop.width, 96);
    ASSERT_EQ(crop.height, 96);
    EXPECT_EQ(crop.PictureRow(48)[48], 7);
}

TEST(FaceCrop, HugePointsAreRefused) {
    TIppiImage grey;
    draw_marks(grey, 100, 80, {});
    const TPoint cases[][2] = {
        {{0, 0}, {2000000000, 0}},                    // box side far beyond the bound
        {{-2000000000, -2000000000}, {2000000000, 2000000000}},
        {{0, 0}, {151, 0}},                           // side 384, within 4 x 100
        {{0, 0}, {160, 0}},                           // side 407, beyond 4 x 100
        {{2000000000, 5}, {2000000010, 5}},           // a small box far away
    };
    const int expected[] = {ZEVA_E_BAD_ARGUMENT, ZEVA_E_BAD_ARGUMENT, 0, ZEVA_E_BAD_ARGUMENT, ZEVA_E_BAD_ARGUMENT};
    // The bound in the comments is 4 x 100 because 100 is the larger side of the 100 x 80 picture.
    // Eye gaps of 151 and 160 give sides of about 384 and 407, and far-off or overflowing
    // coordinates are refused too.
    for (size_t k = 0; k < sizeof expected / sizeof expected[0]; ++k) {
        ZEVA_Features p;
        clear(p);
        p[0] = cases[k][0];
        p[1] = cases[k][1];
        TIppiImage crop;
        EXPECT_EQ(CropFaceForTemplate(grey, p, 2, crop), expected[k]) << k;
        if (expected[k] != 0) {
            // A refused crop must leave the output without pixels.
            EXPECT_FALSE(crop.HasPixels()) << k;
        }
    }
    // Huge points in a 70-point set.
    ZEVA_Features p;
    level_face(p, 150, 250, 200, 296);
    // Here only the mouth corners are huge, so the 70-point path is the one that has to refuse
    // them.
    p[3] = {2000000000, 2000000000};
    p[4] = {2000000000, 2000000000};
    TIppiImage crop;
    EXPECT_EQ(CropFaceF_New_CNN(&grey, &crop, p, nullptr), ZEVA_E_BAD_ARGUMENT);
}

TEST(FaceCrop, CopyRectAbsReflects) {
    TIppiImage src;
    src.mode = TIM_GRAY_8U;
    ASSERT_TRUE(src.AllocNew(5, 3));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) src.PictureRow(y)[x] = uint8_t(10 * y + x);
    TIppiImage dst;
    // Bounds are inclusive, so x from -2 to 6 gives 9 columns. Before the picture the edge is not
    // repeated (-1 reads column 1, -2 reads column 2). After it the edge is repeated once (5 reads
    // column 4, 6 reads column 3).
    ASSERT_EQ(CopyRectAbs_CNN(src, -2, 0, 6, 0, dst), 0);
    ASSERT_EQ(dst.width, 9);
    const uint8_t want[] = {2, 1, 0, 1, 2, 3, 4, 4, 3};
    for (int x = 0; x < 9; ++x) EXPECT_EQ(dst.PictureRow(0)[x], want[x]) << x;
    ASSERT_EQ(CopyRectAbs_CNN(src, 0, -1, 0, 3, dst), 0);
    // The same rule holds vertically: y -1 reads row 1 (10) and y 3 reads row 2 (20).
    const uint8_t col[] = {10, 0, 10, 20, 20};
    for (int y = 0; y < 5; ++y) EXPECT_EQ(dst.PictureRow(y)[0], col[y]) << y;
    TIppiImage untouched;
    // A box whose left lies beyond its right succeeds and allocates nothing.
    EXPECT_EQ(CopyRectAbs_CNN(src, 3, 0, 2, 0, untouched), 0);
    EXPECT_FALSE(untouched.HasPixels());
}

}  // namespace
