// Rotation estimation: candidate angles and the window search over fits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "detection/face_angle_detector.h"
#include "frame/image_table.h"
#include "library_test.h"
#include "shared_data.h"

namespace {

// A shape whose two eye regions sit at the given points, every other point
// on a grid of whole pixels (so that means of equal fits are exact).
FittedShape eyes_at(ShapePoint left, ShapePoint right) {
    FittedShape s{};
    for (int i = 0; i < 70; ++i) s[i] = {float(100 + (i % 7) * 4), float(100 + (i % 5) * 4)};
    for (int i : {23, 24, 27, 28, 35, 36, 37, 38}) s[i] = left;
    for (int i : {25, 26, 31, 32, 39, 40, 41, 42}) s[i] = right;
    return s;
}

TEST(FaceAngle, CandidateAngles) {
    const float wide[] = {-40.0f, -28.5714f, -17.1429f, -5.7143f, 5.7143f, 17.1429f, 28.5714f, 40.0f};
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(candidate_angle(k, -40, 40, 8), wide[k], 1e-3) << k;
    const float narrow[] = {-17.14f, -5.7133f, 5.7133f, 17.14f};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(candidate_angle(k, -17.14f, 17.14f, 4), narrow[k], 1e-3) << k;
}

TEST(FaceAngle, AngleOfTheEyeRegions) {
    float u = 0;
    // Level eyes: 0; the right-hand eye 10 pixels higher over 100: +5.71.
    std::vector<FittedShape> level(4, eyes_at({100, 100}, {200, 100}));
    EXPECT_NEAR(rotation_from_fits(level, 3, u), 0.0f, 1e-4);
    EXPECT_EQ(u, 0.0f);  // identical fits agree perfectly
    std::vector<FittedShape> turned(4, eyes_at({100, 100}, {200, 90}));
    EXPECT_NEAR(rotation_from_fits(turned, 3, u), 5.71f, 0.01);
}

TEST(FaceAngle, EarlierOfEqualWindowsWins) {
    const FittedShape a = eyes_at({100, 100}, {200, 90}), b = eyes_at({100, 100}, {200, 110});
    std::vector<FittedShape> fits = {a, a, a, b, b, b};  // windows 0 and 3 both agree perfectly
    float u = 1;
    EXPECT_NEAR(rotation_from_fits(fits, 3, u), 5.71f, 0.01);
    EXPECT_EQ(u, 0.0f);
}

TEST(FaceAngle, NoUsableWindow) {
    float u = 0;
    // Every fit at one point: no spread, the disagreement is not a number.
    std::vector<FittedShape> collapsed(8, FittedShape{});
    EXPECT_EQ(rotation_from_fits(collapsed, 3, u), 0.0f);
    EXPECT_EQ(u, 1e10f);
    std::vector<FittedShape> two(2, eyes_at({100, 100}, {200, 90}));
    EXPECT_EQ(rotation_from_fits(two, 3, u), 0.0f);
    EXPECT_EQ(u, 1e10f);
}

class FaceAngleDetect : public LibraryTest {};

TEST_F(FaceAngleDetect, TooFewCandidatesOrNoPicture) {
    TIppiImage grey(TIM_GRAY_8U);
    ASSERT_TRUE(grey.AllocNew(64, 64));
    const TFacePosition face{32, 32, 40, 0, 0.0};
    float u = 0;
    EXPECT_EQ(FaceAngleDetector<3>().detect(&grey, &face, -40, 40, 2, u), 0.0f);
    EXPECT_EQ(u, 1e10f);
    EXPECT_EQ(FaceAngleDetector<3>().detect(nullptr, &face, -40, 40, 8, u), 0.0f);
    EXPECT_EQ(u, 1e10f);
}

// The batch form gives every face exactly what detect() gives it alone.
TEST_F(FaceAngleDetect, AllFacesAtOnceEqualOneByOne) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group-b.jpg");
    ZEVA_ImageHandle photo = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&photo, ZEVA_SHARED_DIR "/testdata/group-b.jpg"), ZEVA_SUCCESS);
    std::vector<TFacePosition> faces(16);
    int n = 0;
    ASSERT_EQ(ZEVA_DetectMultipleFaces(photo, &n, faces.data(), int(faces.size() * sizeof(TFacePosition))),
              ZEVA_SUCCESS);
    faces.resize(size_t(n));
    faces.push_back(TFacePosition{5, 5, 30, 0, 0.0});  // a corner with no face
    TIppiImage* grey = zeva::GreyCopy(zeva::FindImage(photo));
    struct Range {
        float lo, hi;
        int count;
    } ranges[] = {{-40, 40, 8}, {-17.14f, 17.14f, 4}, {-10, 10, 2}};
    for (const Range& r : ranges) {
        std::vector<float> angles, uncertainties;
        FaceAngleDetector<3>().detect_all(grey, faces, r.lo, r.hi, r.count, angles, uncertainties);
        ASSERT_EQ(angles.size(), faces.size());
        ASSERT_EQ(uncertainties.size(), faces.size());
        for (size_t i = 0; i < faces.size(); ++i) {
            float u = 0;
            EXPECT_EQ(angles[i], FaceAngleDetector<3>().detect(grey, &faces[i], r.lo, r.hi, r.count, u)) << i;
            EXPECT_EQ(uncertainties[i], u) << i;
        }
    }
    std::vector<float> angles, uncertainties;
    FaceAngleDetector<3>().detect_all(nullptr, faces, -40, 40, 8, angles, uncertainties);
    EXPECT_EQ(angles, std::vector<float>(faces.size(), 0.0f));
    EXPECT_EQ(uncertainties, std::vector<float>(faces.size(), 1e10f));
    FaceAngleDetector<3>().detect_all(grey, {}, -40, 40, 8, angles, uncertainties);
    EXPECT_TRUE(angles.empty() && uncertainties.empty());
    ZEVA_FreeImage(photo);
}

}  // namespace
