// The per-face analysis as the tracker's parameters switch its steps on and
// off, misdetection suppression, jittered runs and the face image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_test_util.h"
#include "tracker/face_analysis.h"

namespace {

using namespace frametest;

// analyse builds a new tracker for each call, so rows and tests do not share state. It applies the
// parameter text through Set, which asserts success, and composes a frame of `people` CelebA
// faces. It then reads camera 0's records through GetFaceList and frees the tracker.
class FaceAnalysis : public TrackerTest {
protected:
    // The records GetFaceList gives for one face under the parameter text.
    std::vector<TFaceInfo> analyse(const std::string& parameters, int people = 1) {
        const ZEVA_TrackerHandle h = create();
        if (!parameters.empty()) Set(h, parameters);
        clips::ImageGuard image{PeopleFrame(people)};
        std::vector<TFaceInfo> faces(4);
        int64_t count = 0;
        // The last argument is the buffer size in bytes, which leaves room for at most 4 records.
        // The vector is then cut to the reported count.
        EXPECT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &count, faces.data(), 4 * sizeof(TFaceInfo)), ZEVA_SUCCESS);
        faces.resize(size_t(count));
        ZEVA_FreeTracker(h);
        return faces;
    }
};

// Tells "points were computed" apart from "featureCount set but points left zero", which is how
// JitterRunCounts sees a run that never happened.
bool any_point(const ZEVA_Features& f) {
    for (const TPoint& p : f)
        if (p.x != 0 || p.y != 0) return true;
    return false;
}

TEST_F(FaceAnalysis, ParametersSwitchTheSteps) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    // Every analysis switch off. The rows below turn single steps back on from this base.
    const std::string off =
        "RecognizeFaces=false;DetectEyes=false;DetectFacialFeatures=false;DetectGender=false;DetectExpression=false;"
        "DetectAge=false;DetectAngles=false;DetectLiveness=false;DetectColor=false;DetectAsianFeatures=false";
    struct Row {
        std::string parameters;
        bool points, templ, gender, expression, age, angles;
    };
    // One row per parameter text. The defaults give points and a template but no attributes.
    // Colour or age alone still bring the 70 points back, though no template.
    const Row table[] = {
        {"", true, true, false, false, false, false},  // the defaults
        {off, false, false, false, false, false, false},
        {off + ";DetectColor=true", true, false, false, false, false, false},
        {off + ";DetectAge=true", true, false, false, false, true, false},
        {"DetectGender=true;DetectExpression=true;DetectAngles=true", true, true, true, true, false, true},
    };
    for (const Row& row : table) {
        const auto faces = analyse(row.parameters);
        ASSERT_EQ(faces.size(), 1u) << row.parameters;
        const TFaceInfo& f = faces[0];
        EXPECT_EQ(f.featureCount, row.points ? 70 : 0) << row.parameters;
        EXPECT_EQ(any_point(f.features), row.points) << row.parameters;
        EXPECT_EQ(f.templateValid, row.templ) << row.parameters;
        // In every row the face image is present exactly when the template is valid.
        EXPECT_EQ(f.hasFaceImage, row.templ) << row.parameters;
        EXPECT_EQ(f.genderValid, row.gender) << row.parameters;
        EXPECT_EQ(f.expressionValid, row.expression) << row.parameters;
        EXPECT_EQ(f.ageValid, row.age) << row.parameters;
        EXPECT_EQ(f.anglesValid, row.angles) << row.parameters;
        EXPECT_EQ(f.livenessValid, 0) << row.parameters;
        if (!row.gender) {
            EXPECT_EQ(f.female, 0.0f) << row.parameters;
        }
        if (row.age) {
            float sum = 0;
            for (float g : f.ageGroups) sum += g;
            EXPECT_GT(sum, 0.0f);
        }
        if (!row.points) {
            // With points off, the record still carries the detector's position. A width above 20
            // shows a real detection, since the faces are about 73 pixels wide.
            EXPECT_GT(f.facePosition.width, 20);  // only the position
        }
        // Confidence, image quality and liveness error stay unset whatever the parameters.
        EXPECT_EQ(f.confidence, 0.0f);
        EXPECT_EQ(f.imageQualityValid, 0);
        EXPECT_EQ(f.livenessErrorValid, 0);
    }
}

// The tracker's template must be byte-identical to one computed directly from the same points.
// PeopleFrame(1) rebuilds the same pixels, because Compose is deterministic.
TEST_F(FaceAnalysis, TemplateAndFaceImageMatchTheLibraryCalls) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const auto faces = analyse("");
    ASSERT_EQ(faces.size(), 1u);
    const TFaceInfo& f = faces[0];
    clips::ImageGuard image{PeopleFrame(1)};
    ZEVA_FaceTemplate2 expected;
    ASSERT_EQ(ZEVA_GetFaceTemplateUsingFeatures(image.handle, &f.features, &expected), ZEVA_SUCCESS);
    EXPECT_EQ(std::memcmp(&expected, &f.faceTemplate, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(f.faceImageFeatures, f.features, sizeof f.features), 0);
    EXPECT_EQ(f.faceImageMode, ZEVA_LAYOUT_GREY8);
    int nonzero = 0;
    for (uint8_t v : f.faceImage) nonzero += v != 0;
    // The grey face image is 96 x 96. More than 96*80 nonzero bytes shows it holds real content.
    EXPECT_GT(nonzero, 96 * 80);
    // Without KeepFaceImages: the same template, no image.
    const auto bare = analyse("KeepFaceImages=false");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].templateValid, 1);
    EXPECT_EQ(bare[0].hasFaceImage, 0);
    EXPECT_EQ(std::memcmp(&expected, &bare[0].faceTemplate, sizeof expected), 0);
}

// Two faces. With threshold 0, any measured spread drops every face, so the result depends only on
// whether averaged runs were made.
TEST_F(FaceAnalysis, MisdetectionSuppressionNeedsAveragedRuns) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    // Without averaged runs there is no spread: nothing is dropped.
    EXPECT_EQ(analyse("SuppressMisdetectedFaces=true;FacialFeatureDeviationThreshold=0", 2).size(), 2u);
    const std::string averaged = "SuppressMisdetectedFaces=true;DetectFacialFeatures=true;FacialFeatureJitterSuppression=3;";
    EXPECT_EQ(analyse(averaged + "FacialFeatureDeviationThreshold=0", 2).size(), 0u);
    // At threshold 0.5, both faces' spread is under the limit and they are kept.
    EXPECT_EQ(analyse(averaged + "FacialFeatureDeviationThreshold=0.5", 2).size(), 2u);
}

TEST_F(FaceAnalysis, JitterRunCounts) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    // No run at all: the points stay zero.
    auto faces = analyse("DetectFacialFeatures=true;FacialFeatureJitterSuppression=-1");
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].featureCount, 70);
    EXPECT_FALSE(any_point(faces[0].features));
    // Averaged runs land near the single run; an absurd count is bounded.
    const auto single = analyse("FacialFeatureJitterSuppression=0");
    // With the huge count, the call must still return, and its first two points must stay within 4
    // pixels of the single run, as with count 3.
    for (const char* jitter : {"3", "2147483647"}) {
        faces = analyse(std::string("DetectFacialFeatures=true;FacialFeatureJitterSuppression=") + jitter);
        ASSERT_EQ(faces.size(), 1u);
        for (int p = 0; p < 2; ++p) {
            EXPECT_NEAR(faces[0].features[p].x, single[0].features[p].x, 4) << jitter;
            EXPECT_NEAR(faces[0].features[p].y, single[0].features[p].y, 4) << jitter;
        }
    }
}

// Needs no shared data. The crop is 80 wide and 100 tall, and the face image is 96 x 96. Columns
// 0..79 of rows 0..95 are copied from the crop, and columns 80..95 stay zero.
TEST_F(FaceAnalysis, FaceImageTakesTheTopLeftOfTheCrop) {
    std::vector<uint8_t> grey(80 * 100);
    // Values 1..250 are never zero, so a copied pixel can always be told from the zero fill.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(1 + i % 250);
    ZEVA_ImageHandle crop = 0;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&crop, grey.data(), 80, 100, 80, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
    clips::ImageGuard guard{crop};
    TFaceInfo record;
    std::memset(&record, 0, sizeof record);
    PutFaceImage(crop, record);
    EXPECT_EQ(record.hasFaceImage, 1);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x)
            ASSERT_EQ(record.faceImage[y * 96 + x], x < 80 ? grey[size_t(y * 80 + x)] : 0) << x << "," << y;
}

// A request that cannot be computed leaves its groups invalid and zero; it
// never reads as a valid male or a spoof.
TEST_F(FaceAnalysis, FailedAttributeGroupsStayInvalid) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    clips::ImageGuard image{PeopleFrame(1)};
    const auto faces = analyse("");
    ASSERT_EQ(faces.size(), 1u);
    TFaceInfo record;
    std::memset(&record, 0, sizeof record);
    // The points come from a real analysis, so only the image or the context can make the later
    // calls fail.
    std::memcpy(record.features, faces[0].features, sizeof record.features);
    // An image that is gone: nothing can be computed.
    AnalyzeAttributes(image.handle + 1000, 0, true, true, true, false, true, record);
    EXPECT_EQ(record.genderValid, 0);
    EXPECT_EQ(record.expressionValid, 0);
    EXPECT_EQ(record.ageValid, 0);
    EXPECT_EQ(record.livenessValid, 0);
    // Liveness on a context that does not exist fails alone.
    AnalyzeAttributes(image.handle, 999, true, false, false, true, true, record);
    EXPECT_EQ(record.genderValid, 1);
    EXPECT_EQ(record.anglesValid, 1);
    EXPECT_EQ(record.livenessValid, 0);
    EXPECT_EQ(record.liveness, 0.0f);
}

}  // namespace
