/*
 * Tests ZEVA_CopyTracker and ZEVA_CopyTrackerParameters. A full copy must leave the destination
 * with the source's saved image, locks, remap, counters, parameters and cameras, yet share no
 * frame objects and keep its own context; afterwards each tracker changes and is freed without
 * touching the other. A parameters-only copy replaces the destination's parameter set and nothing
 * else. image_of saves a tracker through the buffer API so two trackers compare byte for byte.
 * Further tests cover self-copies, freed handles, and opposite copies racing feeds and a free.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "frame/parameters.h"
#include "tracker/memory_image.h"
#include "tracker_test_util.h"

namespace {

using TrackerCopy = TrackerTest;

// Asks for the size first and saves into exactly that many bytes; EXPECT rather than ASSERT lets a
// failing save still return a vector for the caller to compare.
std::vector<unsigned char> image_of(ZEVA_TrackerHandle h) {
    int64_t size = 0;
    EXPECT_EQ(ZEVA_GetTrackerMemoryBufferSize(h, &size), ZEVA_SUCCESS);
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    EXPECT_EQ(ZEVA_SaveTrackerMemoryToBuffer(h, bytes.data(), size), ZEVA_SUCCESS);
    return bytes;
}

TEST_F(TrackerCopy, CopyIsDeepAndIndependent) {
    const ZEVA_TrackerHandle s = create(), d = create();
    TTracker& src = tracker_of(s);
    populate(src);
    ASSERT_EQ(stand_in_feed(s, 0), ZEVA_SUCCESS);
    ASSERT_EQ(stand_in_feed(s, 3), ZEVA_SUCCESS);
    ASSERT_EQ(stand_in_feed(s, 3), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetTrackerParameter(s, "UseLoadedSimilarityCache", "false"), ZEVA_SUCCESS);
    const int remap[] = {1, 0};
    ASSERT_EQ(ZEVA_SetTrackerSimilarityCacheRemap(s, remap, 2), ZEVA_SUCCESS);
    // Camera 9 exists only in the destination, so a full copy has to remove it rather than merge
    // cameras.
    ASSERT_EQ(stand_in_feed(d, 9), ZEVA_SUCCESS);  // a camera the source lacks

    ASSERT_EQ(ZEVA_CopyTracker(s, d), ZEVA_SUCCESS);
    TTracker& dst = tracker_of(d);
    EXPECT_EQ(image_of(d), image_of(s));
    EXPECT_EQ(dst.lockedIDs, src.lockedIDs);
    EXPECT_EQ(dst.similarityCacheRemap, src.similarityCacheRemap);
    EXPECT_EQ(dst.trackCounter, src.trackCounter);
    EXPECT_TRUE(dst.params.contains("UseLoadedSimilarityCache"));
    // Source cameras 0 and 3 arrive; destination camera 9 is gone.
    ASSERT_EQ(dst.cameras.size(), 2u);
    EXPECT_EQ(dst.cameras.count(9), 0u);
    const CameraData& copied = *dst.cameras.at(3);
    ASSERT_EQ(copied.frames.size(), 2u);
    EXPECT_EQ(copied.framesFed, 2);
    // currentFrame has to point into the copy's own frame list, or it would dangle once the source
    // is freed.
    EXPECT_EQ(copied.currentFrame, &copied.frames.back());
    // Different frame-entry pointers show the frames were copied deeply, not shared.
    EXPECT_NE(copied.frames.back().begin()->second.get(), src.cameras.at(3)->frames.back().begin()->second.get());
    EXPECT_NE(dst.contextID, src.contextID);

    // Feeding the destination leaves the source alone, and freeing the
    // source leaves the destination intact.
    const auto sourceImage = image_of(s);
    ASSERT_EQ(stand_in_feed(d, 3), ZEVA_SUCCESS);
    EXPECT_EQ(image_of(s), sourceImage);
    EXPECT_EQ(src.cameras.at(3)->frames.size(), 2u);
    ASSERT_EQ(ZEVA_FreeTracker(s), ZEVA_SUCCESS);
    // Two copied frames plus the one fed to the destination after the copy make 3, while the
    // source stays at 2.
    EXPECT_EQ(dst.cameras.at(3)->frames.size(), 3u);
    EXPECT_EQ(dst.memory.size(), 8u);
    EXPECT_EQ(dst.names.at(1), "Ann");
}

TEST_F(TrackerCopy, ParametersOnly) {
    const ZEVA_TrackerHandle s = create(), d = create();
    ASSERT_EQ(ZEVA_SetTrackerParameter(s, "Threshold", "0.5"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetTrackerParameter(s, "TrimOutOfScreenFaces", "false"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetTrackerParameter(d, "OnlyHere", "1"), ZEVA_SUCCESS);
    populate(tracker_of(d));
    const auto before = image_of(d);
    ASSERT_EQ(ZEVA_CopyTrackerParameters(s, d), ZEVA_SUCCESS);
    EXPECT_EQ(parameter(d, "Threshold"), "0.5");
    EXPECT_EQ(parameter(d, "TrimOutOfScreenFaces"), "false");
    // OnlyHere vanishing shows the parameter set is replaced, not merged.
    EXPECT_FALSE(tracker_of(d).params.contains("OnlyHere"));
    // The destination's own context keeps its settings.
    EXPECT_TRUE(GetParamsByID(tracker_of(d).contextID)->TrimOutOfScreenFaces);
    EXPECT_EQ(image_of(d), before);
}

TEST_F(TrackerCopy, SelfCopyAndFreedHandles) {
    const ZEVA_TrackerHandle s = create(), d = create();
    populate(tracker_of(s));
    const auto before = image_of(s);
    EXPECT_EQ(ZEVA_CopyTracker(s, s), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_CopyTrackerParameters(s, s), ZEVA_SUCCESS);
    EXPECT_EQ(image_of(s), before);
    ASSERT_EQ(ZEVA_FreeTracker(d), ZEVA_SUCCESS);
    // A freed handle as either source or destination is refused, as is 1000, which was never
    // created.
    EXPECT_EQ(ZEVA_CopyTracker(s, d), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_CopyTracker(d, s), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_CopyTrackerParameters(s, 1000), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(image_of(s), before);
}

// Opposite copies, feeds and a free at the same time: nothing deadlocks and
// every call either completes or finds the handle gone.
TEST_F(TrackerCopy, ConcurrentOppositeCopiesFeedsAndFree) {
    const ZEVA_TrackerHandle a = create(), b = create(), c = create();
    populate(tracker_of(a));
    std::atomic<int> unexpected{0};
    // A non-success status counts as unexpected unless the call may hit a freed handle and reports
    // ZEVA_E_BAD_ARGUMENT.
    auto check = [&](int status, bool mayBeGone) {
        if (status != ZEVA_SUCCESS && !(mayBeGone && status == ZEVA_E_BAD_ARGUMENT)) ++unexpected;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) check(ZEVA_CopyTracker(a, b), false);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) check(ZEVA_CopyTracker(b, a), false);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) check(ZEVA_CopyTrackerParameters(b, a), false);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
            check(stand_in_feed(a, i % 2), false);
            check(stand_in_feed(b, 1), false);
        }
    });
    threads.emplace_back([&] {
        // Only copies from c may find their handle gone, because the thread below frees c at an
        // unpredictable moment.
        for (int i = 0; i < 30; ++i) check(ZEVA_CopyTracker(c, a), true);
    });
    threads.emplace_back([&] { check(ZEVA_FreeTracker(c), false); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Both survivors are whole trackers that save and load.
    for (ZEVA_TrackerHandle h : {a, b}) {
        ZEVA_TrackerHandle loaded = 0;
        const auto bytes = image_of(h);
        EXPECT_EQ(ZEVA_LoadTrackerMemoryFromBufferEx(&loaded, bytes.data(), int64_t(bytes.size())), ZEVA_SUCCESS);
    }
}

}  // namespace
