// Frames into a tracker: arguments, the detection schedule, prediction
// between detections, small frames and the size of the caller's buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "frame_test_util.h"
#include "tracker/frame_driver.h"

namespace {

using namespace frametest;

class FrameFeed : public TrackerTest {};

TEST_F(FrameFeed, ArgumentsAreCheckedAfterTheTracker) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    clips::ImageGuard image{PeopleFrame(1)};
    int64_t count = -1, ids[4];
    TFaceInfo faces[1];
    // An unknown tracker first, whatever the other arguments.
    EXPECT_EQ(ZEVA_FeedFrame(h + 9, 0, image.handle, nullptr, nullptr, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetFaceList(h + 9, 0, image.handle, &count, faces, sizeof faces), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FeedFrame(h, 0, image.handle, &count, ids, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FeedFrame(h, 0, image.handle, nullptr, ids, 32), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FeedFrameSequenceID(h, 0, image.handle, &count, nullptr, 32), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &count, nullptr, sizeof faces), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &count, faces, 0), ZEVA_E_BAD_ARGUMENT);
    // An unknown image: nothing written, nothing fed.
    EXPECT_EQ(ZEVA_FeedFrame(h, 0, image.handle + 100, &count, ids, 32), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(count, -1);
    // A negative record size gives an empty list.
    EXPECT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &count, faces, -5), ZEVA_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(CurrentFaces(h, 0).empty());
}

TEST_F(FrameFeed, SmallAndEmptyFrames) {
    const ZEVA_TrackerHandle h = create();
    int64_t count = -1, ids[4];
    const clips::Picture tiny = clips::Compose(10, 10, {});
    clips::ImageGuard small{clips::ToImage(tiny)};
    EXPECT_EQ(ZEVA_FeedFrame(h, 0, small.handle, &count, ids, sizeof ids), ZEVA_SUCCESS);
    EXPECT_EQ(count, 0);
    ZEVA_ImageHandle empty = 0;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&empty), ZEVA_SUCCESS);
    clips::ImageGuard emptyGuard{empty};
    count = -1;
    EXPECT_EQ(ZEVA_FeedFrame(h, 0, empty, &count, ids, sizeof ids), ZEVA_E_SMALL_IMAGE);
    EXPECT_EQ(count, -1);
}

TEST_F(FrameFeed, ScheduledLocationNeedsAnExistingCamera) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    clips::ImageGuard image{PeopleFrame(1)};
    int64_t count = 0, ids[4];
    EXPECT_EQ(ZEVA_FeedFrame(h, 7, image.handle, &count, ids, sizeof ids), ZEVA_SUCCESS);
    EXPECT_EQ(CurrentFaces(h, 7).size(), 1u);  // camera 7 was created by the feed

    const ZEVA_TrackerHandle g = create();
    Set(g, "DetectFaceOnceEvery=5");
    EXPECT_EQ(ZEVA_FeedFrame(g, 7, image.handle, &count, ids, sizeof ids), ZEVA_E_NO_SUCH_CAMERA);
    EXPECT_EQ(ZEVA_FeedFrame(g, 0, image.handle, &count, ids, sizeof ids), ZEVA_SUCCESS);
    EXPECT_EQ(CurrentFaces(g, 0).size(), 1u);
}

// With recognition off every fed face reports its track, so the reported
// IDs count the fed faces: one record for each identifier the buffer can
// take, the first faces in location order.
TEST_F(FrameFeed, IdentifierBufferLimitsTheFedFaces) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    clips::ImageGuard image{PeopleFrame(3)};
    std::vector<TFaceInfo> located(3);
    int64_t located_count = 0;
    ASSERT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &located_count, located.data(), 3 * sizeof(TFaceInfo)),
              ZEVA_SUCCESS);
    ASSERT_EQ(located_count, 3);
    const struct {
        int64_t bytes, fed;
    } table[] = {{8, 1}, {7, 0}, {15, 1}, {16, 2}, {800, 3}};
    for (const auto& row : table) {
        ZEVA_ClearTracker(h);
        Set(h, "RecognizeFaces=false");
        std::vector<int64_t> ids(size_t(row.bytes / 8 + 1), -7);
        int64_t count = -1;
        ASSERT_EQ(ZEVA_FeedFrameSequenceID(h, 0, image.handle, &count, ids.data(), row.bytes), ZEVA_SUCCESS);
        EXPECT_EQ(count, row.fed) << row.bytes;
        EXPECT_EQ(ids[size_t(row.fed)], -7) << "written beyond the reported IDs";
        const auto fed = CurrentFaces(h, 0);
        ASSERT_EQ(int64_t(fed.size()), row.fed) << "faces fed with " << row.bytes << " bytes of identifiers";
        for (const SeenFace& face : fed) {
            bool first = false;
            for (int64_t i = 0; i < row.fed; ++i)
                first = first || face.position.centerX == located[size_t(i)].facePosition.centerX;
            EXPECT_TRUE(first) << "a face beyond the first " << row.fed << " was fed";
        }
    }
}

// A reset caught between emptying the parameters and applying the defaults
// again (it holds the feed lock as writer all the while): a frame located
// and analysed meanwhile must see the whole set, before or after, never the
// empty one (no template, no points: every switch read as off).
TEST_F(FrameFeed, AFrameIsAnalysedWithOneWholeParameterSet) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    clips::ImageGuard image{PeopleFrame(1)};
    TTracker& t = tracker_of(h);
    std::vector<TFaceInfo> faces(2);
    int64_t count = -1;
    std::atomic<int> status{1};
    std::mutex m;
    std::condition_variable analysed;
    std::thread frame;
    {
        auto_rwlocker feed(t.mtxFeed, auto_rwlocker::writer);
        t.params.clear();
        frame = std::thread([&] {
            status = ZEVA_GetFaceList(h, 0, image.handle, &count, faces.data(), 2 * sizeof(TFaceInfo));
            std::lock_guard<std::mutex> g(m);
            analysed.notify_all();
        });
        // A frame that does not wait for the set is analysed within this
        // time; one that waits is analysed after the defaults are back.
        std::unique_lock<std::mutex> g(m);
        analysed.wait_for(g, std::chrono::seconds(2), [&] { return status != 1; });
        g.unlock();
        int position = -1;
        EXPECT_EQ(t.setTrackerMultipleParameters(DefaultTrackerParameterText(2), &position), ZEVA_SUCCESS);
    }
    frame.join();
    ASSERT_EQ(status, ZEVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(faces[0].featureCount, 70);
    EXPECT_EQ(faces[0].templateValid, 1);
    EXPECT_EQ(faces[0].hasFaceImage, 1);
}

// The same with real resets: frames analysed while another thread resets
// the tracker over and over each come out whole.
TEST_F(FrameFeed, FramesAnalysedDuringResetsComeOutWhole) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    clips::ImageGuard image{PeopleFrame(1)};
    std::atomic<bool> done{false};
    std::thread resets([&] {
        while (!done) EXPECT_EQ(ZEVA_ClearTracker(h), ZEVA_SUCCESS);
    });
    for (int n = 0; n < 12; ++n) {
        TFaceInfo faces[2];
        int64_t count = -1, ids[4];
        EXPECT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &count, faces, sizeof faces), ZEVA_SUCCESS) << n;
        EXPECT_EQ(count, 1) << n;
        if (count != 1) break;
        EXPECT_EQ(faces[0].featureCount, 70) << n;
        EXPECT_EQ(faces[0].templateValid, 1) << n;
        EXPECT_EQ(ZEVA_FeedFrame(h, 0, image.handle, &count, ids, sizeof ids), ZEVA_SUCCESS) << n;
    }
    done = true;
    resets.join();
}

TEST_F(FrameFeed, FaceListHonoursTheRecordBuffer) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    clips::ImageGuard image{PeopleFrame(2)};
    std::vector<TFaceInfo> faces(3);
    int64_t count = -1;
    ASSERT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &count, faces.data(), 3 * sizeof(TFaceInfo)), ZEVA_SUCCESS);
    ASSERT_EQ(count, 2);
    const TFaceInfo first = faces[0];
    ASSERT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &count, faces.data(), sizeof(TFaceInfo) + 100), ZEVA_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::memcmp(&faces[0], &first, sizeof first), 0);
    // Nothing was fed.
    EXPECT_TRUE(CurrentFaces(h, 0).empty());
}

// With detection every 3rd frame, a face that appears between detections is
// found on the next detection frame; the faces of the current frame are
// predicted until then.
TEST_F(FrameFeed, DetectionRunsOnEveryNthFrameOfTheCamera) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    Set(h, "DetectFaceOnceEvery=3");
    clips::ImageGuard one{PeopleFrame(1)}, two{PeopleFrame(2)};
    int64_t count = 0, ids[8];
    std::vector<size_t> seen;
    for (int frame = 0; frame < 7; ++frame) {
        ASSERT_EQ(ZEVA_FeedFrameSequenceID(h, 0, frame == 0 ? one.handle : two.handle, &count, ids, sizeof ids),
                  ZEVA_SUCCESS);
        seen.push_back(CurrentFaces(h, 0).size());
    }
    EXPECT_EQ(seen, (std::vector<size_t>{1, 1, 1, 2, 2, 2, 2}));
    // The predicted face kept its track.
    const auto faces = CurrentFaces(h, 0);
    EXPECT_EQ(faces[0].trackID, 1);
}

TEST_F(FrameFeed, NarrowOrPointlessCurrentFacesDecideLocation) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    Set(h, "DetectFaceOnceEvery=3");
    clips::ImageGuard image{PeopleFrame(2)};
    std::vector<TFaceInfo> faces(4);
    int64_t count = 0;
    const auto located = [&] {
        EXPECT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &count, faces.data(), 4 * sizeof(TFaceInfo)), ZEVA_SUCCESS);
        return count;
    };
    // framesFed 1, one stored face: predicted, so only that one.
    StoreFrame(h, 0, {StoredFace(1, {80, 90, 70, 0, 0.0})}, 1);
    EXPECT_EQ(located(), 1);
    // A stored face 9 pixels wide forces a detection: both faces.
    StoreFrame(h, 0, {StoredFace(1, {80, 90, 70, 0, 0.0}), StoredFace(2, {300, 20, 9, 0, 0.0})}, 1);
    EXPECT_EQ(located(), 2);
    // The first stored face has no points: nothing is predicted at all.
    StoreFrame(h, 0, {StoredFace(1, {80, 90, 70, 0, 0.0}, 0), StoredFace(2, {240, 90, 70, 0, 0.0})}, 1);
    EXPECT_EQ(located(), 0);
    // The empty frame that this leaves makes the next frame a detection frame.
    StoreFrame(h, 0, {}, 2);
    EXPECT_EQ(located(), 2);
}

// A predicted face moves on by half its last step, and the analysis then
// refits its position from its feature points.
TEST_F(FrameFeed, PredictedFacesAreRefittedToTheirPoints) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    Set(h, "DetectFaceOnceEvery=3");
    clips::ImageGuard image{PeopleFrame(1)};
    std::vector<TFaceInfo> faces(2);
    int64_t count = 0;
    ASSERT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &count, faces.data(), 2 * sizeof(TFaceInfo)), ZEVA_SUCCESS);
    ASSERT_EQ(count, 1);
    const TFacePosition truth = faces[0].facePosition;
    // The stored track drifted off by 8 pixels in x over its last two frames.
    TFacePosition before = truth, now = truth;
    before.centerX -= 4;
    now.centerX += 4;
    StoreFrame(h, 0, {StoredFace(5, before)}, 1);
    StoreFrame(h, 0, {StoredFace(5, now)}, 2);
    ASSERT_EQ(ZEVA_GetFaceList(h, 0, image.handle, &count, faces.data(), 2 * sizeof(TFaceInfo)), ZEVA_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_NEAR(faces[0].facePosition.centerX, truth.centerX, 4);
    EXPECT_NEAR(faces[0].facePosition.centerY, truth.centerY, 4);
    EXPECT_NEAR(faces[0].facePosition.width, truth.width, 6);
}

// Frames of two cameras fed from two threads at once (detection of one
// overlapping analysis and feed of the other) give each camera its own
// tracks, as fed one after the other.
TEST_F(FrameFeed, CamerasFedFromTwoThreads) {
    ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles());
    const ZEVA_TrackerHandle h = create();
    Set(h, "RecognizeFaces=false");
    clips::ImageGuard one{PeopleFrame(1)}, two{PeopleFrame(2)};
    const auto feed = [&](int64_t camera, ZEVA_ImageHandle image) {
        for (int f = 0; f < 3; ++f) {
            int64_t count = 0, ids[8];
            EXPECT_EQ(ZEVA_FeedFrameSequenceID(h, camera, image, &count, ids, sizeof ids), ZEVA_SUCCESS);
        }
    };
    std::thread a(feed, 1, one.handle), b(feed, 2, two.handle);
    a.join();
    b.join();
    const auto first = CurrentFaces(h, 1), second = CurrentFaces(h, 2);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(first[0].trackID, second[0].trackID);
    EXPECT_NE(second[0].trackID, second[1].trackID);
    TTracker& t = tracker_of(h);
    EXPECT_EQ(t.cameras.at(1)->framesFed, 3);
    EXPECT_EQ(t.cameras.at(2)->framesFed, 3);
    EXPECT_EQ(t.trackCounter, 3);  // three tracks, none restarted
}

}  // namespace
