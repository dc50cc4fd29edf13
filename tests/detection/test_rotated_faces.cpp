// Faces of real photos turned within the picture are found again, with the
// turn measured by the rotation estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "features/feature_model_probe.h"
#include "library_test.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

// Each photo is turned about its centre by 15 and 30 degrees both ways.
// Every face found upright is looked for where the turn took it, and its
// rotation estimate there must be the upright one less the turn, within
// 4 degrees. Not compared are faces the turn takes to within a face width of
// the picture's edge and faces it rolls past 40 degrees, the last rotation
// the estimate tries. `looked_for` is how many (face, turn) pairs remain,
// so that a face no longer found upright fails rather than drops out.
struct TurnedPhoto {
    const char* file;
    int looked_for;
};
void PrintTo(const TurnedPhoto& photo, std::ostream* os) { *os << photo.file; }

// pair2.jpg is left out: the built-in detector keeps none of its faces at
// the default threshold.
const TurnedPhoto kTurnedPhotos[] = {{"group5.jpg", 10}, {"group-a.jpg", 6}, {"group-b.jpg", 17}};

// A face of a photo, by its upright centre.
struct FaceOf {
    const char* photo;
    int cx, cy;
};

// Left out of every turn: group5's two screaming heads turned nearly to
// profile, the young man at (743, 297) and the tilted girl at (600, 318),
// whose fits do not agree even upright. group-a is the same photo encoded
// apart; there they are at (748, 291) and (599, 314).
constexpr FaceOf kLeftOut[] = {
    {"group5.jpg", 743, 297}, {"group5.jpg", 600, 318}, {"group-a.jpg", 748, 291}, {"group-a.jpg", 599, 314}};

// The detection pass gives no box at all to these faces in the turned
// picture (nothing above 0.2 near them), whatever the facial-feature model:
// group-b's smallest face, 33 pixels wide and kept upright just above the
// threshold. The detector's misses, not the rotation estimate's; a model
// change must not add to them.
struct KnownDetectorMiss {
    FaceOf face;
    double turn;
};
constexpr KnownDetectorMiss kKnownDetectorMisses[] = {{{"group-b.jpg", 210, 168}, -30.0}};

// The built-in model does not reach 4 degrees on these yet; each carries the
// bound it meets today, so that a model change that makes it worse still
// fails. All are the box of the detection pass in the turned picture
// leading the estimate astray: from the upright box carried along, each is
// within 2 degrees.
// - group5's shouting man at (415, 302), one eye under his hair, turned by
//   -30: from the pass's box (shifted a tenth of a face width) his
//   three-stage fits stay near their starts and the estimate falls
//   11 degrees short.
// - group5's man behind at (244, 393), rolled -5.6 degrees upright, turned
//   by 30 to -35.6, near the end of the estimate's range: 5.2 short.
// - the shouting man in group-a, at (411, 304): turned by 15 the pass's box
//   is a fifth narrower than upright and the estimate falls 7.5 short;
//   turned by -30 it is a fifth wider, 5.1 short.
// Remove an entry when a model reaches 4.
struct TurnedMiss {
    FaceOf face;
    double turn, bound;
};
constexpr TurnedMiss kTurnedMisses[] = {{{"group5.jpg", 415, 302}, -30.0, 12.0},
                                        {{"group5.jpg", 244, 393}, 30.0, 6.5},
                                        {{"group-a.jpg", 411, 304}, 15.0, 9.0},
                                        {{"group-a.jpg", 411, 304}, -30.0, 6.5}};

// Whether f's centre lies within tol pixels of (cx, cy) on both axes.
bool CentredAt(const TFacePosition& f, int cx, int cy, int tol) {
    return std::abs(f.centerX - cx) <= tol && std::abs(f.centerY - cy) <= tol;
}

// Whether f is the upright face `face` of the photo.
bool Is(const FaceOf& face, const char* photo, const TFacePosition& f) {
    return std::string(photo) == face.photo && CentredAt(f, face.cx, face.cy, 5);
}

bool LeftOut(const char* photo, const TFacePosition& f) {
    for (const FaceOf& face : kLeftOut)
        if (Is(face, photo, f)) return true;
    return false;
}

bool KnownDetectorMissAt(const char* photo, const TFacePosition& f, double turn) {
    for (const KnownDetectorMiss& m : kKnownDetectorMisses)
        if (Is(m.face, photo, f) && turn == m.turn) return true;
    return false;
}

double TurnBound(const char* photo, const TFacePosition& f, double turn) {
    for (const TurnedMiss& m : kTurnedMisses)
        if (Is(m.face, photo, f) && turn == m.turn) return m.bound;
    return 4.0;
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

class RotatedFaces : public LibraryTest, public testing::WithParamInterface<TurnedPhoto> {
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

TEST_P(RotatedFaces, FoundWithTheirTurn) {
    const char* name = GetParam().file;
    ZEVA_SKIP_WITHOUT_SHARED(std::string("testdata/") + name);
    ZEVA_ImageHandle photo = 0, turned = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&photo, shared_data::Path(std::string("testdata/") + name).c_str()), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateEmptyImage(&turned), ZEVA_SUCCESS);
    int W = 0, H = 0;
    ZEVA_GetImageWidth(photo, &W);
    ZEVA_GetImageHeight(photo, &H);
    const std::vector<TFacePosition> upright = Detect(photo);
    int looked_for = 0;
    for (double angle : {15.0, -15.0, 30.0, -30.0}) {
        ASSERT_EQ(ZEVA_RotateImageCenter(photo, turned, angle, W / 2.0, H / 2.0), ZEVA_SUCCESS);
        const std::vector<TFacePosition> found = Detect(turned);
        for (const TFacePosition& f : upright) {
            if (LeftOut(name, f) || std::fabs(TurnedRotation(f, angle)) > 40) continue;
            bool in_view = false;
            const TFacePosition* match = MatchTurned(f, angle, W, H, found, in_view);
            if (!in_view) continue;
            ++looked_for;
            if (!match && KnownDetectorMissAt(name, f, angle)) continue;
            if (!match) {  // go on, so that one run lists every face missed
                ADD_FAILURE() << name << ": face at " << f.centerX << "," << f.centerY << " turned by " << angle
                              << " not found";
                continue;
            }
            EXPECT_NEAR(match->rotation, TurnedRotation(f, angle), TurnBound(name, f, angle))
                << name << ": face at " << f.centerX << "," << f.centerY << " turned by " << angle;
        }
    }
    EXPECT_EQ(looked_for, GetParam().looked_for) << name;
    ZEVA_FreeImage(turned);
    ZEVA_FreeImage(photo);
}

INSTANTIATE_TEST_SUITE_P(Photos, RotatedFaces, testing::ValuesIn(kTurnedPhotos));

}  // namespace
