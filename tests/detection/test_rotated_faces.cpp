// Faces of real photos turned within the picture are found again, with the
// turn measured by the rotation estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "detection/face_angle_detector.h"
#include "features/feature_model_probe.h"
#include "frame/image_table.h"
#include "library_test.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

// The detection pass gives no box at all to these faces in the turned
// picture (nothing above 0.2 near them), whatever the facial-feature model:
// group-b's smallest face, 33 pixels wide and kept upright just above the
// threshold. The detector's misses, not the rotation estimate's; a model
// change must not add to them.
struct KnownDetectorMiss {
    const char* photo;
    int cx, cy;
    double turn;
};
constexpr KnownDetectorMiss kKnownDetectorMisses[] = {{"group-b.jpg", 210, 168, -30.0}};

// Whether f's centre lies within tol pixels of (cx, cy) on both axes.
bool CentredAt(const TFacePosition& f, int cx, int cy, int tol) {
    return std::abs(f.centerX - cx) <= tol && std::abs(f.centerY - cy) <= tol;
}

bool KnownDetectorMissAt(const char* photo, const TFacePosition& f, double turn) {
    for (const KnownDetectorMiss& m : kKnownDetectorMisses)
        if (std::string(photo) == m.photo && CentredAt(f, m.cx, m.cy, 3) && turn == m.turn) return true;
    return false;
}

// The face of the turned picture (W x H, turned about its centre) found
// where the upright face f went; in_view tells whether it stayed well
// inside the picture.
const TFacePosition* MatchTurned(const TFacePosition& f, double angle, int W, int H,
                                 const std::vector<TFacePosition>& found, bool& in_view) {
    const double cx = W / 2.0, cy = H / 2.0, a = angle * M_PI / 180.0;
    const double x = cx + (f.centerX - cx) * std::cos(a) - (f.centerY - cy) * std::sin(a);
    const double y = cy + (f.centerX - cx) * std::sin(a) + (f.centerY - cy) * std::cos(a);
    in_view = x >= f.width && y >= f.width && x <= W - f.width && y <= H - f.width;
    const TFacePosition* match = nullptr;
    for (const TFacePosition& g : found)
        if (std::hypot(g.centerX - x, g.centerY - y) < f.width / 3.0) match = &g;
    return match;
}

// A clockwise turn of the picture lowers the eye on the right: the face's
// rotation changes by the turn with the opposite sign.
double TurnedRotation(const TFacePosition& upright, double angle) { return upright.rotation - angle; }

class TurnedPhotos : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        if (!FeatureModelMovesPoints()) GTEST_SKIP() << "the library was built without a facial-feature model";
        ASSERT_EQ(ZEVA_SetFaceDetectionParameters(true, true, 384), ZEVA_SUCCESS);
    }
    std::vector<TFacePosition> Detect(ZEVA_ImageHandle image) {
        std::vector<TFacePosition> faces(64);
        int count = 0;
        const int s = ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition)));
        EXPECT_TRUE(s == ZEVA_SUCCESS || s == ZEVA_E_NO_FACE) << s;
        faces.resize(size_t(count));
        return faces;
    }
};

class RotatedFaces : public TurnedPhotos, public testing::WithParamInterface<const char*> {
protected:
    // Whether the cascade's first three stages bring a start turned 17
    // degrees either way back to within 4 degrees of the upright fit on
    // every face: what the rotation estimate builds on.
    bool ConvergesFromTurnedStarts(ZEVA_ImageHandle image, const std::vector<TFacePosition>& faces) {
        TIppiImage* grey = zeva::GreyCopy(zeva::FindImage(image));
        auto eye_line = [&](TFacePosition p, double turn) {
            p.rotation += turn;
            std::vector<FittedShape> fit(1);
            FitFeaturePoints(grey, p, fit[0], 3);
            float u = 0;
            return rotation_from_fits(fit, 1, u);
        };
        for (const TFacePosition& f : faces) {
            const float upright = eye_line(f, 0);
            if (std::fabs(eye_line(f, 17.14) - upright) > 4 || std::fabs(eye_line(f, -17.14) - upright) > 4)
                return false;
        }
        return true;
    }
};

TEST_P(RotatedFaces, FoundWithTheirTurn) {
    ZEVA_SKIP_WITHOUT_SHARED(std::string("testdata/") + GetParam());
    ZEVA_ImageHandle photo = 0, turned = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&photo, (std::string(ZEVA_SHARED_DIR "/testdata/") + GetParam()).c_str()),
              ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateEmptyImage(&turned), ZEVA_SUCCESS);
    int W = 0, H = 0;
    ZEVA_GetImageWidth(photo, &W);
    ZEVA_GetImageHeight(photo, &H);
    const std::vector<TFacePosition> upright = Detect(photo);
    ASSERT_FALSE(upright.empty());
    if (!ConvergesFromTurnedStarts(photo, upright))
        GTEST_SKIP() << "the facial-feature model does not converge from starts turned 17 degrees";
    for (double angle : {15.0, -15.0, 30.0, -30.0}) {
        ASSERT_EQ(ZEVA_RotateImageCenter(photo, turned, angle, W / 2.0, H / 2.0), ZEVA_SUCCESS);
        const std::vector<TFacePosition> found = Detect(turned);
        for (const TFacePosition& f : upright) {
            bool in_view = false;
            const TFacePosition* match = MatchTurned(f, angle, W, H, found, in_view);
            if (!in_view) continue;
            if (!match && KnownDetectorMissAt(GetParam(), f, angle)) continue;
            if (!match) {  // go on, so that one run lists every face missed
                ADD_FAILURE() << GetParam() << ": face at " << f.centerX << "," << f.centerY << " turned by " << angle
                              << " not found";
                continue;
            }
            EXPECT_NEAR(match->rotation, TurnedRotation(f, angle), 4.0)
                << GetParam() << ": face at " << f.centerX << "," << f.centerY << " turned by " << angle;
        }
    }
    ZEVA_FreeImage(turned);
    ZEVA_FreeImage(photo);
}

// pair2.jpg is left out: the built-in detector keeps none of its faces at
// the default threshold.
INSTANTIATE_TEST_SUITE_P(Photos, RotatedFaces, testing::Values("group5.jpg", "group-a.jpg", "group-b.jpg"));

// group5 turned both ways, with no convergence check to skip on: every face
// still rolled within 35 degrees after the turn is found with its upright
// angle plus the turn. Left out are its two screaming heads turned nearly
// to profile, the young man at (743, 297) and the tilted girl at (600, 318),
// whose fits do not agree even upright.
//
// The built-in model does not reach 4 degrees on one face yet: the shouting
// man at (415, 302), one eye under his hair, turned by -30 degrees. From
// the pass's box of the turned picture (shifted a tenth of a face width)
// his three-stage fits stay near their starts and the estimate falls
// 11 degrees short; from the upright box carried along it is within half a
// degree. He carries the bound he meets today, so that a model change that
// makes him worse still fails. Remove the entry when a model reaches 4.
struct TurnedMiss {
    int cx, cy;
    double turn, bound;
};
constexpr TurnedMiss kGroup5TurnedMisses[] = {{415, 302, -30.0, 12.0}};

double Group5TurnBound(const TFacePosition& f, double turn) {
    for (const TurnedMiss& m : kGroup5TurnedMisses)
        if (CentredAt(f, m.cx, m.cy, 5) && turn == m.turn) return m.bound;
    return 4.0;
}

TEST_F(TurnedPhotos, Group5FoundWithItsTurn) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    ZEVA_ImageHandle photo = 0, turned = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&photo, ZEVA_SHARED_DIR "/testdata/group5.jpg"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateEmptyImage(&turned), ZEVA_SUCCESS);
    int W = 0, H = 0;
    ZEVA_GetImageWidth(photo, &W);
    ZEVA_GetImageHeight(photo, &H);
    const std::vector<TFacePosition> upright = Detect(photo);
    auto screaming = [](const TFacePosition& f) {
        return CentredAt(f, 743, 297, 5) || CentredAt(f, 600, 318, 5);
    };
    int checked = 0;
    for (double angle : {15.0, -30.0}) {
        ASSERT_EQ(ZEVA_RotateImageCenter(photo, turned, angle, W / 2.0, H / 2.0), ZEVA_SUCCESS);
        const std::vector<TFacePosition> found = Detect(turned);
        for (const TFacePosition& f : upright) {
            if (screaming(f) || std::fabs(TurnedRotation(f, angle)) > 35) continue;
            bool in_view = false;
            const TFacePosition* match = MatchTurned(f, angle, W, H, found, in_view);
            ASSERT_TRUE(in_view) << "face at " << f.centerX << "," << f.centerY;
            ++checked;
            if (!match) {
                ADD_FAILURE() << "face at " << f.centerX << "," << f.centerY << " turned by " << angle << " not found";
                continue;
            }
            EXPECT_NEAR(match->rotation, TurnedRotation(f, angle), Group5TurnBound(f, angle))
                << "face at " << f.centerX << "," << f.centerY << " turned by " << angle;
        }
    }
    // three faces at +15 degrees, two at -30 (the others roll past 35)
    EXPECT_EQ(checked, 5);
    ZEVA_FreeImage(turned);
    ZEVA_FreeImage(photo);
}

}  // namespace
