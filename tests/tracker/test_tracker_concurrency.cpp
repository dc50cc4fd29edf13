// Several cameras fed from several threads while others name, lock, purge,
// match, query and save the same tracker. Built with -fsanitize=thread it
// shows the lock order holds without races.
#include <atomic>
#include <thread>

#include "identity_harness.h"
#include "tracker_test_util.h"

namespace {

TEST_F(TrackerTest, FeedsAndIdentityCallsRunTogether) {
    const ZEVA_TrackerHandle h = create();
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "ContinuousVideoFeed", "false"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "MemoryLimit", "40"), ZEVA_SUCCESS);  // evictions too
    std::atomic<bool> failed{false};
    // feedsLeft counts the camera threads still feeding; the other three threads loop while it is
    // above zero or until they reach their minimum count, so their calls overlap the feeds and
    // still run when feeding ends early.
    std::atomic<int> feedsLeft{3};
    std::vector<std::thread> threads;
    for (int camera = 0; camera < 3; ++camera)
        threads.emplace_back([&, camera] {
            for (int frame = 0; frame < 30; ++frame) {
                // Camera c shows templates c*2 and c*2+1, giving six distinct people over three
                // cameras, and the second argument alternates between 1.0f and 0.97f from frame to
                // frame.
                TFaceInfo a = face_at(0, person_template(camera * 2, frame % 2 ? 1.0f : 0.97f));
                TFaceInfo b = face_at(1, person_template(camera * 2 + 1));
                a.genderValid = a.expressionValid = 1;
                a.female = 0.25f;
                // The smile value steps 0.0, 0.1 … 0.9 over each ten frames, so the expression the
                // query thread reads keeps changing.
                a.smile = 0.1f * float(frame % 10);
                const auto r = feed(h, camera, {a, b});
                if (r.status != ZEVA_SUCCESS) failed = true;
            }
            --feedsLeft;
        });
    threads.emplace_back([&] {
        for (int i = 0; feedsLeft > 0 || i < 60; ++i) {
            // IDs cycle through 1..6 for names, 1..5 for locks and 1..4 for unlocks, so the same
            // ID is named, locked and unlocked in shifting combinations.
            ZEVA_SetName(h, 1 + i % 6, i % 2 ? "Ann" : "Bob");
            ZEVA_LockID(h, 1 + i % 5);
            ZEVA_UnlockID(h, 1 + i % 4);
            // Every twentieth iteration purges an ID, at i = 19, 39 and 59 for IDs 2, 4 and 6.
            if (i % 20 == 19) ZEVA_PurgeID(h, 1 + i % 6);
            char names[256];
            ZEVA_GetAllNames(h, 1 + i % 6, names, sizeof names);
            int64_t similar[8];
            ZEVA_GetSimilarIDList(h, 1 + i % 6, similar, sizeof similar);
        }
    });
    threads.emplace_back([&] {
        const ZEVA_FaceTemplate2 probe = person_template(3);
        for (int i = 0; feedsLeft > 0 || i < 60; ++i) {
            TIDSimilarity out[8];
            int64_t count = 0;
            // Only the match's status counts as failure; the eye and attribute reads run for their
            // locking and their results are ignored.
            if (ZEVA_TrackerMatchFaces(h, &probe, out, &count, sizeof out, 0.5f) != ZEVA_SUCCESS) failed = true;
            TPoint eyes[2];
            ZEVA_GetTrackerEyes(h, i % 3, 1, eyes);
            char text[256];
            ZEVA_GetTrackerFacialAttribute(h, i % 3, 1 + i % 6, "Gender;Expression;Confidence;FaceNum", text,
                                           sizeof text);
            ZEVA_GetTrackerFacialAttributeBySequenceID(h, i % 3, 1 + i % 6, "Expression", text, sizeof text);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; feedsLeft > 0 || i < 20; ++i) {
            int64_t size = 0;
            if (ZEVA_GetTrackerMemoryBufferSize(h, &size) != ZEVA_SUCCESS) failed = true;
            // The memory may change between the two calls: a short buffer
            // is then the answer, never a torn image.
            std::vector<unsigned char> image(size_t(size) + 4096);
            const int status = ZEVA_SaveTrackerMemoryToBuffer(h, image.data(), int64_t(image.size()));
            if (status != ZEVA_SUCCESS && status != ZEVA_E_SHORT_BUFFER) failed = true;
            if (status == ZEVA_SUCCESS) {
                ZEVA_TrackerHandle loaded = 0;
                if (ZEVA_LoadTrackerMemoryFromBufferEx(&loaded, image.data(), int64_t(image.size())) != ZEVA_SUCCESS)
                    failed = true;
                else ZEVA_FreeTracker(loaded);
            }
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed);
    int64_t records = 0;
    EXPECT_EQ(ZEVA_GetTrackerTemplateCount(h, &records), ZEVA_SUCCESS);
    EXPECT_GT(records, 0);
    // The count must stay within the MemoryLimit of 40 set above.
    EXPECT_LE(records, 40);
}

}  // namespace
