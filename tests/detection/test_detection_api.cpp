// The detection interface: parameters and threshold levels, buffer sizes,
// the confidence of single-face detections, face boxes and crops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "detection/face_box.h"
#include "frame/parameters.h"
#include "library_test.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

// Every image a test makes goes through Load or Blank, which record its handle so that TearDown
// frees it whether or not the test reached its end.
class DetectionApi : public LibraryTest {
protected:
    // Settings go back first, then the images are freed, then the base teardown runs.
    void TearDown() override {
        // The library-wide values outlive the library: back to the defaults.
        ZEVA_SetFaceDetectionParameters(true, true, 384);
        // Threshold 5 stands for levels 4 and 5, as the ThresholdLevels table shows.
        ZEVA_SetFaceDetectionThreshold(5);
        ZEVA_SetParameter("TrimFacesWithUncertainFacialFeatures", "true");
        for (ZEVA_ImageHandle h : handles) ZEVA_FreeImage(h);
        LibraryTest::TearDown();
    }
    ZEVA_ImageHandle Load(const char* name) {
        ZEVA_ImageHandle h = 0;
        // The handle is recorded even when loading fails, in which case it is still 0.
        EXPECT_EQ(ZEVA_LoadImageFromFile(&h, (std::string(ZEVA_SHARED_DIR "/testdata/") + name).c_str()),
                  ZEVA_SUCCESS);
        handles.push_back(h);
        return h;
    }
    ZEVA_ImageHandle Blank(int w, int h) {
        // A black RGB24 picture, three bytes a pixel with no row padding; the byte count is taken
        // in size_t.
        std::vector<unsigned char> pixels(size_t(w) * h * 3, 0);
        ZEVA_ImageHandle handle = 0;
        EXPECT_EQ(ZEVA_LoadImageFromBuffer(&handle, pixels.data(), w, h, w * 3, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
        handles.push_back(handle);
        return handle;
    }
    std::vector<ZEVA_ImageHandle> handles;
};

// The table reads as level2 equal to the threshold and level1 one below it, but never below 1. The
// rejected values come after 40, so their rows expecting 39 and 40 show that a refused call keeps
// the last accepted levels.
TEST_F(DetectionApi, ThresholdLevels) {
    struct C {
        int threshold, status, level1, level2;
    } cases[] = {{1, ZEVA_SUCCESS, 1, 1},  {2, ZEVA_SUCCESS, 1, 2},  {3, ZEVA_SUCCESS, 2, 3},
                 {5, ZEVA_SUCCESS, 4, 5},  {40, ZEVA_SUCCESS, 39, 40}, {0, ZEVA_E_BAD_ARGUMENT, 39, 40},
                 {-5, ZEVA_E_BAD_ARGUMENT, 39, 40}};
    for (const C& c : cases) {
        EXPECT_EQ(ZEVA_SetFaceDetectionThreshold(c.threshold), c.status) << c.threshold;
        EXPECT_EQ(get_paramThreshold1(), c.level1) << c.threshold;
        EXPECT_EQ(get_paramThreshold2(), c.level2) << c.threshold;
    }
    int ctx = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&ctx), ZEVA_SUCCESS);
    // A context takes the same mapping: 3 gives levels 2 and 3.
    EXPECT_EQ(ZEVA_SetFaceDetectionThreshold_C(3, ctx), ZEVA_SUCCESS);
    EXPECT_EQ(GetParamsByID(ctx)->Threshold1, 2);
    EXPECT_EQ(GetParamsByID(ctx)->Threshold2, 3);
    EXPECT_EQ(ZEVA_SetFaceDetectionThreshold_C(0, ctx), ZEVA_E_BAD_ARGUMENT);
    // Ids that were never created, such as ctx + 1 or -1, are refused.
    EXPECT_EQ(ZEVA_SetFaceDetectionThreshold_C(3, ctx + 1), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetFaceDetectionThreshold_C(3, -1), ZEVA_E_BAD_ARGUMENT);
}

TEST_F(DetectionApi, DetectionParameters) {
    ASSERT_EQ(ZEVA_SetFaceDetectionParameters(true, true, 300), ZEVA_SUCCESS);
    // A width of 19 is refused, and the two false flags are not stored with it: the call sets all
    // three values or none of them.
    EXPECT_EQ(ZEVA_SetFaceDetectionParameters(false, false, 19), ZEVA_E_BAD_ARGUMENT);
    EXPECT_TRUE(get_paramHandleArbitraryRotations());  // nothing stored
    EXPECT_TRUE(get_paramDetermineFaceRotationAngle());
    EXPECT_EQ(get_paramInternalResizeWidth(), 300);
    // The unsigned-char form takes a nonzero byte such as 7 as true, and it accepts a width of 20.
    EXPECT_EQ(ZEVA_SetFaceDetectionParameters_uchar(0, 7, 20), ZEVA_SUCCESS);
    EXPECT_FALSE(get_paramHandleArbitraryRotations());
    EXPECT_TRUE(get_paramDetermineFaceRotationAngle());
    EXPECT_EQ(get_paramInternalResizeWidth(), 20);

    int ctx = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&ctx), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_SetFaceDetectionParameters_C(false, false, 1000, ctx), ZEVA_SUCCESS);
    EXPECT_EQ(GetParamsByID(ctx)->InternalResizeWidth, 1000);
    EXPECT_FALSE(GetParamsByID(ctx)->HandleArbitraryRotations);
    ASSERT_EQ(ZEVA_FreeContext_ID(ctx), ZEVA_SUCCESS);
    // Once the context is freed, its id is refused.
    EXPECT_EQ(ZEVA_SetFaceDetectionParameters_C(false, false, 1000, ctx), ZEVA_E_BAD_ARGUMENT);
}

TEST_F(DetectionApi, BadHandlesAndPointers) {
    const ZEVA_ImageHandle photo = Blank(64, 64);
    TFacePosition face;
    int count = 0, x = 0;
    // photo + 1 names no image made in this test, so it counts as a bad handle.
    EXPECT_EQ(ZEVA_DetectFace(photo + 1, &face), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectFace(photo, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectMultipleFaces(photo, nullptr, &face, 24), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectMultipleFaces(photo, &count, nullptr, 24), ZEVA_E_BAD_ARGUMENT);
    // GetFacePosition needs all four corner pointers, and the last one here is null.
    EXPECT_EQ(ZEVA_GetFacePosition(photo, 10, 10, false, 1, 0, 0, &x, &x, &x, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetDetectedFaceConfidence(nullptr), ZEVA_E_BAD_ARGUMENT);
    // The crop destination photo + 7 is no image either.
    EXPECT_EQ(ZEVA_FaceCrop(photo, 10, 10, false, 1, 0, 0, photo + 7), ZEVA_E_BAD_ARGUMENT);
}

TEST_F(DetectionApi, SmallImagesBuffersAndNoFace) {
    const ZEVA_ImageHandle thin = Blank(19, 400), blank = Blank(100, 100);
    TFacePosition faces[3];
    int count = 9;
    // The picture is 400 high, but its width of 19 is too small for detection.
    EXPECT_EQ(ZEVA_DetectFace(thin, faces), ZEVA_E_SMALL_IMAGE);
    // Buffer sizes are in bytes: 72 holds three faces of 24 bytes each, and the counts of 2 for 48
    // and 1 for 24 further down agree with that.
    EXPECT_EQ(ZEVA_DetectMultipleFaces(thin, &count, faces, 72), ZEVA_E_SMALL_IMAGE);
    // 23 bytes hold no face at all.
    EXPECT_EQ(ZEVA_DetectMultipleFaces(thin, &count, faces, 23), ZEVA_E_SHORT_BUFFER);  // before detecting
    EXPECT_EQ(ZEVA_DetectMultipleFaces(blank, &count, faces, -1), ZEVA_E_SHORT_BUFFER);
    // Failed calls leave the count as it was.
    EXPECT_EQ(count, 9);
    EXPECT_EQ(ZEVA_DetectMultipleFaces(blank, &count, faces, 72), ZEVA_E_NO_FACE);
    EXPECT_EQ(count, 0);
    // The record is filled with a byte pattern first, so the zeros expected below show that a
    // failed single-face detection writes zeros over its output.
    std::memset(faces, 0x5a, sizeof faces);
    EXPECT_EQ(ZEVA_DetectFace(blank, faces), ZEVA_E_NO_FACE);
    EXPECT_EQ(faces[0].centerX, 0);
    EXPECT_EQ(faces[0].rotation, 0.0);
}

TEST_F(DetectionApi, ConfidenceOfSingleFaceDetections) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    // The face counts below are expected with this parameter switched off.
    ASSERT_EQ(ZEVA_SetParameter("TrimFacesWithUncertainFacialFeatures", "false"), ZEVA_SUCCESS);
    const ZEVA_ImageHandle photo = Load("group5.jpg"), blank = Blank(100, 100);
    TFacePosition face;
    int confidence = 0, count = 0;
    ASSERT_EQ(ZEVA_DetectFace(photo, &face), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_GetDetectedFaceConfidence(&confidence), ZEVA_SUCCESS);
    EXPECT_GE(confidence, 5);  // the first face's score is above the threshold's level 4
    EXPECT_LE(confidence, 39);
    EXPECT_GT(face.width, 50);
    EXPECT_EQ(face.reserved, 0);
    EXPECT_EQ(ZEVA_DetectFace(blank, &face), ZEVA_E_NO_FACE);
    // The status goes unchecked here; the test checks the value, which a failed single-face
    // detection sets to -1.
    ZEVA_GetDetectedFaceConfidence(&confidence);
    EXPECT_EQ(confidence, -1);
    // Multiple-face detection leaves it alone.
    TFacePosition faces[8];
    // The buffer has room for eight faces and five are found; the confidence stays at the -1 left
    // by the blank picture.
    EXPECT_EQ(ZEVA_DetectMultipleFaces(photo, &count, faces, sizeof faces), ZEVA_SUCCESS);
    ZEVA_GetDetectedFaceConfidence(&confidence);
    EXPECT_EQ(confidence, -1);
    EXPECT_EQ(count, 5);
    // Smaller buffers cap the count at what fits: 48 bytes give two faces, 24 give one.
    EXPECT_EQ(ZEVA_DetectMultipleFaces(photo, &count, faces, 48), ZEVA_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ZEVA_DetectMultipleFaces(photo, &count, faces, 24), ZEVA_SUCCESS);
    EXPECT_EQ(count, 1);
    // A threshold no score reaches.
    ASSERT_EQ(ZEVA_SetFaceDetectionThreshold(40), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_DetectMultipleFaces(photo, &count, faces, sizeof faces), ZEVA_E_NO_FACE);
}

TEST_F(DetectionApi, ContextThatDoesNotExistDetectsWithTheFallbackSet) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    int a = 0, b = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&a), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateContext_ID(&b), ZEVA_SUCCESS);
    // No score reaches threshold 40, so detecting with context b finds nothing.
    ASSERT_EQ(ZEVA_SetFaceDetectionThreshold_C(40, b), ZEVA_SUCCESS);
    const ZEVA_ImageHandle photo = Load("group5.jpg");
    TFacePosition face;
    EXPECT_EQ(ZEVA_DetectFace_C(photo, &face, b), ZEVA_E_NO_FACE);
    ASSERT_EQ(ZEVA_FreeContext_ID(b), ZEVA_SUCCESS);
    // After b is freed, setting a threshold on it is refused, yet detection with its id finds a
    // face, as it does with the ids 5 and -2.
    EXPECT_EQ(ZEVA_SetFaceDetectionThreshold_C(3, b), ZEVA_E_BAD_ARGUMENT);
    // Threshold level 4, InternalResizeWidth 128, every flag on, the built-in model.
    for (int id : {b, 5, -2}) EXPECT_EQ(ZEVA_DetectFace_C(photo, &face, id), ZEVA_SUCCESS) << id;
}

// Face width 50 with a 100 x 100 request gives a 60-pixel box around the centre, 170 to 230; a 200
// x 100 request keeps the height of 60 and doubles the width to 120; zoom 2 halves both to 60 x
// 30. At centre x 10 the 60-pixel box would begin at -20, and the expected box is 48 square,
// spanning 0 to 48 and 216 to 264.
TEST(FaceBoxGeometry, BoxesAroundAFace) {
    struct C {
        int cx, cy, w, width, height;
        double zoom;
        FaceBox box;
    } cases[] = {
        {200, 200, 50, 100, 100, 1, {170, 170, 230, 230}},
        {200, 200, 50, 200, 100, 1, {140, 170, 260, 230}},
        {200, 200, 50, 200, 100, 2, {170, 185, 230, 215}},
        {10, 240, 50, 100, 100, 1, {0, 216, 48, 264}},  // pushed in from the left edge, then shrunk
    };
    for (const C& c : cases) {
        FaceBox b{};
        // The picture is 640 x 480 in every case, and both shifts are 0.
        ASSERT_EQ(FaceBoxAround(640, 480, c.cx, c.cy, c.w, c.width, c.height, c.zoom, 0, 0, b), ZEVA_SUCCESS);
        EXPECT_EQ(b.x1, c.box.x1) << c.cx << " " << c.width << "x" << c.height << " zoom " << c.zoom;
        EXPECT_EQ(b.y1, c.box.y1);
        EXPECT_EQ(b.x2, c.box.x2);
        EXPECT_EQ(b.y2, c.box.y2);
    }
}

// Refused cases: a zero or negative request size, zoom 0 or NaN, an infinite or huge shift, face
// width 0, and two billion as the face width or the request height.
TEST(FaceBoxGeometry, RefusedArguments) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct C {
        int w, width, height;
        double zoom, shiftX;
    } cases[] = {{50, 0, 100, 1, 0},   {50, 100, -1, 1, 0},  {50, 100, 100, 0, 0},
                 {50, 100, 100, nan, 0}, {50, 100, 100, 1, inf}, {50, 100, 100, 1, 1e300},
                 {0, 100, 100, 1, 0},  {2000000000, 100, 100, 1, 0}, {50, 1, 2000000000, 1, 0}};
    for (const C& c : cases) {
        FaceBox b{};
        EXPECT_EQ(FaceBoxAround(640, 480, 200, 200, c.w, c.width, c.height, c.zoom, c.shiftX, 0, b),
                  ZEVA_E_BAD_ARGUMENT)
            << c.w << " " << c.width << "x" << c.height << " " << c.zoom << " " << c.shiftX;
    }
}

TEST(FaceBoxGeometry, LocateFaceBoxAndEyes) {
    FaceBox b{};
    TPoint e1{}, e2{};
    // A face at (200, 150), 100 wide, gives a box 80 wide and 120 high around the centre, with the
    // eyes 40 apart, 20 either side of the centre and 10 above it.
    ASSERT_EQ(LocateFaceGeometry({200, 150, 100, 0, 0.0}, b, e1, e2), ZEVA_SUCCESS);
    EXPECT_EQ(b.x1, 160);
    EXPECT_EQ(b.y1, 90);
    EXPECT_EQ(b.x2, 240);
    EXPECT_EQ(b.y2, 210);
    EXPECT_EQ(e1.x, 180);
    EXPECT_EQ(e1.y, 140);
    EXPECT_EQ(e2.x, 220);
    EXPECT_EQ(e2.y, 140);
    // A centre and a width of two billion each are refused.
    EXPECT_EQ(LocateFaceGeometry({2000000000, 150, 2000000000, 0, 0.0}, b, e1, e2), ZEVA_E_BAD_ARGUMENT);
}

TEST_F(DetectionApi, CropsAndLocatedFaces) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    ASSERT_EQ(ZEVA_SetParameter("TrimFacesWithUncertainFacialFeatures", "false"), ZEVA_SUCCESS);
    const ZEVA_ImageHandle photo = Load("group5.jpg"), blank = Blank(100, 100);
    ZEVA_ImageHandle crop = 0;
    // One empty image takes every crop, and it is recorded for TearDown.
    ASSERT_EQ(ZEVA_CreateEmptyImage(&crop), ZEVA_SUCCESS);
    handles.push_back(crop);
    int w = 0, h = 0;
    ASSERT_EQ(ZEVA_FaceCrop(photo, 64, 64, false, 1, 0, 0, crop), ZEVA_SUCCESS);
    ZEVA_GetImageWidth(crop, &w);
    ZEVA_GetImageHeight(crop, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 64);
    // A zoom of 0.5 with shifts of 0.1 and -0.1 still gives exactly the requested 90 x 60.
    ASSERT_EQ(ZEVA_FaceCrop(photo, 90, 60, false, 0.5, 0.1, -0.1, crop), ZEVA_SUCCESS);
    ZEVA_GetImageWidth(crop, &w);
    ZEVA_GetImageHeight(crop, &h);
    EXPECT_EQ(w, 90);
    EXPECT_EQ(h, 60);
    EXPECT_EQ(ZEVA_FaceCrop(photo, 0, 64, false, 1, 0, 0, crop), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FaceCrop(blank, 64, 64, false, 1, 0, 0, crop), ZEVA_E_NO_FACE);

    // The box lies around the widest face and inside the picture.
    int x1, y1, x2, y2;
    // The 100 x 100 request gives a square box, wider than the request.
    ASSERT_EQ(ZEVA_GetFacePosition(photo, 100, 100, false, 1, 0, 0, &x1, &y1, &x2, &y2), ZEVA_SUCCESS);
    EXPECT_GE(x1, 0);
    EXPECT_GT(x2 - x1, 100);
    EXPECT_EQ(x2 - x1, y2 - y1);

    // Centred between the eyes and sized by their distance.
    ASSERT_EQ(ZEVA_GetFacePosition(photo, 100, 100, true, 1, 0, 0, &x1, &y1, &x2, &y2), ZEVA_SUCCESS);
    EXPECT_GE(x1, 0);
    EXPECT_GT(x2 - x1, 50);

    int bx1, by1, bx2, by2, ex1, ey1, ex2, ey2;
    ZEVA_ImageHandle located = 0;
    // With a handle given, 1, 0, 0 is refused; with 1, 50, 0 the handle is needed, so null is
    // refused.
    EXPECT_EQ(ZEVA_LocateFace(photo, &bx1, &by1, &bx2, &by2, &ex1, &ey1, &ex2, &ey2, 1, 0, 0, &located),
              ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_LocateFace(photo, &bx1, &by1, &bx2, &by2, &ex1, &ey1, &ex2, &ey2, 1, 50, 0, nullptr),
              ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_LocateFace(blank, &bx1, &by1, &bx2, &by2, &ex1, &ey1, &ex2, &ey2, 1, 50, 0, &located),
              ZEVA_E_NO_FACE);
    ASSERT_EQ(ZEVA_LocateFace(photo, &bx1, &by1, &bx2, &by2, &ex1, &ey1, &ex2, &ey2, 1, 50, 0, &located),
              ZEVA_SUCCESS);
    // The located image is about 50 wide, matching the 50 passed in; it is recorded for TearDown.
    handles.push_back(located);
    ZEVA_GetImageWidth(located, &w);
    EXPECT_NEAR(w, 50, 1);
    // The eyes come back left first, and both on one row.
    EXPECT_LT(ex1, ex2);
    EXPECT_EQ(ey1, ey2);
}

// Outputs are written one after the other: a face count inside the face
// list, two corners in one place or the new image's handle over a corner
// would each be spoilt by a later write (the handle lost with its image).
// Such calls are refused before anything is written; LocateFace's handle
// is an output only when it makes an image.
TEST_F(DetectionApi, OverlappingOutputsAreRefused) {
    // The check at the end expects the next new image to get the handle right after this photo's.
    ZEVA_ImageHandle photo = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&photo, ZEVA_SOURCE_DIR "/examples/astronaut.png"), ZEVA_SUCCESS);
    handles.push_back(photo);
    // Eight-byte alignment lets the block be read as face records and handles, and sixteen ints
    // cover every slot the cases point into.
    alignas(8) int block[16];
    // Views an int slot of the block as a handle output, so a handle can be aimed at a corner.
    auto handle = [&](int* at) { return reinterpret_cast<ZEVA_ImageHandle*>(at); };
    const struct {
        const char* what;
        std::function<int(int*)> call;
        int status;
    } cases[] = {
        {"count inside the face list",
         [&](int* b) { return ZEVA_DetectMultipleFaces(photo, b + 1, reinterpret_cast<TFacePosition*>(b), 48); },
         ZEVA_E_BAD_ARGUMENT},
        {"two corners of the box in one place",
         [&](int* b) { return ZEVA_GetFacePosition_C(photo, 100, 100, false, 1, 0, 0, b, b + 1, b + 2, b, 0); },
         ZEVA_E_BAD_ARGUMENT},
        {"the new image's handle over a corner",
         [&](int* b) { return ZEVA_LocateFace(photo, b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, 1, 50, 0,
                                              handle(b + 2)); },
         ZEVA_E_BAD_ARGUMENT},
        {"a handle that no image is made for",
         [&](int* b) { return ZEVA_LocateFace(photo, b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, 0, 0, 0,
                                              handle(b + 2)); },
         ZEVA_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Refilled before each case, so each call starts from the same pattern.
        std::memset(block, 0x5a, sizeof block);
        EXPECT_EQ(c.call(block), c.status);
        // A successful call may write its outputs, so only the refused calls must leave the
        // pattern whole.
        if (c.status != ZEVA_SUCCESS) {
            EXPECT_TRUE(std::all_of(std::begin(block), std::end(block), [](int v) { return v == 0x5a5a5a5a; }));
        }
    }
    // Nothing was left in the image table: the next handle is the photo's neighbour.
    ZEVA_ImageHandle next = 0;
    // Had any case left an image behind, this new handle would not be the one right after the
    // photo's.
    ASSERT_EQ(ZEVA_CreateEmptyImage(&next), ZEVA_SUCCESS);
    handles.push_back(next);
    EXPECT_EQ(next, photo + 1);
}

}  // namespace
