// Host points and face positions anywhere in the int32 range reach integer
// arithmetic only through saturating conversions: the calls that take them
// give a status (and, on success, finite values), never undefined
// behaviour. The sanitizer build (ZEVA_SANITIZE) stops at the first signed
// overflow or out-of-range conversion; before, std::abs(INT32_MIN) in the
// attribute crop, the liveness box, a face frame's width and the eye
// distance of the feature smoothing overflowed.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "library_test.h"
#include "zeva.h"

namespace {

class ExtremeHostCoordinates : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        std::vector<unsigned char> px(160 * 160);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 37) % 251);
        ASSERT_EQ(ZEVA_LoadImageFromBuffer(&image_, px.data(), 160, 160, 160, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
    }
    ZEVA_ImageHandle image_ = 0;
};

struct PointSet {
    const char* name;
    ZEVA_Features points;
};

std::vector<PointSet> extreme_point_sets() {
    std::vector<PointSet> sets;
    const auto add = [&](const char* name, auto at) {
        PointSet s{name, {}};
        for (int i = 0; i < ZEVA_FEATURE_POINT_COUNT; ++i) s.points[i] = at(i);
        sets.push_back(s);
    };
    add("all at INT_MIN", [](int) { return TPoint{INT_MIN, INT_MIN}; });
    add("all at INT_MAX", [](int) { return TPoint{INT_MAX, INT_MAX}; });
    add("alternating ends", [](int i) { return i % 2 ? TPoint{INT_MIN, INT_MAX} : TPoint{INT_MAX, INT_MIN}; });
    // The eye points (0, 23-42) on one end, the rest on the other.
    add("eyes apart", [](int i) {
        const bool eye = i == 0 || i == 1 || (i >= 23 && i <= 42);
        return eye ? TPoint{(i % 2) ? INT_MAX : INT_MIN, 0} : TPoint{0, INT_MIN};
    });
    add("one eye at INT_MIN", [](int i) {
        const bool eyeA = i == 0 || i == 23 || i == 24 || i == 27 || i == 28 || (i >= 35 && i <= 38);
        return eyeA ? TPoint{INT_MIN, INT_MIN} : TPoint{80, 80};
    });
    add("2^30 apart", [](int i) { return TPoint{(i % 3 - 1) * (1 << 30), (i % 5 - 2) * (1 << 29)}; });
    // Each eye's mean at (0, 80), so that the attribute crop takes the face,
    // while the eye points the liveness box is measured on lie 2.4e9 apart.
    add("liveness box beyond int32", [](int i) {
        const int near = -1200000000, far = 2000000000;
        for (int k : {23, 24, 27, 37, 38}) if (i == k) return TPoint{near, 80};
        for (int k : {28, 35, 36}) if (i == k) return TPoint{far, 80};
        for (int k : {25, 26, 31, 41, 42}) if (i == k) return TPoint{-near, 80};
        for (int k : {32, 39, 40}) if (i == k) return TPoint{-far, 80};
        return TPoint{0, 80};
    });
    return sets;
}

TEST_F(ExtremeHostCoordinates, ImageCallsTakingPoints) {
    for (const PointSet& set : extreme_point_sets()) {
        SCOPED_TRACE(set.name);
        char text[1024];
        const int status = ZEVA_DetectFacialAttributeUsingFeatures(
            image_, &set.points, "Angles;Liveness;Age;Gender;Expression", text, sizeof text);
        if (status == ZEVA_SUCCESS)
            for (const char* name : {"Roll", "Pan", "Tilt", "Liveness", "Age", "Female", "Smile"}) {
                float v = NAN;
                EXPECT_EQ(ZEVA_GetValueConfidence(text, name, &v), ZEVA_SUCCESS) << text;
                EXPECT_TRUE(std::isfinite(v)) << text;
            }
        ZEVA_FaceTemplate2 t;
        (void)ZEVA_GetFaceTemplateUsingFeatures(image_, &set.points, &t);
        ZEVA_ImageHandle face = 0;
        ZEVA_Features moved;
        if (ZEVA_ExtractFaceImage(image_, &set.points, 64, 64, &face, &moved) == ZEVA_SUCCESS) ZEVA_FreeImage(face);
        int x1, y1, x2, y2;
        EXPECT_EQ(ZEVA_GetFaceFrame(&set.points, &x1, &y1, &x2, &y2), ZEVA_SUCCESS);
        const TPoint eyes[2] = {set.points[0], set.points[1]};
        (void)ZEVA_GetFaceTemplateUsingEyes(image_, eyes, &t);
    }
    const TFacePosition positions[] = {
        {INT_MIN, INT_MIN, INT_MAX, 0, 0.0}, {INT_MAX, INT_MAX, INT_MAX, 0, 45.0}, {INT_MAX, INT_MIN, INT_MIN, 0, -1e300},
        {0, 0, INT_MAX, 0, 1e300},
    };
    for (const TFacePosition& p : positions) {
        int x1, y1, x2, y2;
        EXPECT_EQ(ZEVA_GetFaceFrameByFacePosition(&p, &x1, &y1, &x2, &y2), ZEVA_SUCCESS);
        float grid[2 * ZEVA_FEATURE_POINT_COUNT];
        (void)ZEVA_FacePositionToGrid(&p, grid);
        ZEVA_FaceTemplate2 t;
        (void)ZEVA_GetFaceTemplateInRegion(image_, &p, &t);
        TFacePosition copy = p;
        ZEVA_Features points;
        (void)ZEVA_DetectFacialFeaturesInRegion(image_, &copy, &points);
        copy = p;
        TPoint eyes[2];
        (void)ZEVA_DetectEyesInRegion(image_, &copy, eyes);
    }
    for (const double zoom : {1.0, 1e9, -1e9}) {
        int x1, y1, x2, y2;
        (void)ZEVA_GetFacePosition(image_, INT_MAX, INT_MAX, false, zoom, 1e12, -1e12, &x1, &y1, &x2, &y2);
        (void)ZEVA_GetFacePosition(image_, INT_MIN, 1, true, zoom, 0, 0, &x1, &y1, &x2, &y2);
    }
}

// Host face lists: frames of points at the ends of int32 are associated with
// the previous frame's faces (their widths compared) and smoothed (their eye
// distance squared), and read back.
TEST_F(ExtremeHostCoordinates, TrackerFeedsOfHostFaceLists) {
    ZEVA_TrackerHandle h = 0;
    ASSERT_EQ(ZEVA_CreateTracker(&h), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "RecognizeFaces", "false"), ZEVA_SUCCESS);
    std::vector<TFaceInfo> faces;
    for (const PointSet& set : extreme_point_sets()) {
        TFaceInfo f;
        std::memset(&f, 0, sizeof f);
        f.featureCount = ZEVA_FEATURE_POINT_COUNT;
        std::memcpy(f.features, set.points, sizeof f.features);
        std::memcpy(f.faceImageFeatures, set.points, sizeof f.faceImageFeatures);
        faces.push_back(f);
    }
    for (const TFacePosition& p : {TFacePosition{INT_MIN, INT_MIN, INT_MAX, 0, 0.0},
                                   TFacePosition{INT_MAX, INT_MAX, INT_MIN, 0, 0.0}}) {
        TFaceInfo f;
        std::memset(&f, 0, sizeof f);
        f.facePosition = p;
        faces.push_back(f);
    }
    for (int frame = 0; frame < 3; ++frame) {
        for (size_t i = 0; i < faces.size(); ++i) {
            int64_t count = 0, ids[8];
            ASSERT_EQ(ZEVA_FeedFaceList(h, 0, 1, &faces[i], &count, ids, sizeof ids), ZEVA_SUCCESS) << i;
            const TFaceInfo pair[2] = {faces[i], faces[(i + 1) % faces.size()]};
            ASSERT_EQ(ZEVA_FeedFaceList(h, 1, 2, pair, &count, ids, sizeof ids), ZEVA_SUCCESS) << i;
            for (int64_t k = 0; k < count; ++k) {
                TFacePosition p;
                ZEVA_Features points;
                (void)ZEVA_GetTrackerFacePositionBySequenceID(h, 1, ids[k], &p);
                (void)ZEVA_GetTrackerFacialFeaturesBySequenceID(h, 1, ids[k], &points);
            }
        }
    }
    ZEVA_FreeTracker(h);
}

}  // namespace
