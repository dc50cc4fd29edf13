// Five people in one photo fed as a clip: each face found keeps an identity
// of its own, no two faces of a frame share one, and the people who leave
// the picture and come back (elsewhere in it, nearer or farther) are known
// again by their faces, on new tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "frame_test_util.h"

namespace {

using namespace frametest;

const char kGroup[] = "testdata/group5.jpg";

// The photo scaled by `scale` about its centre and moved by (dx, dy), on a
// canvas of its own size.
struct View {
    double scale, dx, dy;
    double X(const clips::Picture& p, double x) const { return (x - p.width / 2.0) * scale + p.width / 2.0 + dx; }
    double Y(const clips::Picture& p, double y) const { return (y - p.height / 2.0) * scale + p.height / 2.0 + dy; }
    clips::Picture Of(const clips::Picture& p) const {
        return clips::Compose(p.width, p.height, {{&p, X(p, p.width / 2.0), Y(p, p.height / 2.0), scale}});
    }
};

// The photo with the columns [fromX, toX) painted background grey: the
// people there have left.
clips::Picture Hide(const clips::Picture& photo, int fromX, int toX) {
    clips::Picture p = photo;
    for (int y = 0; y < p.height; ++y)
        for (int x = std::max(fromX, 0); x < std::min(toX, p.width); ++x)
            for (int c = 0; c < 3; ++c) p.rgb[(size_t(y) * p.width + x) * 3 + c] = 118;
    return p;
}

struct Face {
    double x, y;
    int64_t id, track;
};

std::vector<Face> Feed(ZEVA_TrackerHandle h, const clips::Picture& picture) {
    clips::ImageGuard image{clips::ToImage(picture)};
    int64_t count = 0, ids[16];
    EXPECT_EQ(ZEVA_FeedFrame(h, 0, image.handle, &count, ids, sizeof ids), ZEVA_SUCCESS);
    std::vector<Face> faces;
    for (const SeenFace& f : CurrentFaces(h, 0))
        faces.push_back({double(f.position.centerX), double(f.position.centerY), f.ID, f.trackID});
    return faces;
}

// The face nearest (x, y) in a frame, or null when none is near.
const Face* FaceAt(const std::vector<Face>& faces, double x, double y) {
    for (const Face& f : faces)
        if (std::hypot(f.x - x, f.y - y) < 40) return &f;
    return nullptr;
}

TEST_F(TrackerTest, EveryoneInAGroupPhotoKeepsTheirOwnIdentity) {
    ZEVA_SKIP_WITHOUT_SHARED({kGroup});
    const clips::Picture photo = clips::LoadPicture(shared_data::Path(kGroup));
    ASSERT_FALSE(photo.rgb.empty());
    const ZEVA_TrackerHandle h = create();
    Set(h, "InternalResizeWidth=768");

    // Everyone; the right-hand people leave and come back with everyone
    // moved and smaller; then the left-hand ones, everyone larger; then
    // everyone is gone for a while and returns where they began.
    const View still{1, 0, 0}, smaller{0.96, 36, 18}, larger{1.06, -30, 10};
    const int split = 520;  // between the third and fourth person from the left
    struct Stretch {
        clips::Picture picture;
        int frames;
        View view;           // the whole group in the picture: how it is placed
        int goneFrom, goneTo;  // or the columns of the people who have left
    };
    const Stretch stretches[] = {{photo, 4, still, 0, 0},
                                 {Hide(photo, split, photo.width), 6, {}, split, photo.width},
                                 {smaller.Of(photo), 5, smaller, 0, 0},
                                 {Hide(photo, 0, split), 6, {}, 0, split},
                                 {larger.Of(photo), 5, larger, 0, 0},
                                 {Hide(photo, 0, photo.width), 6, {}, 0, photo.width},
                                 {photo, 5, still, 0, 0}};

    std::vector<Face> people;      // the first whole frame's faces
    std::vector<int64_t> tracks;   // each person's track when last seen whole
    const Stretch* previous = nullptr;
    for (const Stretch& s : stretches) {
        std::vector<Face> frame;
        for (int i = 0; i < s.frames; ++i) {
            frame = Feed(h, s.picture);
            std::set<int64_t> ids;
            for (const Face& f : frame) {
                if (f.id > 0) {
                    EXPECT_TRUE(ids.insert(f.id).second) << "two faces of a frame are identity " << f.id;
                }
            }
        }
        const bool whole = s.goneFrom == s.goneTo;
        if (whole && people.empty()) {
            people = frame;
            ASSERT_GE(people.size(), 4u) << "the detector finds the group's faces";
            std::set<int64_t> ids;
            for (const Face& p : people) {
                EXPECT_GT(p.id, 0) << "no identity for the face at " << p.x << ", " << p.y;
                ids.insert(p.id);
                tracks.push_back(p.track);
            }
            EXPECT_EQ(ids.size(), people.size()) << "people share an identity";
        } else if (whole) {
            // Back in the picture: every person found. Those who had left
            // are known again by face, on a new track; the others (whose
            // tracks the jump of the picture may have broken) never take
            // someone else's identity.
            for (size_t k = 0; k < people.size(); ++k) {
                const Face& p = people[k];
                const Face* f = FaceAt(frame, s.view.X(photo, p.x), s.view.Y(photo, p.y));
                EXPECT_NE(f, nullptr) << "the person at " << p.x << ", " << p.y << " is not found";
                if (!f) continue;
                const std::string who = "stretch " + std::to_string(&s - stretches) + ": the person at " +
                                        std::to_string(int(p.x)) + ", " + std::to_string(int(p.y));
                if (p.x >= previous->goneFrom && p.x < previous->goneTo) {
                    EXPECT_EQ(f->id, p.id) << who;
                    EXPECT_NE(f->track, tracks[k]) << who << " kept the track";
                } else {
                    for (const Face& q : people) {
                        if (&q != &p) {
                            EXPECT_NE(f->id, q.id) << who << " took another's identity";
                        }
                    }
                }
                tracks[k] = f->track;
            }
        }
        previous = &s;
    }
}

}  // namespace
