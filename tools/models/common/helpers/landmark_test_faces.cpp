// zeva_landmark_test_faces: how the built-in facial-feature model does on
// the faces of the test photos, one line a face, for comparing models.
//
//   zeva_landmark_test_faces TESTDATA_DIR TEACHER_EYES [PHOTO...]
//
// "eyes": every face the default detection pass finds; the fitted eye
// centres' distances from the teacher's (TEACHER_EYES as teacher_eyes.py
// writes it) as shares of the teacher's eye distance.
// "turn": every face found at working width 384 (as the rotated-face test
// finds them); how far the eye line of three stages started 17.14 degrees
// either way ends from that of three stages started upright, in degrees.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "detection/face_angle_detector.h"
#include "features/feature_search.h"
#include "features/shape_fit.h"
#include "frame/image_table.h"
#include "image/ippi_image.h"
#include "zeva.h"
#include "../../../../tests/features/teacher_eyes_file.h"

namespace {

using teacher_eyes::TeacherFace;

std::vector<TFacePosition> detect(ZEVA_ImageHandle image) {
    std::vector<TFacePosition> faces(64);
    int count = 0;
    const int s = ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition)));
    if (s != ZEVA_SUCCESS) count = 0;
    faces.resize(size_t(count));
    return faces;
}

void report_eyes(const std::string& dir, const std::string& name, const std::vector<TeacherFace>& teacher) {
    const std::string path = dir + "/" + name;
    ZEVA_ImageHandle handle = 0;
    if (ZEVA_LoadImageFromFile(&handle, path.c_str()) != ZEVA_SUCCESS) return;
    const std::vector<TFacePosition> faces = detect(handle);
    ZEVA_FreeImage(handle);
    TIppiImage colour(TIM_RGB_8U);
    if (colour.LoadFromJpegFile(const_cast<char*>(path.c_str()), 0) != 0) return;
    TIppiImage grey(TIM_GRAY_8U);
    grey.CopyFrom(colour);
    for (TFacePosition pos : faces) {
        const TeacherFace* t = teacher_eyes::Nearest(teacher, name, pos);
        ZEVA_FeaturesI shape;
        if (!t || ZEVAI_DetectFacialFeaturesInRegion(&grey, &pos, &shape, -1) != ZEVA_SUCCESS) continue;
        const float eyeDistance = std::hypot(t->eye[1][0] - t->eye[0][0], t->eye[1][1] - t->eye[0][1]);
        float off[2];
        for (int e = 0; e < 2; ++e)
            off[e] = std::hypot(shape[e].x - t->eye[e][0], shape[e].y - t->eye[e][1]) / eyeDistance;
        std::printf("eyes %s %d %d rotation %.1f eye_distance %.1f off %.4f %.4f\n", name.c_str(), pos.centerX,
                    pos.centerY, pos.rotation, eyeDistance, off[0], off[1]);
    }
}

float eye_line(TIppiImage* grey, TFacePosition p, double turn) {
    p.rotation += turn;
    std::vector<FittedShape> fit(1);
    FitFeaturePoints(grey, p, fit[0], 3);
    float uncertainty = 0;
    return rotation_from_fits(fit, 1, uncertainty);
}

void report_turns(const std::string& dir, const std::string& name) {
    ZEVA_ImageHandle handle = 0;
    if (ZEVA_LoadImageFromFile(&handle, (dir + "/" + name).c_str()) != ZEVA_SUCCESS) return;
    const std::vector<TFacePosition> faces = detect(handle);
    TIppiImage* grey = zeva::GreyCopy(zeva::FindImage(handle));
    for (const TFacePosition& f : faces) {
        const float upright = eye_line(grey, f, 0);
        std::printf("turn %s %d %d upright %.1f from+17 %.1f from-17 %.1f\n", name.c_str(), f.centerX, f.centerY,
                    upright, eye_line(grey, f, 17.14) - upright, eye_line(grey, f, -17.14) - upright);
    }
    ZEVA_FreeImage(handle);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zeva_landmark_test_faces TESTDATA_DIR TEACHER_EYES [PHOTO...]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<TeacherFace> teacher = teacher_eyes::ReadTeacherEyes(argv[2]);
    std::vector<std::string> photos;
    for (int i = 3; i < argc; ++i) photos.push_back(argv[i]);
    if (photos.empty()) photos = {"group-a.jpg", "group-b.jpg", "group5.jpg", "pair2.jpg"};
    if (ZEVA_Initialize() != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva_landmark_test_faces: the library does not initialise\n");
        return 1;
    }
    for (const std::string& p : photos) report_eyes(dir, p, teacher);
    if (ZEVA_SetFaceDetectionParameters(true, true, 384) == ZEVA_SUCCESS)
        for (const std::string& p : photos) report_turns(dir, p);
    ZEVA_Finalize();
    return 0;
}
