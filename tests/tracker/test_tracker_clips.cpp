// Tracking through short clips made from real photos: two people, one panned
// out of the picture and back in, the other zoomed; with detection on every
// frame and on every 3rd frame; and identities kept across a save and a load
// of the tracker memory.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "frame_test_util.h"

namespace {

using namespace frametest;

constexpr int kWidth = 360, kHeight = 200;

// Person 0 pans left out of the picture (cut by its edge on the way out) and
// comes back later, smaller; person 1 stays on the right, drifting and
// zoomed in and out.
std::vector<clips::Picture> MakeClip(int frames) {
    const auto& people = People();
    std::vector<clips::Picture> clip;
    for (int f = 0; f < frames; ++f) {
        std::vector<clips::Placement> placed;
        if (f < 4) placed.push_back({&people[0], 110.0 - 8 * f, 100.0, 1.0});
        else if (f == 4) placed.push_back({&people[0], 20.0, 100.0, 1.0});  // mostly cut off
        else if (f >= 7) placed.push_back({&people[0], 100.0 + 4 * (f - 7), 104.0, 0.95});
        placed.push_back({&people[1], 265.0 - 2 * f, 100.0 + (f % 3), 1.0 + 0.03 * (f % 4)});
        clip.push_back(clips::Compose(kWidth, kHeight, placed));
    }
    return clip;
}

// Which person a face is: the left one is person 0.
int PersonAt(const SeenFace& face) { return face.position.centerX < 180 ? 0 : 1; }

struct ClipResult {
    std::vector<std::map<int, SeenFace>> frames;  // per frame: person -> face
};

ClipResult RunClip(ZEVA_TrackerHandle h, const std::vector<clips::Picture>& clip) {
    ClipResult result;
    for (const clips::Picture& picture : clip) {
        clips::ImageGuard image{clips::ToImage(picture)};
        int64_t count = 0, ids[8];
        EXPECT_EQ(ZEVA_FeedFrame(h, 0, image.handle, &count, ids, sizeof ids), ZEVA_SUCCESS);
        std::map<int, SeenFace> byPerson;
        for (const SeenFace& face : CurrentFaces(h, 0)) {
            EXPECT_EQ(byPerson.count(PersonAt(face)), 0u) << "two faces on one person";
            byPerson[PersonAt(face)] = face;
        }
        result.frames.push_back(byPerson);
    }
    return result;
}

class TrackerClips : public TrackerTest, public ::testing::WithParamInterface<int> {};

TEST_P(TrackerClips, TracksAndIdentitiesHoldThroughTheClip) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    Set(h, "DetectFaceOnceEvery=" + std::to_string(GetParam()));
    const ClipResult r = RunClip(h, MakeClip(10));
    ASSERT_EQ(r.frames.size(), 10u);

    // Person 1 is one track throughout; person 0 one track until it leaves.
    std::set<int64_t> tracks1, tracks0;
    for (const auto& frame : r.frames) {
        ASSERT_EQ(frame.count(1), 1u);
        tracks1.insert(frame.at(1).trackID);
    }
    for (int f = 0; f < 4; ++f) {
        ASSERT_EQ(r.frames[size_t(f)].count(0), 1u) << f;
        tracks0.insert(r.frames[size_t(f)].at(0).trackID);
    }
    EXPECT_EQ(tracks1.size(), 1u);
    EXPECT_EQ(tracks0.size(), 1u);
    // Gone by the next detection frame (between detections a track that
    // left may still be predicted).
    EXPECT_EQ(r.frames[6].count(0), 0u);

    // Identities: one each, never the same; found again on re-entry.
    const int64_t id0 = r.frames[3].at(0).ID, id1 = r.frames[3].at(1).ID;
    EXPECT_GT(id0, 0);
    EXPECT_GT(id1, 0);
    EXPECT_NE(id0, id1);
    for (size_t f = 3; f < r.frames.size(); ++f) EXPECT_EQ(r.frames[f].at(1).ID, id1) << f;
    const auto& last = r.frames.back();
    ASSERT_EQ(last.count(0), 1u);
    EXPECT_EQ(last.at(0).ID, id0) << "re-entry not recognised";
    EXPECT_NE(last.at(0).trackID, *tracks0.begin()) << "re-entry is a new track";
    for (const auto& frame : r.frames)
        if (frame.count(0) && frame.at(0).ID != -1) {
            EXPECT_NE(frame.at(0).ID, frame.at(1).ID);
        }
}

INSTANTIATE_TEST_SUITE_P(DetectFaceOnceEvery, TrackerClips, ::testing::Values(0, 3));

TEST_F(TrackerTest, IdentitiesSurviveSavingAndLoadingTheMemory) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    const ClipResult first = RunClip(h, MakeClip(4));
    const int64_t id0 = first.frames[3].at(0).ID, id1 = first.frames[3].at(1).ID;
    ASSERT_GT(id0, 0);
    ASSERT_GT(id1, 0);

    int64_t size = 0;
    ASSERT_EQ(ZEVA_GetTrackerMemoryBufferSize(h, &size), ZEVA_SUCCESS);
    std::vector<uint8_t> image(static_cast<size_t>(size));
    ASSERT_EQ(ZEVA_SaveTrackerMemoryToBuffer(h, image.data(), size), ZEVA_SUCCESS);
    ZEVA_TrackerHandle loaded = 0;
    ASSERT_EQ(ZEVA_LoadTrackerMemoryFromBufferEx(&loaded, image.data(), size), ZEVA_SUCCESS);

    // A new clip: the two people have swapped sides and are known at once.
    const auto& people = People();
    std::vector<clips::Picture> swapped;
    for (int f = 0; f < 2; ++f)
        swapped.push_back(clips::Compose(kWidth, kHeight,
                                         {{&people[1], 90.0 + 3 * f, 100.0, 0.95}, {&people[0], 260.0, 96.0, 1.05}}));
    const ClipResult second = RunClip(loaded, swapped);
    for (const auto& frame : second.frames) {
        ASSERT_EQ(frame.size(), 2u);
        EXPECT_EQ(frame.at(0).ID, id1);  // left is now person 1
        EXPECT_EQ(frame.at(1).ID, id0);
    }
}

}  // namespace
