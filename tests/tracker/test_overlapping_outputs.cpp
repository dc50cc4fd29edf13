// Tracker functions with several outputs write them one after the other: a
// count after the identifiers or records it counts, a face ID after the
// identity ID, the corners of a face frame in turn. Outputs that overlap
// would spoil one another while the call reports success, so such calls are
// refused and write nothing. Each case places its outputs in one marked
// block.
#include <algorithm>
#include <functional>

#include "identity_harness.h"
#include "tracker_test_util.h"

namespace {

class TrackerOutputs : public TrackerTest {};

TEST_F(TrackerOutputs, OverlappingOutputsAreRefused) {
    const ZEVA_TrackerHandle h = create();
    const ZEVA_FaceTemplate2 probe = person_template(0);
    int64_t known = 0;
    ASSERT_EQ(ZEVA_TrackerCreateID(h, &probe, &known, nullptr), ZEVA_SUCCESS);
    const std::vector<TFaceInfo> faces{face_at(0, probe), face_at(1, person_template(1))};
    ZEVA_ImageHandle photo = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&photo, ZEVA_SOURCE_DIR "/examples/astronaut.png"), ZEVA_SUCCESS);
    ZEVA_Features points{};
    points[0] = {100, 100}, points[1] = {140, 100};
    const TFacePosition position{200, 150, 100, 0, 0.0};

    std::vector<int64_t> block(2 * sizeof(TFaceInfo) / sizeof(int64_t));
    auto ints = [&](size_t i) { return reinterpret_cast<int*>(block.data()) + i; };
    const struct {
        const char* what;
        std::function<int(int64_t*)> call;
    } cases[] = {
        {"FeedFaceList: count over the first ID",
         [&](int64_t* b) { return ZEVA_FeedFaceList(h, 0, 2, faces.data(), b, b, 32); }},
        {"FeedFrame: count over the first ID", [&](int64_t* b) { return ZEVA_FeedFrame(h, 1, photo, b, b, 32); }},
        {"FeedFrameSequenceID: count over the second ID",
         [&](int64_t* b) { return ZEVA_FeedFrameSequenceID(h, 1, photo, b + 1, b, 32); }},
        {"GetFaceList: count inside the first record",
         [&](int64_t* b) {
             return ZEVA_GetFaceList(h, 1, photo, b + 2, reinterpret_cast<TFaceInfo*>(b), 2 * sizeof(TFaceInfo));
         }},
        {"TrackerMatchFaces: count over the first result",
         [&](int64_t* b) {
             return ZEVA_TrackerMatchFaces(h, &probe, reinterpret_cast<TIDSimilarity*>(b), b, 64, -1.0f);
         }},
        {"TrackerCreateID: ID and face ID in one place",
         [&](int64_t* b) { return ZEVA_TrackerCreateID(h, &probe, b, b); }},
        {"GetFaceFrame: two corners in one place",
         [&](int64_t*) { return ZEVA_GetFaceFrame(&points, ints(0), ints(1), ints(0), ints(3)); }},
        {"GetFaceFrameByFacePosition: two corners in one place",
         [&](int64_t*) { return ZEVA_GetFaceFrameByFacePosition(&position, ints(0), ints(1), ints(2), ints(1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(block.begin(), block.end(), int64_t(0x5a5a5a5a5a5a5a5a));
        EXPECT_EQ(c.call(block.data()), ZEVA_E_BAD_ARGUMENT);
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](int64_t v) { return v == 0x5a5a5a5a5a5a5a5a; }));
    }
    // Nothing was fed or learnt.
    int64_t records = -1;
    ASSERT_EQ(ZEVA_GetTrackerTemplateCount(h, &records), ZEVA_SUCCESS);
    EXPECT_EQ(records, 1);
    TTracker& t = tracker_of(h);
    auto_rwlocker cams(t.mtxCameras, auto_rwlocker::reader);
    EXPECT_EQ(t.cameras.count(1), 0u);
    EXPECT_EQ(t.cameras.at(0)->framesFed, 0);
    ZEVA_FreeImage(photo);
}

}  // namespace
