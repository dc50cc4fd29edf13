/*
 * Checks cropFace, which cuts a square box set by the two eye groups out of an image, scales it to
 * the requested side and maps the points into the crop. Each test builds a flat grey image through
 * the public loader and a point list with the eye groups at chosen centres. It then checks the
 * crop size, the mapped points, the border fill, the message for a short list and the statuses for
 * bad input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "attributes/attribute_crop.h"
#include "attributes/image_buf.h"
#include "library_test.h"

namespace {

// Indices of the two eye groups; face_points writes each listed index, so all must stay below 66.
constexpr int kEyeA[8] = {23, 24, 27, 28, 35, 36, 37, 38};
constexpr int kEyeB[8] = {25, 26, 31, 32, 39, 40, 41, 42};

// 66 points: both eye groups at the given eye centres, the rest at `other`.
std::vector<TPoint> face_points(TPoint a, TPoint b, TPoint other) {
    std::vector<TPoint> p(66, other);
    for (int i : kEyeA) p[size_t(i)] = a;
    for (int i : kEyeB) p[size_t(i)] = b;
    return p;
}

// One byte per pixel with a stride equal to the width; a failed load is reported through EXPECT
// and returns handle 0.
ZEVA_ImageHandle grey_image(int w, int h, unsigned char value) {
    std::vector<unsigned char> px(size_t(w) * size_t(h), value);
    ZEVA_ImageHandle img = 0;
    EXPECT_EQ(ZEVA_LoadImageFromBuffer(&img, px.data(), w, h, w, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
    return img;
}

class AttributeCropTest : public LibraryTest {};

TEST_F(AttributeCropTest, LevelEyesGiveTheBoxCutAndScaledTo128) {
    const ZEVA_ImageHandle img = grey_image(200, 200, 90);
    // d = 40, eye middle (100, 100): box (36, 56)-(164, 184), 129 pixels a side.
    const std::vector<TPoint> pts = face_points({80, 100}, {120, 100}, {100, 130});
    unsigned crop = 0;
    std::vector<TPoint> out;
    // Capturing stdout shows that a full 66-point list prints nothing.
    testing::internal::CaptureStdout();
    ASSERT_EQ(cropFace(img, TFacePosition{}, pts, 128, crop, out), ZEVA_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    int w = 0, h = 0;
    ZEVA_GetImageWidth(crop, &w);
    ZEVA_GetImageHeight(crop, &h);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 128);
    // Worked: the box's left edge is at x 36 and its top at y 56, so eye point 23 is at (44, 44)
    // (80-36, 100-56), point 25 at x 84 (120-36), and point 0 at (64, 74) (100-36, 130-56). The
    // test expects each of these box coordinates times s, which maps the 129-pixel box onto a side
    // of 128.
    const float s = 128.4f / 129.f;
    ASSERT_EQ(out.size(), 66u);
    EXPECT_EQ(out[23].x, int(44 * s));
    EXPECT_EQ(out[23].y, int(44 * s));
    EXPECT_EQ(out[25].x, int(84 * s));
    EXPECT_EQ(out[0].x, int(64 * s));
    EXPECT_EQ(out[0].y, int(74 * s));
    for (const TPoint& p : out) {
        EXPECT_GE(p.x, 0);
        EXPECT_LE(p.x, 128);
    }
    // The caller's points and image are untouched.
    EXPECT_EQ(pts[23].x, 80);
    ZEVA_GetImageWidth(img, &w);
    EXPECT_EQ(w, 200);
    ZEVA_FreeImage(crop);
    ZEVA_FreeImage(img);
}

TEST_F(AttributeCropTest, RotatedEyesComeBackLevel) {
    const ZEVA_ImageHandle img = grey_image(300, 300, 90);
    // The level face above turned by 30 degrees about the eye middle.
    const double c = std::cos(30 * 3.14159265 / 180), s = std::sin(30 * 3.14159265 / 180);
    // turn rotates an offset by 30 degrees about (150, 150) and rounds to whole pixels, which is
    // why the checks allow one or two pixels.
    auto turn = [&](double x, double y) {
        return TPoint{int(std::lround(150 + x * c - y * s)), int(std::lround(150 + x * s + y * c))};
    };
    const std::vector<TPoint> pts = face_points(turn(-20, 0), turn(20, 0), turn(0, 30));
    unsigned crop = 0;
    std::vector<TPoint> out;
    ASSERT_EQ(cropFace(img, TFacePosition{}, pts, 128, crop, out), ZEVA_SUCCESS);
    EXPECT_NEAR(out[23].y, out[25].y, 1);
    EXPECT_NEAR(out[25].x - out[23].x, 40, 2);
    EXPECT_NEAR(out[0].x, (out[23].x + out[25].x) / 2, 2);
    ZEVA_FreeImage(crop);
    ZEVA_FreeImage(img);
}

TEST_F(AttributeCropTest, BoxOutsideThePictureRepeatsTheBorder) {
    const ZEVA_ImageHandle img = grey_image(60, 60, 200);
    // Shifting the level-eyes box to the eye middle (25, 5) makes it run from -39 to 89 in both x
    // and y, past every edge of the 60 x 60 picture. A crop that is 200 everywhere therefore shows
    // repeated edge pixels, not a zero fill.
    const std::vector<TPoint> pts = face_points({5, 5}, {45, 5}, {25, 30});
    unsigned crop = 0;
    std::vector<TPoint> out;
    ASSERT_EQ(cropFace(img, TFacePosition{}, pts, 128, crop, out), ZEVA_SUCCESS);
    ByteImageBuf grey;
    ASSERT_EQ(grey.FromImage(crop), ZEVA_SUCCESS);
    ASSERT_EQ(grey.pixels.size(), 128u * 128u);
    for (unsigned char v : grey.pixels) ASSERT_EQ(v, 200);
    ZEVA_FreeImage(crop);
    ZEVA_FreeImage(img);
}

TEST_F(AttributeCropTest, FewerThan66PointsPrintOnceAndStillCrop) {
    const ZEVA_ImageHandle img = grey_image(200, 200, 90);
    std::vector<TPoint> pts = face_points({80, 100}, {120, 100}, {100, 130});
    pts.resize(65);
    unsigned crop = 0;
    std::vector<TPoint> out;
    testing::internal::CaptureStdout();
    ASSERT_EQ(cropFace(img, TFacePosition{}, pts, 128, crop, out), ZEVA_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "should be 66 facial features when cropping\n");
    EXPECT_EQ(out.size(), 65u);
    ZEVA_FreeImage(crop);
    ZEVA_FreeImage(img);
}

TEST_F(AttributeCropTest, BadInputsAreStatuses) {
    const ZEVA_ImageHandle img = grey_image(200, 200, 90);
    // crop starts at 77 so the test can see that each refused call leaves it unchanged; img + 100
    // names no loaded image.
    unsigned crop = 77;
    std::vector<TPoint> out;
    const std::vector<TPoint> pts = face_points({80, 100}, {120, 100}, {100, 130});
    EXPECT_EQ(cropFace(img + 100, TFacePosition{}, pts, 128, crop, out), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(crop, 77u);
    // Points far outside any picture (host values) are refused, not overflowed.
    const std::vector<TPoint> huge = face_points({-2000000000, 5}, {2000000000, 5}, {0, 0});
    // These eyes lie about 4e9 apart, beyond the range of int.
    EXPECT_EQ(cropFace(img, TFacePosition{}, huge, 128, crop, out), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(crop, 77u);
    ZEVA_FreeImage(img);
}

}  // namespace
