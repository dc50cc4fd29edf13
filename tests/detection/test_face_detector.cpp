// The face detector: tile grid, merging of faces from different passes,
// tile views, the snapshot, the out-of-picture trim across tile seams, and
// the rotation and its trim on each face of a pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "detection/detect_pass.h"
#include "detection/face_angle_detector.h"
#include "detection/face_detector.h"
#include "frame/parameters.h"
#include "frame/saturate.h"
#include "frame/image_table.h"
#include "library_test.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

// The first item is always the whole picture. It is followed by a 3x2 grid whose last column and
// row take the remainder: 2614 + 1386 = 4000 and 1456 + 1544 = 3000. Neighbouring tiles overlap by
// 1385 - 1307 = 78 pixels across and 1543 - 1456 = 87 down.
TEST(FaceDetectorTiles, LargePhotoAtFullWidth) {
    int tileWidth = 0;
    const std::vector<DetectionTile> t = detection_tiles(4000, 3000, 1024, tileWidth);
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(tileWidth, 354);
    EXPECT_EQ(t[0].x, 0);
    EXPECT_EQ(t[0].width, 4000);
    EXPECT_EQ(t[0].height, 3000);
    const int xs[] = {0, 1307, 2614}, ys[] = {0, 1456};
    for (int r = 0; r < 2; ++r)
        for (int q = 0; q < 3; ++q) {
            const DetectionTile& tile = t[size_t(1 + r * 3 + q)];
            EXPECT_EQ(tile.x, xs[q]);
            EXPECT_EQ(tile.y, ys[r]);
            EXPECT_EQ(tile.width, q == 2 ? 1386 : 1385);
            EXPECT_EQ(tile.height, r == 1 ? 1544 : 1543);
        }
}

// A picture 20 pixels wide yields no tiles at all, only the whole-picture item.
TEST(FaceDetectorTiles, ThinPictureGetsOnlyTheWholeItem) {
    int tileWidth = 0;
    EXPECT_EQ(detection_tiles(20, 100000, 600, tileWidth).size(), 1u);
}

// A merge averages centres, widths and rotations with integer truncation. In the first case
// (100+110)/2 = 105, (100+95)/2 = 97, (60+80)/2 = 70 and (10+20)/2 = 15.
TEST(FaceDetectorMerge, SamePlaceAndSizeMerge) {
    struct C {
        TFacePosition existing, incoming;
        bool merged;
        TFacePosition result;
    } cases[] = {
        {{100, 100, 60, 0, 10.0}, {110, 95, 80, 0, 20.0}, true, {105, 97, 70, 0, 15.0}},
        {{100, 100, 60, 0, 0.0}, {110, 95, 130, 0, 0.0}, false, {}},  // 130 / 60 = 2
        {{100, 100, 60, 0, 0.0}, {200, 100, 60, 0, 0.0}, false, {}},  // too far apart
        {{100, 100, 0, 0, 0.0}, {100, 100, 0, 0, 0.0}, false, {}},    // no width: never matches
        {{100, 100, 60, 0, 0.0}, {100, 100, 0, 0, 0.0}, false, {}},
    };
    for (const C& c : cases) {
        std::vector<TFacePosition> faces{c.existing};
        // merge_detected_face either folds the incoming face into a matching one or appends it, so
        // the size tells which of the two happened.
        merge_detected_face(faces, c.incoming);
        ASSERT_EQ(faces.size(), c.merged ? 1u : 2u);
        if (!c.merged) continue;
        EXPECT_EQ(faces[0].centerX, c.result.centerX);
        EXPECT_EQ(faces[0].centerY, c.result.centerY);
        EXPECT_EQ(faces[0].width, c.result.width);
        EXPECT_DOUBLE_EQ(faces[0].rotation, c.result.rotation);
    }
}

// The view starts at column 2, row 3 and keeps the parent's row step, so byte 2*3 of parent row 3
// is byte 0 of view row 0.
TEST(FaceDetectorSubImage, ViewsTheParentsPixels) {
    TIppiImage parent(TIM_RGB_8U);
    ASSERT_TRUE(parent.AllocNew(10, 8));
    parent.PictureRow(3)[2 * 3] = 77;
    FaceDetector::SubImage view(&parent, 2, 3, 4, 2);
    EXPECT_EQ(view.width, 4);
    EXPECT_EQ(view.height, 2);
    EXPECT_EQ(view.step, parent.step);
    EXPECT_EQ(view.PictureRow(0)[0], 77);
    // A copied view points at the same pixel data as the view it was copied from.
    FaceDetector::SubImage copy(view);
    EXPECT_EQ(copy.data, view.data);
}  // neither view frees the parent's pixels

class FaceDetectorSnapshot : public LibraryTest {};

// Context b's own settings apply to a detector built with b. Ids that name no context, including
// negative and very large ones, all get one fallback set: threshold level 4, working width 128,
// the default holder and every trim on.
TEST_F(FaceDetectorSnapshot, UnknownContextUsesTheFallbackSet) {
    int a = 0, b = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&a), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateContext_ID(&b), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetFaceDetectionParameters_C(false, true, 700, b), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetParameter_C("TrimOutOfScreenFaces", "false", b), ZEVA_SUCCESS);
    TIppiImage img(TIM_RGB_8U);
    int confidence = 0;
    FaceDetector known(&img, nullptr, nullptr, 0, confidence, b);
    // The constructor resets the caller's confidence to -1 before any pass runs.
    EXPECT_EQ(confidence, -1);
    EXPECT_EQ(known.internalResizeWidth(), 700);
    EXPECT_FALSE(known.handleArbitraryRotations());
    EXPECT_FALSE(known.trimOutOfScreenFaces());
    for (int id : {5, -1, 0x7fffffff}) {
        FaceDetector fallback(&img, nullptr, nullptr, 0, confidence, id);
        EXPECT_EQ(fallback.threshold1(), 4);
        EXPECT_EQ(fallback.internalResizeWidth(), 128);
        EXPECT_TRUE(fallback.handleArbitraryRotations());
        EXPECT_TRUE(fallback.trimOutOfScreenFaces());
        EXPECT_TRUE(fallback.trimFacesWithUncertainFacialFeatures());
        EXPECT_EQ(fallback.holder().name, "default");
    }
}

// Null image, count or face buffer each give ZEVA_E_BAD_ARGUMENT. A picture 19 pixels wide is too
// small.
TEST_F(FaceDetectorSnapshot, ArgumentsAndSizes) {
    TIppiImage small(TIM_RGB_8U);
    ASSERT_TRUE(small.AllocNew(19, 400));
    TFacePosition faces[2];
    int count = 5, confidence = 0;
    EXPECT_EQ(DetectMultipleFaces_CNN(nullptr, nullptr, &count, faces, 48, confidence, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(DetectMultipleFaces_CNN(&small, nullptr, nullptr, faces, 48, confidence, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(DetectMultipleFaces_CNN(&small, nullptr, &count, nullptr, 48, confidence, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(DetectMultipleFaces_CNN(&small, nullptr, &count, faces, 48, confidence, 0), ZEVA_E_SMALL_IMAGE);
    TIppiImage blank(TIM_RGB_8U);
    ASSERT_TRUE(blank.AllocNew(64, 64));
    // A 23-byte or negative buffer size is rejected before count is written. A blank picture then
    // reports no face, with count 0 and confidence -1.
    EXPECT_EQ(DetectMultipleFaces_CNN(&blank, nullptr, &count, faces, 23, confidence, 0), ZEVA_E_SHORT_BUFFER);
    EXPECT_EQ(count, 5);  // untouched
    EXPECT_EQ(DetectMultipleFaces_CNN(&blank, nullptr, &count, faces, -24, confidence, 0), ZEVA_E_SHORT_BUFFER);
    EXPECT_EQ(DetectMultipleFaces_CNN(&blank, nullptr, &count, faces, 48, confidence, 0), ZEVA_E_NO_FACE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(confidence, -1);
}

// Detection of a photo loaded into the library; the caller frees the handle.
class FaceDetectorOnPhoto : public LibraryTest {
protected:
    // Per-face trimming on uncertain features is switched off, so the passes here keep every face
    // the network finds. TearDown switches it back on.
    void SetUp() override {
        ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
        LibraryTest::SetUp();
        ASSERT_EQ(ZEVA_LoadImageFromFile(&handle, (ZEVA_SHARED_DIR "/testdata/group5.jpg")), ZEVA_SUCCESS);
        slot = zeva::FindImage(handle);
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(ZEVA_SetParameter("TrimFacesWithUncertainFacialFeatures", "false"), ZEVA_SUCCESS);
    }
    void TearDown() override {
        ZEVA_SetParameter("TrimFacesWithUncertainFacialFeatures", "true");
        LibraryTest::TearDown();
    }
    ZEVA_ImageHandle handle = 0;
    ippiImgStruct* slot = nullptr;
};


// Boxes are shifted by the tile offset, then tested against a 1000x500 picture. That is why the
// same box is out at offset 0 yet kept on a seam at x 500. The edges use different limits: 10 of
// 110 units beyond the right edge is kept, but 10 of 110 beyond the bottom is not.
TEST(FaceDetectorTrim, BoxesAgainstThePicturesEdges) {
    struct C {
        FaceRect box;
        int offsetX, offsetY;
        bool out;
    } cases[] = {
        {{10, 10, 110, 110, 1}, 0, 0, false},
        {{-30, 10, 70, 110, 1}, 0, 0, true},     // 30 % beyond the left edge
        {{-30, 10, 70, 110, 1}, 500, 0, false},  // the same box on a tile seam
        {{-15, 10, 85, 110, 1}, 0, 0, false},    // 15 %: kept
        {{10, -30, 110, 70, 1}, 0, 400, false},
        {{10, -30, 110, 70, 1}, 0, 0, true},
        {{900, 10, 1010, 120, 1}, 0, 0, false},  // 10 units beyond the right edge of 110
        {{950, 10, 1050, 110, 1}, 0, 0, true},
        {{10, 400, 110, 506, 1}, 0, 0, false},   // bottom: 6 of 106 beyond
        {{10, 400, 110, 510, 1}, 0, 0, true},
        {{10, 300, 110, 410, 1}, 0, 200, true},  // moved beyond the bottom by its tile
    };
    for (const C& c : cases)
        EXPECT_EQ(OutOfPicture(c.box, c.offsetX, c.offsetY, 1000, 500), c.out)
            << c.box.x1 << "," << c.box.y1 << " + " << c.offsetX << "," << c.offsetY;
}

TEST_F(FaceDetectorOnPhoto, PassOverAViewReportsViewCoordinates) {
    TIppiImage* grey = zeva::GreyCopy(slot);
    int confidence = 0;
    FaceDetector detector(slot->image, grey, nullptr, 0, confidence, 0);
    std::vector<TFacePosition> whole, inView;
    // At working size 384 the whole photo yields five faces, and the pass raises confidence to at
    // least level 5.
    detector.run_detection(slot->image, whole, 0, 0, 384);
    ASSERT_EQ(whole.size(), 5u);
    EXPECT_GE(confidence, 5);
    const int y0 = 200;
    FaceDetector::SubImage view(slot->image, 0, y0, slot->image->width, slot->image->height - y0);
    // A pass over a view reports positions relative to the view, so y0 is added back before
    // matching. A match needs both centre differences under a quarter of the face width.
    detector.run_detection(&view, inView, 0, y0, 384);
    ASSERT_FALSE(inView.empty());
    bool matched = false;
    for (const TFacePosition& f : whole)
        matched = matched || (std::abs(f.centerX - inView[0].centerX) < f.width / 4 &&
                              std::abs(f.centerY - (inView[0].centerY + y0)) < f.width / 4);
    EXPECT_TRUE(matched);
}

// A picture above 1024 pixels wide at InternalResizeWidth 600: the whole
// picture and two tiles are searched, and each face is reported once.
TEST_F(FaceDetectorOnPhoto, TiledSearchMergesEachFaceOnce) {
    ZEVA_ImageHandle crop = 0, wide = 0;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&crop), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateEmptyImage(&wide), ZEVA_SUCCESS);
    // The crop is 1023 pixels wide. The 1e-9 keeps the scale from rounding one pixel short, so the
    // result is exactly 1100 wide, which at width 600 gives the whole picture plus two tiles.
    ASSERT_EQ(ZEVA_CopyRect(handle, 0, 150, 1023, 917, crop), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_ResizeImage(crop, wide, 1100.0 / 1024.0 + 1e-9), ZEVA_SUCCESS);
    int W = 0, H = 0;
    ZEVA_GetImageWidth(wide, &W);
    ZEVA_GetImageHeight(wide, &H);
    ASSERT_EQ(W, 1100);
    int tileWidth = 0;
    ASSERT_EQ(detection_tiles(W, H, 600, tileWidth).size(), 3u);

    TFacePosition faces[16];
    int count = 0;
    ASSERT_EQ(ZEVA_SetFaceDetectionParameters(true, true, 600), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_DetectMultipleFaces(wide, &count, faces, sizeof faces), ZEVA_SUCCESS);
    // The width is set back to 384 at once, since the remaining checks only read the result.
    ZEVA_SetFaceDetectionParameters(true, true, 384);
    EXPECT_EQ(count, 5);
    // No two reported faces may lie closer than half a face width, which would mean one face found
    // in more than one pass.
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j)
            EXPECT_GT(std::hypot(faces[i].centerX - faces[j].centerX, faces[i].centerY - faces[j].centerY),
                      faces[i].width / 2.0)
                << "faces " << i << " and " << j << " are one face";
    ZEVA_FreeImage(wide);
    ZEVA_FreeImage(crop);
}

// Every face of a pass carries the rotation estimate of the candidate range
// that HandleArbitraryRotations selects, and with
// TrimFacesWithUncertainFacialFeatures exactly the faces whose estimate is
// unstable (uncertainty above 0.113) are dropped: on the photo and on the
// photo turned by 15 degrees, where the point fits of turned faces disagree
// more.
TEST_F(FaceDetectorOnPhoto, EachFaceCarriesTheEstimateOfItsRange) {
    // Builds the expected result from the pass and the angle detector directly, then compares it
    // with the library. This is done on the photo and on a copy turned by -15 degrees about its
    // centre.
    ZEVA_ImageHandle turned = 0;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&turned), ZEVA_SUCCESS);
    int W = 0, H = 0;
    ZEVA_GetImageWidth(handle, &W);
    ZEVA_GetImageHeight(handle, &H);
    ASSERT_EQ(ZEVA_RotateImageCenter(handle, turned, -15.0, W / 2.0, H / 2.0), ZEVA_SUCCESS);
    const layers_holder model = layers_holder::copy_default();
    for (ZEVA_ImageHandle picture : {handle, turned}) {
        ippiImgStruct* s = zeva::FindImage(picture);
        ASSERT_NE(s, nullptr);
        TIppiImage* grey = zeva::GreyCopy(s);
        // The pass's faces kept by the library-wide threshold level and
        // out-of-picture trim, in the pass's order.
        std::vector<TFacePosition> placed;
        for (const FaceRect& r : detectFace(s->image, *model.layers, model.boxes, 384)) {
            // The score must be strictly above the level's score, so a face scoring exactly that
            // value is dropped.
            if (!(r.score > thresholdToConf(get_paramThreshold1()))) continue;
            if (get_paramTrimOutOfScreenFaces() && OutOfPicture(r, 0, 0, W, H)) continue;
            TFacePosition p{};
            // Width and centre are converted with saturate_int just as in the library, so
            // positions compare with exact equality.
            p.width = zeva::saturate_int(r.x2 - r.x1);
            p.centerX = zeva::saturate_int((r.x1 + r.x2) * 0.5f);
            p.centerY = zeva::saturate_int((r.y1 + r.y2) * 0.5f);
            placed.push_back(p);
        }
        ASSERT_FALSE(placed.empty());
        for (bool wide : {true, false}) {
            // HandleArbitraryRotations on means 8 candidate angles over plus or minus 40 degrees;
            // off means 4 over plus or minus 17.14.
            const float range = wide ? 40.0f : 17.14f;
            const int count = wide ? 8 : 4;
            for (bool trim : {true, false}) {
                std::vector<TFacePosition> expected;
                for (TFacePosition p : placed) {
                    float u = 0;
                    p.rotation = FaceAngleDetector<3>().detect(grey, &p, -range, range, count, u);
                    // With the trim on, a face is kept only while its uncertainty is at most
                    // 0.113.
                    if (!trim || u <= 0.113f) expected.push_back(p);
                }
                ASSERT_EQ(ZEVA_SetFaceDetectionParameters(wide, true, 384), ZEVA_SUCCESS);
                ASSERT_EQ(ZEVA_SetParameter("TrimFacesWithUncertainFacialFeatures", trim ? "true" : "false"),
                          ZEVA_SUCCESS);
                TFacePosition found[32];
                int n = 0;
                const int status = ZEVA_DetectMultipleFaces(picture, &n, found, sizeof found);
                // The status is no face exactly when every face was trimmed.
                EXPECT_EQ(status, expected.empty() ? ZEVA_E_NO_FACE : ZEVA_SUCCESS);
                ASSERT_EQ(size_t(n), expected.size()) << "wide " << wide << " trim " << trim;
                for (int i = 0; i < n; ++i) {
                    EXPECT_EQ(found[i].centerX, expected[size_t(i)].centerX) << i;
                    EXPECT_EQ(found[i].centerY, expected[size_t(i)].centerY) << i;
                    EXPECT_EQ(found[i].width, expected[size_t(i)].width) << i;
                    EXPECT_EQ(found[i].rotation, expected[size_t(i)].rotation) << i << " wide " << wide;
                }
            }
        }
    }
    // Restores the default working width and rotation setting for the tests that follow.
    ZEVA_SetFaceDetectionParameters(true, true, 384);
    ZEVA_FreeImage(turned);
}

}  // namespace
