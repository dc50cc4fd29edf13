// The built-in cascade on real photos: every face the detection pass finds
// gets 70 finite points laid out like a face inside its box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "detection/detect_pass.h"
#include "detection/layers_holder.h"
#include "features/feature_search.h"
#include "imaging/cpu_features.h"
#include "library_test.h"
#include "shared_data.h"

namespace {

class BuiltinCascadeOnPhotos : public LibraryTest {};

// A testdata photo in grey, and the faces the detection pass finds on it
// at working size 768 (centre and width of each box).
std::vector<TFacePosition> faces_in(const char* name, const layers_holder& det, TIppiImage& grey) {
    const std::string path = std::string(ZEVA_SHARED_DIR) + "/testdata/" + name;
    TIppiImage colour(TIM_RGB_8U);
    std::vector<TFacePosition> faces;
    [&] { ASSERT_EQ(colour.LoadFromJpegFile(const_cast<char*>(path.c_str()), 0), 0) << path; }();
    if (::testing::Test::HasFatalFailure()) return faces;
    grey.CopyFrom(colour);
    for (const FaceRect& r : detect_at_working_size(colour, *det.layers, det.boxes, 768)) {
        TFacePosition pos{};
        pos.centerX = int((r.x1 + r.x2) / 2);
        pos.centerY = int((r.y1 + r.y2) / 2);
        pos.width = int(r.x2 - r.x1);
        faces.push_back(pos);
    }
    return faces;
}

TEST_F(BuiltinCascadeOnPhotos, EveryFaceGetsAPlausibleShape) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group-a.jpg", "testdata/group-b.jpg", "testdata/group5.jpg", "testdata/pair2.jpg");
    EnsureFeatureModel();
    if (WA.stages.empty()) GTEST_SKIP() << "this build carries no facial-feature tables";
    layers_holder det = layers_holder::builtin();
    int faces = 0;
    for (const char* name : {"group-a.jpg", "group-b.jpg", "group5.jpg", "pair2.jpg"}) {
        TIppiImage grey(TIM_GRAY_8U);
        std::vector<TFacePosition> found;
        ASSERT_NO_FATAL_FAILURE(found = faces_in(name, det, grey));
        for (const TFacePosition& pos : found) {
            ZEVA_FeaturesI s;
            FacialFeatureDetector d;
            ASSERT_EQ(d.find(&grey, pos, s, -1), ZEVA_SUCCESS);
            ++faces;
            const std::string where = std::string(name) + " face at " + std::to_string(pos.centerX) + "," +
                                      std::to_string(pos.centerY);
            const float w = float(pos.width);
            for (int i = 0; i < 70; ++i) {
                ASSERT_TRUE(std::isfinite(s[i].x) && std::isfinite(s[i].y)) << where;
                EXPECT_LT(std::fabs(s[i].x - float(pos.centerX)), 0.8f * w) << where << " point " << i;
                EXPECT_LT(std::fabs(s[i].y - float(pos.centerY)), 0.9f * w) << where << " point " << i;
            }
            // eyes left and right of the nose, above the mouth; a plausible eye distance
            const float eyes = std::hypot(s[1].x - s[0].x, s[1].y - s[0].y);
            EXPECT_GT(eyes, 0.2f * w) << where;
            EXPECT_LT(eyes, 0.6f * w) << where;
            EXPECT_LT(s[0].x, s[2].x) << where;
            EXPECT_GT(s[1].x, s[2].x) << where;
            EXPECT_LT((s[0].y + s[1].y) / 2, (s[3].y + s[4].y) / 2) << where;
        }
    }
    EXPECT_GT(faces, 0);
}

}  // namespace

namespace {

// The search reads quantised rows and de-quantises as it adds; on real faces
// its points are those of float rows made from the same tables, bit for bit,
// with the wide and the portable adds.
TEST_F(BuiltinCascadeOnPhotos, QuantisedRowsGiveTheFloatRowsPoints) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group-a.jpg", "testdata/group-b.jpg", "testdata/group5.jpg", "testdata/pair2.jpg");
    EnsureFeatureModel();
    if (WA.stages.empty()) GTEST_SKIP() << "this build carries no facial-feature tables";
    const BuiltinFeatureTables t = GetBuiltinFeatureTables();
    ASSERT_EQ(t.weightBytes, WA.stages.size() * kStageWeightBytes);
    WheightsAndTransform floats;
    floats.transform = WA.transform;
    floats.stages = WA.stages;
    for (size_t s = 0; s < floats.stages.size(); ++s)
        floats.stages[s].weights = DequantiseStage(reinterpret_cast<const int8_t*>(t.weights) + s * kStageWeightBytes);

    layers_holder det = layers_holder::builtin();
    int faces = 0;
    for (const char* name : {"group-a.jpg", "group5.jpg"}) {
        TIppiImage grey(TIM_GRAY_8U);
        std::vector<TFacePosition> found;
        ASSERT_NO_FATAL_FAILURE(found = faces_in(name, det, grey));
        for (TFacePosition pos : found) {
            for (double rotation : {0.0, 11.0}) {
                pos.rotation = rotation;
                for (int stages : {-1, 3}) {
                    ZEVA_FeaturesI quantised, portable, reference;
                    FacialFeatureDetector d;
                    ASSERT_EQ(d.find(&grey, pos, quantised, stages, WA, mean_shape), ZEVA_SUCCESS);
                    ASSERT_EQ(d.find(&grey, pos, reference, stages, floats, mean_shape), ZEVA_SUCCESS);
                    {
                        cpu::ScopedFeatureLimit none(0);
                        ASSERT_EQ(d.find(&grey, pos, portable, stages, WA, mean_shape), ZEVA_SUCCESS);
                    }
                    EXPECT_EQ(std::memcmp(&quantised, &reference, sizeof(reference)), 0) << name << " face " << faces;
                    EXPECT_EQ(std::memcmp(&portable, &reference, sizeof(reference)), 0) << name << " face " << faces;
                }
            }
            ++faces;
        }
    }
    EXPECT_GT(faces, 3);
}

}  // namespace

namespace {

// The stage's walks side by side in wide vectors reach the leaves of the
// walks one tree at a time: the same points, bit for bit, for faces as found,
// turned by the rotation estimator's candidates, moved onto and past the
// picture's edges, much larger than the picture, and with a rotation that is
// not a number.
TEST_F(BuiltinCascadeOnPhotos, WideWalksGiveThePointsOfSingleWalks) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group-a.jpg", "testdata/group-b.jpg", "testdata/group5.jpg", "testdata/pair2.jpg");
    EnsureFeatureModel();
    if (WA.stages.empty()) GTEST_SKIP() << "this build carries no facial-feature tables";
    layers_holder det = layers_holder::builtin();
    TIppiImage grey(TIM_GRAY_8U);
    std::vector<TFacePosition> found;
    ASSERT_NO_FATAL_FAILURE(found = faces_in("group5.jpg", det, grey));
    ASSERT_FALSE(found.empty());
    std::vector<TFacePosition> cases;
    for (const TFacePosition& f : found)
        for (double rotation : {-40.0, -17.0, 0.0, 6.0, 29.0, 40.0}) {
            TFacePosition p = f;
            p.rotation = rotation;
            cases.push_back(p);
        }
    const TFacePosition first = found[0];
    const int W = grey.width, H = grey.height;
    for (auto [x, y, w] : {std::tuple{0, 0, first.width}, std::tuple{W - 1, H - 1, first.width},
                           std::tuple{-first.width, H / 2, first.width}, std::tuple{W / 2, H + 20, first.width},
                           std::tuple{W / 2, H / 2, 8 * std::max(W, H)}, std::tuple{W / 2, H / 2, 2}}) {
        TFacePosition p = first;
        p.centerX = x;
        p.centerY = y;
        p.width = w;
        cases.push_back(p);
    }
    TFacePosition nan = first;
    nan.rotation = std::nan("");
    cases.push_back(nan);
    for (size_t i = 0; i < cases.size(); ++i)
        for (int stages : {3, -1}) {
            ZEVA_FeaturesI wide, single;
            FacialFeatureDetector d;
            ASSERT_EQ(d.find(&grey, cases[i], wide, stages), ZEVA_SUCCESS);
            {
                cpu::ScopedFeatureLimit none(0);
                ASSERT_EQ(d.find(&grey, cases[i], single, stages), ZEVA_SUCCESS);
            }
            EXPECT_EQ(std::memcmp(&wide, &single, sizeof(wide)), 0) << "case " << i << ", " << stages << " stages";
        }
}

}  // namespace
