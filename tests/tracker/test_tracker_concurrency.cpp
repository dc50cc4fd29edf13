// Several cameras fed from several threads while others name, lock, purge,
// match and save the same tracker.
#include <atomic>
#include <thread>

#include "identity_harness.h"
#include "tracker_test_util.h"

namespace {

TEST_F(TrackerTest, FeedsAndIdentityCallsRunTogether) {
    const ZEVA_TrackerHandle h = create();
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "ContinuousVideoFeed", "false"), ZEVA_SUCCESS);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int camera = 0; camera < 3; ++camera)
        threads.emplace_back([&, camera] {
            for (int frame = 0; frame < 30; ++frame) {
                const auto r = feed(h, camera, {face_at(0, person_template(camera * 2)),
                                                face_at(1, person_template(camera * 2 + 1))});
                if (r.status != ZEVA_SUCCESS) failed = true;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i) {
            ZEVA_SetName(h, 1 + i % 6, i % 2 ? "Ann" : "Bob");
            ZEVA_LockID(h, 1 + i % 5);
            ZEVA_UnlockID(h, 1 + i % 4);
            if (i % 20 == 19) ZEVA_PurgeID(h, 1 + i % 6);
            char names[256];
            ZEVA_GetAllNames(h, 1 + i % 6, names, sizeof names);
        }
    });
    threads.emplace_back([&] {
        const ZEVA_FaceTemplate2 probe = person_template(3);
        for (int i = 0; i < 60; ++i) {
            TIDSimilarity out[8];
            int64_t count = 0;
            if (ZEVA_TrackerMatchFaces(h, &probe, out, &count, sizeof out, 0.5f) != ZEVA_SUCCESS) failed = true;
            int64_t size = 0;
            ZEVA_GetTrackerMemoryBufferSize(h, &size);
            TPoint eyes[2];
            ZEVA_GetTrackerEyes(h, i % 3, 1, eyes);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed);
    int64_t records = 0;
    EXPECT_EQ(ZEVA_GetTrackerTemplateCount(h, &records), ZEVA_SUCCESS);
    EXPECT_GT(records, 0);
}

}  // namespace
