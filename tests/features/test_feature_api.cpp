// The feature and eye interface: argument checks, detection failures,
// truncation of fitted points and the averaged region fit.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "features/feature_dispatch.h"
#include "features/feature_search.h"
#include "features/feature_model_probe.h"
#include "features/grid.h"
#include "frame/image_table.h"
#include "library_test.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

// Every image made through Black, or pushed onto handles by a test, is freed at tear-down before
// the library test's own tear-down runs, so a test that stops at a failed assertion still leaves
// no image behind.
class FeatureApi : public LibraryTest {
protected:
    void TearDown() override {
        for (ZEVA_ImageHandle h : handles) ZEVA_FreeImage(h);
        LibraryTest::TearDown();
    }
    // Builds an all-zero RGB24 image of w by h pixels whose stride is three bytes a pixel (100
    // wide gives 300). The pixel vector is gone on return, so callers use only the handle.
    ZEVA_ImageHandle Black(int w, int h) {
        std::vector<unsigned char> pixels(size_t(w) * h * 3, 0);
        ZEVA_ImageHandle handle = 0;
        EXPECT_EQ(ZEVA_LoadImageFromBuffer(&handle, pixels.data(), w, h, w * 3, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
        handles.push_back(handle);
        return handle;
    }
    std::vector<ZEVA_ImageHandle> handles;
};

// Each float coordinate becomes an integer by truncation toward zero: 12.9 gives 12, -12.9 gives
// -12 and -0.7 gives 0. A value beyond int32's range saturates at its max or min, and NaN gives 0.
TEST(FeaturePoints, TruncatedTowardZeroAndSaturated) {
    FittedShape s{};
    s[0] = {12.9f, -0.7f};
    s[1] = {-12.9f, 1e20f};
    s[2] = {std::numeric_limits<float>::quiet_NaN(), -1e20f};
    ZEVA_Features out;
    TruncateFeatures(s, out);
    EXPECT_EQ(out[0].x, 12);
    EXPECT_EQ(out[0].y, 0);
    EXPECT_EQ(out[1].x, -12);
    EXPECT_EQ(out[1].y, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(out[2].x, 0);
    EXPECT_EQ(out[2].y, std::numeric_limits<int32_t>::min());
}

// A 19-pixel-wide image is refused as too small, and a black 100 by 100 image has no face. On
// either failure every feature point is zeroed, which the 0x33 fill makes visible, while the eye
// points keep the values the caller passed in.
TEST_F(FeatureApi, DetectionFailures) {
    const ZEVA_ImageHandle thin = Black(19, 100), black = Black(100, 100);
    ZEVA_Features f;
    std::memset(f, 0x33, sizeof f);
    EXPECT_EQ(ZEVA_DetectFacialFeatures(thin, &f), ZEVA_E_SMALL_IMAGE);
    for (const TPoint& p : f) EXPECT_TRUE(p.x == 0 && p.y == 0);
    std::memset(f, 0x33, sizeof f);
    // The third argument is an arbitrary non-null pointer and the last a context number; the
    // status is still no face, and point 69, the last of the 70, is zeroed like the rest.
    EXPECT_EQ(ZEVA_DetectFacialFeaturesEx_C(black, &f, reinterpret_cast<void*>(0x1234), 3), ZEVA_E_NO_FACE);
    EXPECT_EQ(f[69].x, 0);
    TPoint eyes[2] = {{7, 8}, {9, 10}};
    EXPECT_EQ(ZEVA_DetectEyes(thin, eyes), ZEVA_E_SMALL_IMAGE);
    EXPECT_EQ(ZEVA_DetectEyes_C(black, eyes, 0), ZEVA_E_NO_FACE);
    EXPECT_EQ(eyes[0].x, 7);
    EXPECT_EQ(eyes[1].y, 10);
}

// A handle naming no image (black + 1), a null output, a null face position and an image created
// empty with no pixels are each refused as a bad argument.
TEST_F(FeatureApi, BadArguments) {
    const ZEVA_ImageHandle black = Black(40, 40);
    TFacePosition face{20, 20, 20, 0, 0.0};
    ZEVA_Features f;
    TPoint eyes[2];
    EXPECT_EQ(ZEVA_DetectFacialFeatures(black + 1, &f), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectFacialFeatures(black, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectFacialFeaturesInRegion(black, nullptr, &f), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectFacialFeaturesInRegionFast_C(black, &face, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectEyesInRegion(black, &face, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectEyes(black, nullptr), ZEVA_E_BAD_ARGUMENT);
    ZEVA_ImageHandle empty = 0;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&empty), ZEVA_SUCCESS);
    handles.push_back(empty);
    EXPECT_EQ(ZEVA_DetectFacialFeaturesInRegion(empty, &face, &f), ZEVA_E_BAD_ARGUMENT);  // no pixels
    EXPECT_EQ(ZEVA_DetectEyesInRegion_C(empty, &face, eyes), ZEVA_E_BAD_ARGUMENT);
}

// Every region form, whether with a context, fast or Ex, gives points byte for byte equal to the
// plain region call for the same face. This holds even after a new context is created and given
// other detection parameters.
TEST_F(FeatureApi, RegionFormsAgreeWhateverTheContext) {
    const ZEVA_ImageHandle black = Black(80, 80);
    TFacePosition face{40, 40, 40, 0, 10.0};
    ZEVA_Features a, b;
    ASSERT_EQ(ZEVA_DetectFacialFeaturesInRegion(black, &face, &a), ZEVA_SUCCESS);
    int ctx = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&ctx), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetFaceDetectionParameters_C(false, false, 50, ctx), ZEVA_SUCCESS);
    using Form = int (*)(ZEVA_ImageHandle, TFacePosition*, ZEVA_Features*);
    // Casting each entry to one function-pointer type lets a single loop call them all. Clearing b
    // first means a form that writes nothing cannot pass by leaving an earlier form's points in
    // place.
    for (Form form : {Form(ZEVA_DetectFacialFeaturesInRegion_C), Form(ZEVA_DetectFacialFeaturesInRegionFast),
                      Form(ZEVA_DetectFacialFeaturesInRegionEx), Form(ZEVA_DetectFacialFeaturesInRegionEx_C)}) {
        std::memset(b, 0, sizeof b);
        ASSERT_EQ(form(black, &face, &b), ZEVA_SUCCESS);
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    }
    TPoint eyes[2];
    ASSERT_EQ(ZEVA_DetectEyesInRegion(black, &face, eyes), ZEVA_SUCCESS);
    // The second eye is feature point 1.
    EXPECT_EQ(eyes[1].x, a[1].x);
    EXPECT_EQ(eyes[1].y, a[1].y);
}

TEST_F(FeatureApi, AveragedRegionFit) {
    const ZEVA_ImageHandle black = Black(80, 80);
    // The slot's grey copy lets the internal fitting functions run directly on the image's pixels,
    // bypassing the public entry points that take a handle.
    ippiImgStruct* slot = zeva::FindImage(black);
    ASSERT_NE(slot, nullptr);
    TIppiImage* grey = zeva::GreyCopy(slot);
    TFacePosition face{40, 40, 40, 0, 0.0};
    ZEVA_Features one, plain;
    ASSERT_EQ(DetectFacialFeaturesInRegion(grey, &face, &plain, nullptr, 0), ZEVA_SUCCESS);
    // With n of 1 the averaged fit equals the plain region fit byte for byte. The counts 2 to 5
    // are accepted, while 0, a negative count and a null first argument are refused.
    ASSERT_EQ(DetectFacialFeaturesInRegionAverage(grey, &face, &one, 1), ZEVA_SUCCESS);
    EXPECT_EQ(std::memcmp(one, plain, sizeof one), 0);
    for (int n : {2, 3, 4, 5}) EXPECT_EQ(DetectFacialFeaturesInRegionAverage(grey, &face, &one, n), ZEVA_SUCCESS);
    EXPECT_EQ(DetectFacialFeaturesInRegionAverage(grey, &face, &one, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(DetectFacialFeaturesInRegionAverage(grey, &face, &one, -3), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(DetectFacialFeatures(nullptr, grey, &one, nullptr, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(one[0].x, 0);
}

TEST_F(FeatureApi, ExtractedFaceImageAndPoints) {
    const ZEVA_ImageHandle black = Black(400, 300);
    ZEVA_Features points;
    // The points form a grid 10 pixels apart in x and 12 in y, starting at (150, 100). The frame
    // is worked out here from the first 66 points, as the extraction does.
    for (int i = 0; i < 70; ++i) points[i] = {150 + (i % 10) * 10, 100 + (i / 10) * 12};
    TGrid grid;
    for (int i = 0; i < 66; ++i) grid.AddNode(TSPoint{float(points[i].x), float(points[i].y)});
    int left, top, right, bottom;
    CalculateFaceFramePositionNB(grid, &left, &top, &right, &bottom, 400, 300);

    ZEVA_Features moved;
    for (TPoint& p : moved) p = {-1, -1};
    // The nonzero starting value shows that success overwrites the handle.
    ZEVA_ImageHandle face = 12345;
    ASSERT_EQ(ZEVA_ExtractFaceImage(black, &points, 100, 100, &face, &moved), ZEVA_SUCCESS);
    handles.push_back(face);
    // The scale is the requested width over the frame width. Each moved point is its offset from
    // the frame's left or top edge times that scale, truncated to int.
    const float f = 100.0f / float(right - left);
    EXPECT_EQ(moved[0].x, int((float(points[0].x) - float(left)) * f));
    EXPECT_EQ(moved[65].y, int((float(points[65].y) - float(top)) * f));
    EXPECT_EQ(moved[66].x, -1);  // points 66..69 are not written
    int w = 0, h = 0;
    ZEVA_GetImageWidth(face, &w);
    ZEVA_GetImageHeight(face, &h);
    EXPECT_NEAR(w, 100, 1);
    EXPECT_EQ(w, h);

    ZEVA_Features zero;
    std::memset(zero, 0, sizeof zero);
    ZEVA_ImageHandle untouched = 777;
    // All-zero points, a zero or negative size, a null handle output and points spread near the
    // ends of the int range are each refused, and untouched keeps 777 through all of them.
    EXPECT_EQ(ZEVA_ExtractFaceImage(black, &zero, 100, 100, &untouched, &moved), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_ExtractFaceImage(black, &points, 0, 100, &untouched, &moved), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_ExtractFaceImage(black, &points, 100, -1, &untouched, &moved), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_ExtractFaceImage(black, &points, 100, 100, nullptr, &moved), ZEVA_E_BAD_ARGUMENT);
    for (TPoint& p : zero) p = {2000000000, 2000000000};
    zero[3] = {-2000000000, -2000000000};
    EXPECT_EQ(ZEVA_ExtractFaceImage(black, &zero, 100, 100, &untouched, &moved), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(untouched, 777u);

    // A frame too large to cut: the copy's status, and no handle left behind.
    ZEVA_ImageHandle probe = 0;
    // Creating and freeing an empty image shows which handle the next creation gets. If the
    // refused extraction below kept an image, the next creation would get a different handle.
    ASSERT_EQ(ZEVA_CreateEmptyImage(&probe), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_FreeImage(probe), ZEVA_SUCCESS);
    // x and y each alternate between 0 and 60000, so the points mark the corners of a 60000-pixel
    // square, far larger than the 400 by 300 image.
    for (int i = 0; i < 70; ++i) zero[i] = {(i % 2) * 60000, (i / 2 % 2) * 60000};
    EXPECT_EQ(ZEVA_ExtractFaceImage(black, &zero, 100, 100, &untouched, &moved), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(untouched, 777u);
    ZEVA_ImageHandle next = 0;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&next), ZEVA_SUCCESS);
    EXPECT_EQ(next, probe);  // the lowest free handle: nothing was kept
    ZEVA_FreeImage(next);
}

// The input points are read point by point while the new points are
// written, and the new image's handle is written last: new points partly
// over the input points, or a handle over either set of points, would spoil
// points, so such calls are refused before anything is written. New points
// over the input points themselves are read and written point by point and
// come out as from separate buffers. The points and outputs share one
// block: the input points in its middle, the outputs at byte offsets of it.
TEST_F(FeatureApi, ExtractedFaceOutputsOverlappingTheInput) {
    const ZEVA_ImageHandle black = Black(400, 300);
    // The input points sit at offset kPoints, a separate region starts at 2 * kPoints, and the
    // block ends at 3 * kPoints. The 8 spare bytes leave room for a handle placed at kEnd, and
    // alignas(8) keeps every offset used here aligned.
    constexpr size_t kPoints = sizeof(ZEVA_Features), kInput = kPoints, kApart = 2 * kPoints, kEnd = 3 * kPoints;
    alignas(8) unsigned char block[kEnd + 8];
    auto at = [&](size_t offset) { return block + offset; };
    ZEVA_Features points;
    for (int i = 0; i < 70; ++i) points[i] = {150 + (i % 10) * 10, 100 + (i / 10) * 12};
    ZEVA_Features expected;
    // The expected points come from separate buffers. Starting from a copy of the input makes
    // points 66..69 already hold what an in-place call leaves there.
    std::memcpy(expected, points, sizeof expected);  // points 66..69 stay the input's
    ZEVA_ImageHandle face = 0;
    ASSERT_EQ(ZEVA_ExtractFaceImage(black, &points, 100, 100, &face, &expected), ZEVA_SUCCESS);
    ZEVA_FreeImage(face);

    // The cases place outputs in four ways: new points one TPoint past the input, so all but one
    // point overlap; the handle inside the new points; the handle inside the input points; and new
    // points exactly on the input.
    const struct {
        const char* what;
        size_t newPoints, newImage;
        int status;
    } cases[] = {
        {"new points one point past the input points", kInput + sizeof(TPoint), kEnd, ZEVA_E_BAD_ARGUMENT},
        {"handle inside the new points", kApart, kApart + 100, ZEVA_E_BAD_ARGUMENT},
        {"handle inside the input points", kApart, kInput + 100, ZEVA_E_BAD_ARGUMENT},
        {"new points over the input points", kInput, kEnd, ZEVA_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The block is filled and snapshotted before each call, so a refused call can be shown to
        // have written no byte anywhere in it.
        std::memset(block, 0x5a, sizeof block);
        std::memcpy(at(kInput), points, kPoints);
        unsigned char before[sizeof block];
        std::memcpy(before, block, sizeof block);
        auto* newPoints = reinterpret_cast<ZEVA_Features*>(at(c.newPoints));
        auto* newImage = reinterpret_cast<ZEVA_ImageHandle*>(at(c.newImage));
        EXPECT_EQ(ZEVA_ExtractFaceImage(black, reinterpret_cast<const ZEVA_Features*>(at(kInput)), 100, 100, newImage,
                                        newPoints),
                  c.status);
        if (c.status != ZEVA_SUCCESS) {
            EXPECT_EQ(std::memcmp(block, before, sizeof block), 0);
            continue;
        }
        // In place, the new points equal those computed from separate buffers, and the handle
        // written at kEnd names a real image that must be freed.
        EXPECT_EQ(std::memcmp(at(c.newPoints), expected, kPoints), 0);
        ZEVA_FreeImage(*newImage);
    }
}

TEST_F(FeatureApi, MeanShapeAndItsPlacement) {
    float grid[140];
    ASSERT_EQ(ZEVA_GetMeanGrid(grid), ZEVA_SUCCESS);
    // An all-zero first mean point is taken to mean the build has no model.
    if (grid[0] == 0.0f) GTEST_SKIP() << "the library was built without a facial-feature model";
    EXPECT_FLOAT_EQ(grid[0], 151.68256f);
    EXPECT_FLOAT_EQ(grid[1], 120.549934f);
    ZEVA_FeaturesI constants;
    GetAverageGrid(&constants);
    EXPECT_FLOAT_EQ(constants[0].x, grid[0]);
    const TFacePosition unit{0, 0, 100, 0, 0.0};
    // A face at the origin 100 pixels wide puts point 0 at about (-19.5, -7.1), the same place the
    // grid transform maps the mean shape's point 0 in the model tests.
    ASSERT_EQ(ZEVA_FacePositionToGrid(&unit, grid), ZEVA_SUCCESS);
    EXPECT_NEAR(grid[0], -19.5f, 0.1);
    EXPECT_NEAR(grid[1], -7.1f, 0.1);
    EXPECT_EQ(ZEVA_GetMeanGrid(nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FacePositionToGrid(&unit, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FacePositionToGrid(nullptr, grid), ZEVA_E_BAD_ARGUMENT);
}

TEST_F(FeatureApi, PointsOfTheFirstDetectedFace) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    // The check needs both the shared photo and a cascade that moves points; either one missing
    // skips the test.
    if (!FeatureModelMovesPoints()) GTEST_SKIP() << "the library was built without a facial-feature model";
    ZEVA_ImageHandle photo = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&photo, ZEVA_SHARED_DIR "/testdata/group5.jpg"), ZEVA_SUCCESS);
    handles.push_back(photo);
    ZEVA_Features a, b, c;
    ASSERT_EQ(ZEVA_DetectFacialFeatures(photo, &a), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_DetectFacialFeaturesEx_C(photo, &b, &c, 0), ZEVA_SUCCESS);  // the third argument is not read
    ASSERT_EQ(ZEVA_LocateFacialFeatures(photo, &c), ZEVA_SUCCESS);
    // The plain, Ex and locate forms give identical points, the eyes are feature points 0 and 1,
    // and fitting the detected face's region reproduces the whole-image fit.
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(std::memcmp(a, c, sizeof a), 0);
    TPoint eyes[2];
    ASSERT_EQ(ZEVA_DetectEyes(photo, eyes), ZEVA_SUCCESS);
    EXPECT_EQ(eyes[0].x, a[0].x);
    EXPECT_EQ(eyes[1].y, a[1].y);
    TFacePosition face;
    ASSERT_EQ(ZEVA_DetectFace(photo, &face), ZEVA_SUCCESS);
    ZEVA_Features inRegion;
    ASSERT_EQ(ZEVA_DetectFacialFeaturesInRegion(photo, &face, &inRegion), ZEVA_SUCCESS);
    EXPECT_EQ(std::memcmp(a, inRegion, sizeof a), 0);
    // The eyes lie in the upper half of the face box, the left one first.
    EXPECT_LT(eyes[0].x, eyes[1].x);
    for (const TPoint& e : eyes) {
        // For a face 80 wide, each eye must lie within 40 pixels of the centre horizontally and
        // between 40 above and 10 below the centre vertically.
        EXPECT_LT(std::abs(e.x - face.centerX), face.width / 2);
        EXPECT_LT(e.y, face.centerY + face.width / 8);
        EXPECT_GT(e.y, face.centerY - face.width / 2);
    }
}

}  // namespace
