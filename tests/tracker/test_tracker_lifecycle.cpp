/*
 * Tests tracker handle lifetime. Handles are slot indexes reused lowest first; each tracker owns a
 * parameter context freed with it; ClearTracker empties data, counters and parameters but keeps
 * that context; ZEVA_InitFeeder and a Finalize/Initialize cycle empty TrackerList. The threaded
 * tests free or clear a tracker while other threads feed or set parameters, then check that each
 * call either completes or reports ZEVA_E_BAD_ARGUMENT, and that counters match contents
 * afterwards.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "frame/parameters.h"
#include "tracker_test_util.h"

namespace {

using TrackerLifecycle = TrackerTest;

TEST_F(TrackerLifecycle, HandlesAreReusedLowestFirst) {
    const ZEVA_TrackerHandle a = create(), b = create(), c = create();
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 2u);
    ASSERT_EQ(ZEVA_FreeTracker(1), ZEVA_SUCCESS);
    // Freed slot 1 is taken before a new slot 3 is opened.
    EXPECT_EQ(create(), 1u);
    EXPECT_EQ(create(), 3u);
}

TEST_F(TrackerLifecycle, DoubleFreeAndFreedHandles) {
    const ZEVA_TrackerHandle h = create();
    ASSERT_EQ(ZEVA_FreeTracker(h), ZEVA_SUCCESS);
    // A second free, later calls on the freed handle and the never-created 12345 all report
    // ZEVA_E_BAD_ARGUMENT, as does a null output pointer.
    EXPECT_EQ(ZEVA_FreeTracker(h), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_ClearTracker(h), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "Threshold", "0.9"), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FreeTracker(12345), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_CreateTracker(nullptr), ZEVA_E_BAD_ARGUMENT);
}

TEST_F(TrackerLifecycle, EachTrackerOwnsAContextFreedWithIt) {
    const ZEVA_TrackerHandle h = create();
    const int context = tracker_of(h).contextID;
    // Context IDs start at 1, so a valid context is never 0.
    EXPECT_GE(context, 1);
    EXPECT_NE(GetParamsByID(context), nullptr);
    ASSERT_EQ(ZEVA_FreeTracker(h), ZEVA_SUCCESS);
    EXPECT_EQ(GetParamsByID(context), nullptr);
}

TEST_F(TrackerLifecycle, ClearReturnsToTheJustCreatedState) {
    const ZEVA_TrackerHandle h = create();
    TTracker& t = tracker_of(h);
    const int context = t.contextID;
    populate(t);
    ASSERT_EQ(stand_in_feed(h, 4), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "Threshold", "0.5"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "UseLoadedSimilarityCache", "false"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "TrimOutOfScreenFaces", "false"), ZEVA_SUCCESS);

    ASSERT_EQ(ZEVA_ClearTracker(h), ZEVA_SUCCESS);
    EXPECT_TRUE(t.memory.empty());
    EXPECT_TRUE(t.names.empty());
    EXPECT_TRUE(t.lockedIDs.empty());
    EXPECT_TRUE(t.idReassignment.empty());
    EXPECT_TRUE(t.pendingMerges.empty());
    EXPECT_TRUE(t.attributeInfo.empty());
    // Camera 4 was fed, yet only camera 0 is left, reset to point at the shared CameraData::dummy
    // frame.
    ASSERT_EQ(t.cameras.size(), 1u);
    EXPECT_EQ(t.cameras.begin()->first, 0);
    EXPECT_EQ(t.cameras.begin()->second->currentFrame, &CameraData::dummy);
    // The sum is zero only when every counter is zero, provided none is negative.
    EXPECT_EQ(t.idCounter + t.frameCounter + t.faceCounter + t.trackCounter, 0);
    EXPECT_EQ(t.contextID, context);
    EXPECT_EQ(parameter(h, "Threshold"), "0.992");
    // A name set after creation is removed entirely; Threshold and TrimOutOfScreenFaces return to
    // their default texts, and the context flag follows.
    EXPECT_FALSE(t.params.contains("UseLoadedSimilarityCache"));
    EXPECT_EQ(parameter(h, "TrimOutOfScreenFaces"), "true");
    EXPECT_TRUE(GetParamsByID(context)->TrimOutOfScreenFaces);
}

TEST_F(TrackerLifecycle, InitFeederFreesEveryTrackerAndItsContext) {
    const ZEVA_TrackerHandle a = create();
    create();
    const int context = tracker_of(a).contextID;
    ASSERT_EQ(ZEVA_InitFeeder(), ZEVA_SUCCESS);
    EXPECT_TRUE(TrackerList.empty());
    EXPECT_EQ(GetParamsByID(context), nullptr);
    EXPECT_EQ(ZEVA_ClearTracker(a), ZEVA_E_BAD_ARGUMENT);
    // With the list emptied, numbering restarts at handle 0.
    EXPECT_EQ(create(), 0u);
}

// Trackers left at shutdown are unreachable after the next start-up, which
// destroys them (their contexts went with the shutdown).
TEST_F(TrackerLifecycle, InitialiseDropsTrackersLeftFromBefore) {
    create();
    create();
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    EXPECT_TRUE(TrackerList.empty());
    EXPECT_EQ(ZEVA_ClearTracker(0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(create(), 0u);
    // Context numbering also restarts, so the first new tracker gets context 1.
    EXPECT_EQ(tracker_of(0).contextID, 1);
}

TEST_F(TrackerLifecycle, FreshFaceRecordIsZeroButForTheUnknownIdentity) {
    const FaceStruct face = MakeEmptyFaceStruct();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&face.info);
    // Every byte of the face info must be zero; only ID differs, set to -1.
    for (size_t i = 0; i < sizeof(TFaceInfo); ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(face.ID, -1);
    EXPECT_EQ(parameter(create(), "TFaceInfoSize"), "11776");
}

// A free waits for calls in flight and then wins; calls that come later
// find the slot empty.
TEST_F(TrackerLifecycle, FreeDuringCalls) {
    for (int round = 0; round < 4; ++round) {
        const ZEVA_TrackerHandle h = create();
        std::atomic<bool> stop{false};
        std::atomic<int> badStatus{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 3; ++i)
            callers.emplace_back([&, i] {
                while (!stop.load()) {
                    // Thread 0 feeds camera 0 while threads 1 and 2 set Learning, so feeds and
                    // parameter writes both contend with the free.
                    const int s = i == 0 ? stand_in_feed(h, i) : ZEVA_SetTrackerParameter(h, "Learning", "true");
                    // ZEVA_E_BAD_ARGUMENT means the free has happened, and the caller stops.
                    if (s == ZEVA_E_BAD_ARGUMENT) break;
                    if (s != ZEVA_SUCCESS) badStatus = s;
                    // The API lock lets a writer in only between readers.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        // Let the callers get going so the free lands while calls are in flight.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(ZEVA_FreeTracker(h), ZEVA_SUCCESS);
        for (auto& c : callers) c.join();
        // stop is set only after the joins, so each caller has to leave by seeing
        // ZEVA_E_BAD_ARGUMENT; a caller that never saw the freed handle would hang the test.
        stop = true;
        EXPECT_EQ(badStatus.load(), 0);
    }
}

TEST_F(TrackerLifecycle, ClearDuringFeeds) {
    const ZEVA_TrackerHandle h = create();
    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    for (int camera = 0; camera < 3; ++camera)
        feeders.emplace_back([&, camera] {
            while (!stop.load()) {
                // Clearing must never make a concurrent feed fail.
                ASSERT_EQ(stand_in_feed(h, camera), ZEVA_SUCCESS);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(ZEVA_ClearTracker(h), ZEVA_SUCCESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& f : feeders) f.join();
    // Every stored face came from a feed after the last reset: counters and
    // contents agree.
    TTracker& t = tracker_of(h);
    int64_t stored = 0;
    for (auto& camera : t.cameras) stored += int64_t(camera.second->frames.size());
    // Frames kept over all cameras must equal frameCounter, and memory records must equal
    // faceCounter, showing no feed straddled a reset.
    EXPECT_EQ(stored, t.frameCounter);
    EXPECT_EQ(int64_t(t.memory.size()), t.faceCounter);
    // Threshold is back at its default, 0.992, after the repeated clears.
    EXPECT_EQ(parameter(h, "Threshold"), "0.992");
}

}  // namespace
