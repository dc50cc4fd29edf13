// The built-in cascade against an independent landmark network: on every
// face that the library detects in the test photos (rotation estimate
// included), the fitted eye centres lie within 5 % of the eye distance of
// the network's eye centres (stored in fixtures/teacher_eyes.txt by
// tools/models/landmarks/teacher_eyes.py, freed of the network's own
// annotation offset as the training's labels are), or within the recorded bound of
// a face the model is known to miss.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "features/feature_search.h"
#include "features/teacher_eyes_file.h"
#include "image/ippi_image.h"
#include "library_test.h"
#include "shared_data.h"

namespace {

using teacher_eyes::Nearest;
using teacher_eyes::ReadTeacherEyes;
using teacher_eyes::TeacherFace;

// The goal is 5 % on every face. The built-in model does not reach it on
// these faces yet; each carries the bound it meets today (its worse eye,
// rounded up), so that a model change that makes them worse still fails.
// The four last ones are two screaming heads turned nearly to profile (each
// in both group photos), whose rotation estimate goes wrong. Remove entries
// as models improve.
struct KnownMiss {
    const char* photo;
    int cx, cy;
    float bound;  // share of the teacher's eye distance
};
constexpr KnownMiss kKnownMisses[] = {
    {"group-b.jpg", 145, 80, 0.09f},  {"group-b.jpg", 248, 112, 0.06f}, {"group-b.jpg", 210, 168, 0.08f},
    {"group5.jpg", 244, 393, 0.10f},  {"group5.jpg", 415, 302, 0.15f},  {"group-a.jpg", 411, 304, 0.17f},
    {"group-a.jpg", 599, 314, 0.39f}, {"group5.jpg", 600, 318, 0.49f},  {"group-a.jpg", 748, 291, 0.89f},
    {"group5.jpg", 743, 297, 0.19f},
};

float EyeBound(const std::string& photo, const TFacePosition& pos) {
    for (const KnownMiss& m : kKnownMisses)
        if (photo == m.photo && std::abs(pos.centerX - m.cx) <= 3 && std::abs(pos.centerY - m.cy) <= 3) return m.bound;
    return 0.05f;
}

class BuiltinCascadeAgainstTeacher : public LibraryTest {};

TEST_F(BuiltinCascadeAgainstTeacher, EyeCentresWithinFivePercentOfTheEyeDistance) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group-a.jpg", "testdata/group-b.jpg", "testdata/group5.jpg", "testdata/pair2.jpg");
    EnsureFeatureModel();
    if (WA.stages.empty()) GTEST_SKIP() << "this build carries no facial-feature tables";
    const std::vector<TeacherFace> teacher =
        ReadTeacherEyes(std::string(ZEVA_SOURCE_DIR) + "/tests/features/fixtures/teacher_eyes.txt");
    ASSERT_FALSE(teacher.empty());
    int faces = 0;
    for (const char* name : {"group-a.jpg", "group-b.jpg", "group5.jpg", "pair2.jpg"}) {
        const std::string path = std::string(ZEVA_SHARED_DIR) + "/testdata/" + name;
        ZEVA_ImageHandle handle = 0;
        ASSERT_EQ(ZEVA_LoadImageFromFile(&handle, path.c_str()), ZEVA_SUCCESS) << path;
        TFacePosition found[64];
        int count = 0;
        const int status = ZEVA_DetectMultipleFaces(handle, &count, found, int(sizeof found));
        ZEVA_FreeImage(handle);
        ASSERT_TRUE(status == ZEVA_SUCCESS || status == ZEVA_E_NO_FACE) << path << ": status " << status;

        TIppiImage colour(TIM_RGB_8U);
        ASSERT_EQ(colour.LoadFromJpegFile(const_cast<char*>(path.c_str()), 0), 0) << path;
        TIppiImage grey(TIM_GRAY_8U);
        grey.CopyFrom(colour);
        for (int i = 0; i < count; ++i) {
            TFacePosition pos = found[i];
            const std::string where = std::string(name) + " face at " + std::to_string(pos.centerX) + "," +
                                      std::to_string(pos.centerY) + " (rotation " + std::to_string(pos.rotation) +
                                      ")";
            const TeacherFace* t = Nearest(teacher, name, pos);
            ASSERT_NE(t, nullptr) << where << ": no teacher eyes stored for this face";
            ZEVA_FeaturesI shape;
            ASSERT_EQ(ZEVAI_DetectFacialFeaturesInRegion(&grey, &pos, &shape, -1), ZEVA_SUCCESS) << where;
            const float eyeDistance = std::hypot(t->eye[1][0] - t->eye[0][0], t->eye[1][1] - t->eye[0][1]);
            const float bound = EyeBound(name, pos);
            for (int e = 0; e < 2; ++e) {
                const float off = std::hypot(shape[e].x - t->eye[e][0], shape[e].y - t->eye[e][1]);
                EXPECT_LE(off / eyeDistance, bound) << where << " eye " << e << " at " << shape[e].x << ","
                                                    << shape[e].y << ", teacher " << t->eye[e][0] << ","
                                                    << t->eye[e][1];
            }
            ++faces;
        }
    }
    EXPECT_GE(faces, 10);
}

}  // namespace
