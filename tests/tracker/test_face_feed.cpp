// Association, smoothing, frame history and the current-frame queries of
// host-fed face lists.
#include "identity_harness.h"
#include "tracker/face_geometry.h"
#include "tracker_test_util.h"

namespace {

// Every test starts from one tracker with ContinuousVideoFeed set to false. The helpers read the
// tracker's internals under its reader lock, and both call cameras.at, which throws for a camera
// never fed.
class FeedTest : public TrackerTest {
protected:
    ZEVA_TrackerHandle h = 0;
    void SetUp() override {
        TrackerTest::SetUp();
        h = create();
        ASSERT_EQ(ZEVA_SetTrackerParameter(h, "ContinuousVideoFeed", "false"), ZEVA_SUCCESS);
    }
    // The keys of the camera's current frame map are the sequence IDs of the faces last fed.
    std::vector<int64_t> sequence_ids(int64_t camera) {
        TTracker& t = tracker_of(h);
        auto_rwlocker cams(t.mtxCameras, auto_rwlocker::reader);
        std::vector<int64_t> ids;
        for (const auto& e : *t.cameras.at(camera)->currentFrame) ids.push_back(e.first);
        return ids;
    }
    // Counts the frames kept in the camera's history.
    size_t stored_frames(int64_t camera) {
        TTracker& t = tracker_of(h);
        auto_rwlocker cams(t.mtxCameras, auto_rwlocker::reader);
        return t.cameras.at(camera)->frames.size();
    }
};

// A face with 70 points: eyes 40 apart around (cx, 200), the rest spread
// around them.
TFaceInfo pointed_face(int person, int cx) {
    // face_at(0) centres the face at (200,200) with width 100. The 70 points span x from cx-35 to
    // cx+34 and y from 200 to 230 in steps of 5. Points 0 and 1 are then replaced by eyes at cx-20
    // and cx+20.
    TFaceInfo f = face_at(0, person_template(person));
    f.featureCount = 70;
    for (int i = 0; i < 70; ++i) f.features[i] = TPoint{cx - 35 + i, 200 + (i % 7) * 5};
    f.features[0] = TPoint{cx - 20, 200};
    f.features[1] = TPoint{cx + 20, 200};
    return f;
}

// The expected frames are fixed numbers. Level eyes 40 apart give a 115-wide frame. A position of
// width 100 gives 110 (145..255), and width 33 gives 36.
TEST(FaceGeometry, FramesFromEyesAndPositions) {
    struct Eyes {
        TPoint a, b;
        int frame[4];
    } eyes[] = {{{100, 100}, {140, 100}, {62, 60, 177, 175}}, {{100, 100}, {130, 110}, {70, 74, 159, 163}}};
    for (const Eyes& e : eyes) {
        TPoint points[2] = {e.a, e.b};
        int f[4];
        ASSERT_EQ(GetFaceFrame(points, f[0], f[1], f[2], f[3]), ZEVA_SUCCESS);
        EXPECT_EQ(std::vector<int>(f, f + 4), std::vector<int>(e.frame, e.frame + 4));
    }
    struct Position {
        int width;
        int frame[4];
    } positions[] = {{100, {145, 110, 255, 220}}, {33, {182, 137, 218, 173}}};
    for (const Position& p : positions) {
        TFacePosition pos{200, 150, p.width, 0, 0.0};
        int f[4];
        ASSERT_EQ(GetFaceFrameByFacePosition(&pos, f[0], f[1], f[2], f[3]), ZEVA_SUCCESS);
        EXPECT_EQ(std::vector<int>(f, f + 4), std::vector<int>(p.frame, p.frame + 4));
    }
    // Host points at the ends of the int32 range give a frame, not overflow.
    TPoint far[2] = {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}};
    int f[4];
    EXPECT_EQ(GetFaceFrame(far, f[0], f[1], f[2], f[3]), ZEVA_SUCCESS);
    EXPECT_LE(f[0], f[2]);
}

// Faces of width 100 have 110-wide frames by GetFaceFrameByFacePosition, and half of that is the
// threshold. IDs 1 and 2 come from the first frame. The face that jumps gets 3, because IDs are
// not reused.
TEST_F(FeedTest, TracksFollowNearFacesAndStartOnJumps) {
    EXPECT_EQ(feed(h, 0, {face_at(0, person_template(0)), face_at(1, person_template(1))}).status, ZEVA_SUCCESS);
    EXPECT_EQ(sequence_ids(0), (std::vector<int64_t>{1, 2}));
    // Frame widths 110: the threshold is 55. Shift 54 keeps, 55 starts anew.
    feed(h, 0, {face_at(0, person_template(0), 54), face_at(1, person_template(1), 55)});
    EXPECT_EQ(sequence_ids(0), (std::vector<int64_t>{1, 3}));
}

// Both new faces lie within 2 pixels of track 1, but only one may continue it. The other starts
// track 2.
TEST_F(FeedTest, APreviousFaceContinuesOneTrackOnly) {
    feed(h, 0, {face_at(0, person_template(0))});
    feed(h, 0, {face_at(0, person_template(0), 2), face_at(0, person_template(1), -2)});
    EXPECT_EQ(sequence_ids(0), (std::vector<int64_t>{1, 2}));
}

// 15 bytes hold one int64 ID. So count is 1 and ids[1] keeps its -9, which shows the buffer is not
// overrun.
TEST_F(FeedTest, ReportsAndBufferSizes) {
    const std::vector<TFaceInfo> faces{face_at(0, person_template(0)), face_at(1, person_template(1))};
    int64_t ids[4] = {-9, -9, -9, -9};
    int64_t count = -1;
    EXPECT_EQ(ZEVA_FeedFaceList(h, 0, 2, faces.data(), &count, ids, 15), ZEVA_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ids[1], -9);
    EXPECT_EQ(ZEVA_FeedFaceList(h, 0, 2, faces.data(), &count, ids, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FeedFaceList(h, 0, 2, nullptr, &count, ids, 8), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FeedFaceList(h + 7, 0, 2, faces.data(), &count, ids, 8), ZEVA_E_BAD_ARGUMENT);
    // A negative count is an empty frame, stored like any other.
    EXPECT_EQ(ZEVA_FeedFaceList(h, 0, -4, faces.data(), &count, ids, 32), ZEVA_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(sequence_ids(0).empty());
}

// The length is applied as frames arrive. 1 keeps one frame and 3 keeps three. With -1, the three
// kept plus four more fed give 7, so nothing is trimmed.
TEST_F(FeedTest, HistoryLength) {
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "PrevFrameCount", "1"), ZEVA_SUCCESS);
    for (int i = 0; i < 3; ++i) feed(h, 0, {});
    EXPECT_EQ(stored_frames(0), 1u);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "PrevFrameCount", "3"), ZEVA_SUCCESS);
    for (int i = 0; i < 5; ++i) feed(h, 0, {});
    EXPECT_EQ(stored_frames(0), 3u);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "PrevFrameCount", "-1"), ZEVA_SUCCESS);
    for (int i = 0; i < 4; ++i) feed(h, 0, {});
    EXPECT_EQ(stored_frames(0), 7u);
}

// After four identical frames, every smoothed point is within 1 pixel of the input.
TEST_F(FeedTest, SmoothingOfAStillTrackKeepsItsPoints) {
    const TFaceInfo face = pointed_face(0, 300);
    for (int i = 0; i < 4; ++i) feed(h, 0, {face});
    ZEVA_Features smoothed;
    ASSERT_EQ(ZEVA_GetTrackerFacialFeaturesBySequenceID(h, 0, 1, &smoothed), ZEVA_SUCCESS);
    for (int i = 0; i < 70; ++i) {
        EXPECT_NEAR(smoothed[i].x, face.features[i].x, 1) << i;
        EXPECT_NEAR(smoothed[i].y, face.features[i].y, 1) << i;
    }
}

// Point 10 sits at y = 200 + 3*5 = 215, and +3 makes it 218. The smoothed value must lag below
// 218. Turning SmoothFacialFeatures off then returns the last raw points exactly, with no new
// feed.
TEST_F(FeedTest, SmoothedPointsLagAMovingTrack) {
    feed(h, 0, {pointed_face(0, 300)});
    TFaceInfo moved = pointed_face(0, 302);
    moved.features[10].y += 3;  // a jittery point
    feed(h, 0, {moved});
    ZEVA_Features smoothed, raw;
    ASSERT_EQ(ZEVA_GetTrackerFacialFeaturesBySequenceID(h, 0, 1, &smoothed), ZEVA_SUCCESS);
    EXPECT_LT(smoothed[10].y, moved.features[10].y);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "SmoothFacialFeatures", "false"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_GetTrackerFacialFeaturesBySequenceID(h, 0, 1, &raw), ZEVA_SUCCESS);
    EXPECT_EQ(std::memcmp(raw, moved.features, sizeof raw), 0);
}

TEST_F(FeedTest, RecognitionOffReportsSequenceIDsAndKeepsTrackMeansApart) {
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "RecognizeFaces", "false"), ZEVA_SUCCESS);
    TFaceInfo face = face_at(0, person_template(0));
    face.genderValid = 1;
    face.female = 1.0f;
    EXPECT_EQ(feed(h, 0, {face}).ids, std::vector<int64_t>{1});
    face.female = 0.0f;
    EXPECT_EQ(feed(h, 0, {face}).ids, std::vector<int64_t>{1});
    TTracker& t = tracker_of(h);
    {
        auto_rwlocker cams(t.mtxCameras, auto_rwlocker::reader);
        EXPECT_FLOAT_EQ(t.cameras.at(0)->currentFrame->at(1)->info.female, 0.5f);
    }
    // The camera lock is released when its block ends, before the memory lock is taken.
    auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
    EXPECT_TRUE(t.attributeInfo.empty());
    EXPECT_EQ(t.trackAttributeInfo.size(), 1u);
}

TEST_F(FeedTest, CurrentFrameQueries) {
    // One face with only its eyes (2 points). A second face with no template and, through
    // face_at's memset, no points.
    TFaceInfo eyesOnly = face_at(1, person_template(1));
    eyesOnly.featureCount = 2;
    eyesOnly.features[0] = TPoint{480, 200};
    eyesOnly.features[1] = TPoint{520, 200};
    TFaceInfo bare = face_at(3, person_template(3));
    bare.templateValid = 0;
    feed(h, 0, {pointed_face(0, 200), eyesOnly, bare});

    TPoint eyes[2];
    ZEVA_Features points;
    ZEVA_FaceTemplate2 t;
    TFacePosition pos;
    // The braced list evaluates the queries in order when the array is built. Sequence IDs 1, 2
    // and 3 follow the feed order.
    struct Case {
        const char* what;
        int status, expected;
    } cases[] = {
        {"eyes by ID", ZEVA_GetTrackerEyes(h, 0, 1, eyes), ZEVA_SUCCESS},
        {"eyes only: points", ZEVA_GetTrackerFacialFeaturesBySequenceID(h, 0, 2, &points), ZEVA_E_VALUE_ABSENT},
        {"eyes only: eyes", ZEVA_GetTrackerEyesBySequenceID(h, 0, 2, eyes), ZEVA_SUCCESS},
        {"no points: eyes", ZEVA_GetTrackerEyesBySequenceID(h, 0, 3, eyes), ZEVA_E_VALUE_ABSENT},
        {"no points: position", ZEVA_GetTrackerFacePositionBySequenceID(h, 0, 3, &pos), ZEVA_SUCCESS},
        {"no template", ZEVA_GetTrackerFaceTemplateBySequenceID(h, 0, 3, &t), ZEVA_E_VALUE_ABSENT},
        {"template", ZEVA_GetTrackerFaceTemplateBySequenceID(h, 0, 1, &t), ZEVA_SUCCESS},
        {"ID -1 finds the face without identity", ZEVA_GetTrackerFacePosition(h, 0, -1, &pos), ZEVA_SUCCESS},
        {"unknown ID", ZEVA_GetTrackerFacePosition(h, 0, 77, &pos), ZEVA_E_NO_SUCH_ID},
        {"unknown camera", ZEVA_GetTrackerFacePosition(h, 5, 1, &pos), ZEVA_E_NO_SUCH_CAMERA},
        {"null output", ZEVA_GetTrackerFacePosition(h, 0, 1, nullptr), ZEVA_E_BAD_ARGUMENT},
        {"bad handle", ZEVA_GetTrackerFacePosition(h + 3, 0, 1, &pos), ZEVA_E_BAD_ARGUMENT},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
    // 1100 is slot 3's centre. The ID -1 query, the last successful position query, found the face
    // without a template.
    EXPECT_EQ(pos.centerX, 200 + 300 * 3);

    // A camera of a fresh tracker without frames, and a fed camera whose
    // last frame was empty.
    ZEVA_TrackerHandle other = create();
    // A camera never fed gives ZEVA_E_NO_SUCH_ID here, while camera 5 of the fed tracker gave
    // ZEVA_E_NO_SUCH_CAMERA.
    EXPECT_EQ(ZEVA_GetTrackerFacePosition(other, 0, 1, &pos), ZEVA_E_NO_SUCH_ID);
    feed(h, 0, {});
    // After an empty frame, the current frame holds no sequence 1.
    EXPECT_EQ(ZEVA_GetTrackerFacePositionBySequenceID(h, 0, 1, &pos), ZEVA_E_NO_SUCH_ID);
}

}  // namespace
