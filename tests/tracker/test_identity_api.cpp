// Memory matching, names, locks and template records through the interface.
#include "identity_harness.h"
#include "tracker_test_util.h"

namespace {

// Each test gets a fresh tracker in h, made after the base fixture's own set-up.
class IdentityApiTest : public TrackerTest {
protected:
    ZEVA_TrackerHandle h = 0;
    void SetUp() override {
        TrackerTest::SetUp();
        h = create();
    }
    // Makes a new identity from one person's template and returns its ID; the face ID output is
    // not asked for.
    int64_t create_id(int person) {
        const ZEVA_FaceTemplate2 t = person_template(person);
        int64_t id = 0;
        EXPECT_EQ(ZEVA_TrackerCreateID(h, &t, &id, nullptr), ZEVA_SUCCESS);
        return id;
    }
    // Returns the name on success and the status code as decimal text otherwise, so names and
    // errors compare through one string; size can be set below the real 64 bytes to provoke a
    // short buffer.
    std::string name(int64_t id, int64_t size = 64) {
        char text[64] = "untouched";
        const int status = ZEVA_GetName(h, id, text, size);
        return status == ZEVA_SUCCESS ? text : std::to_string(status);
    }
};

// An empty memory matches nothing; then a holds the probe itself and b and c an equal near
// template, so a comes first and the tie keeps b before c.
TEST_F(IdentityApiTest, MatchFacesOrdersIdentitiesAndFitsTheBuffer) {
    TIDSimilarity out[4];
    int64_t count = -1;
    const ZEVA_FaceTemplate2 probe = person_template(0);
    EXPECT_EQ(ZEVA_TrackerMatchFaces(h, &probe, out, &count, sizeof out, 0.5f), ZEVA_SUCCESS);
    EXPECT_EQ(count, 0);
    const int64_t a = create_id(1), b = create_id(2), c = create_id(3);
    const ZEVA_FaceTemplate2 near = person_template(0, 0.9f, 200);
    ASSERT_EQ(ZEVA_AddTrackerFaceTemplate(h, b, &near, nullptr), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_AddTrackerFaceTemplate(h, c, &near, nullptr), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_AddTrackerFaceTemplate(h, a, &probe, nullptr), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_TrackerMatchFaces(h, &probe, out, &count, sizeof out, -1.0f), ZEVA_SUCCESS);
    ASSERT_EQ(count, 3);
    EXPECT_EQ((std::vector<int64_t>{out[0].ID, out[1].ID, out[2].ID}), (std::vector<int64_t>{a, b, c}));
    EXPECT_EQ(out[1].similarity, out[2].similarity);
    // Only whole records are written: 40 bytes and a threshold at b's similarity give two, while
    // 15 bytes or a negative size give none and still succeed.
    EXPECT_EQ(ZEVA_TrackerMatchFaces(h, &probe, out, &count, 40, out[1].similarity), ZEVA_SUCCESS);
    EXPECT_EQ(count, 2);
    for (int64_t size : {int64_t(15), int64_t(-16)}) {
        EXPECT_EQ(ZEVA_TrackerMatchFaces(h, &probe, out, &count, size, 0.0f), ZEVA_SUCCESS);
        EXPECT_EQ(count, 0);
    }
    // No similarity reaches 1.5, and a null probe is the only argument refused here.
    EXPECT_EQ(ZEVA_TrackerMatchFaces(h, &probe, out, &count, sizeof out, 1.5f), ZEVA_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ZEVA_TrackerMatchFaces(h, nullptr, out, &count, sizeof out, 0.0f), ZEVA_E_BAD_ARGUMENT);
}

// An empty tracker reports no templates and an empty JSON list of reassignments; freeing that text
// a second time through the same pointer is refused.
TEST_F(IdentityApiTest, RecordsFaceIDsAndCounters) {
    int64_t count = -1;
    EXPECT_EQ(ZEVA_GetTrackerTemplateCount(h, &count), ZEVA_SUCCESS);
    EXPECT_EQ(count, 0);
    char* text = nullptr;
    ASSERT_EQ(ZEVA_GetTrackerIDReassingments(h, &text), ZEVA_SUCCESS);
    EXPECT_STREQ(text, "[]");
    EXPECT_EQ(ZEVA_FreeTrackerIDReassingments(&text), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_FreeTrackerIDReassingments(&text), ZEVA_E_BAD_ARGUMENT);

    const ZEVA_FaceTemplate2 t = person_template(0);
    int64_t id = 0, face = -1;
    // IDs count from 1 and face IDs from 0, one of each for every created identity, even for the
    // same template twice.
    ASSERT_EQ(ZEVA_TrackerCreateID(h, &t, &id, &face), ZEVA_SUCCESS);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(face, 0);
    ASSERT_EQ(ZEVA_TrackerCreateID(h, &t, &id, &face), ZEVA_SUCCESS);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(face, 1);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "ContinuousVideoFeed", "false"), ZEVA_SUCCESS);
    // A fed face of an unknown person gets the next ID, 3.
    EXPECT_EQ(feed(h, 0, {face_at(0, person_template(9))}).ids, std::vector<int64_t>{3});

    int64_t faces[2] = {-1, -1};
    EXPECT_EQ(ZEVA_GetTrackerFaceIDsForID(h, 1, faces, 7), ZEVA_E_NO_SUCH_ID);
    // Eight bytes take the one face ID of identity 1, its first record 0.
    EXPECT_EQ(ZEVA_GetTrackerFaceIDsForID(h, 1, faces, 8), ZEVA_SUCCESS);
    EXPECT_EQ(faces[0], 0);
    int64_t ids[2] = {};
    // Three IDs exist, but a buffer of two takes only the first two in ascending order.
    EXPECT_EQ(ZEVA_GetTrackerAllIDs(h, ids, sizeof ids), ZEVA_SUCCESS);
    EXPECT_EQ((std::vector<int64_t>{ids[0], ids[1]}), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(ZEVA_GetTrackerIDByFaceID(h, 1, &id), ZEVA_SUCCESS);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(ZEVA_GetTrackerIDByFaceID(h, 99, &id), ZEVA_E_NO_SUCH_FACE);

    // The memory already holds three records, so a new identity or record is refused as full, yet
    // an unknown ID is still reported as such first.
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "MemoryLimit", "3"), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_TrackerCreateID(h, &t, &id, &face), ZEVA_E_MEMORY_FULL);
    EXPECT_EQ(ZEVA_AddTrackerFaceTemplate(h, 1, &t, &face), ZEVA_E_MEMORY_FULL);
    EXPECT_EQ(ZEVA_AddTrackerFaceTemplate(h, 77, &t, &face), ZEVA_E_NO_SUCH_ID);

    // Face images of a record made from a template.
    ZEVA_ImageHandle image = 0;
    // A record made from a template has no face image; a 95 by 96 image is refused, a 96 by 96 one
    // is stored, read back at width 96, and gone again once deleted.
    EXPECT_EQ(ZEVA_GetTrackerFaceImage(h, 0, &image), ZEVA_E_NO_FACE_IMAGE);
    std::vector<unsigned char> grey(96 * 96, 77);
    ZEVA_ImageHandle square = 0, narrow = 0;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&square, grey.data(), 96, 96, 96, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&narrow, grey.data(), 95, 96, 96, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_SetTrackerFaceImage(h, 0, narrow), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetTrackerFaceImage(h, 0, square), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_GetTrackerFaceImage(h, 0, &image), ZEVA_SUCCESS);
    int w = 0;
    EXPECT_EQ(ZEVA_GetImageWidth(image, &w), ZEVA_SUCCESS);
    EXPECT_EQ(w, 96);
    // Images handed out by the tracker and the loaded ones are each freed by the caller.
    ZEVA_FreeImage(image);
    EXPECT_EQ(ZEVA_DeleteTrackerFaceImage(h, 0), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_GetTrackerFaceImage(h, 0, &image), ZEVA_E_NO_FACE_IMAGE);
    ZEVA_FreeImage(square);
    ZEVA_FreeImage(narrow);
}

TEST_F(IdentityApiTest, NamesLocksAndMerges) {
    const int64_t a = create_id(1), b = create_id(2);
    // An unnamed identity reads as an empty name; "Ann" needs 4 bytes with its terminator, so 3
    // give a short buffer.
    EXPECT_EQ(name(a), "");
    EXPECT_EQ(name(42), std::to_string(ZEVA_E_NO_SUCH_ID));
    ASSERT_EQ(ZEVA_SetName(h, b, "Ann"), ZEVA_SUCCESS);
    EXPECT_EQ(name(b, 3), std::to_string(ZEVA_E_SHORT_BUFFER));
    EXPECT_EQ(ZEVA_LockID(h, a), ZEVA_SUCCESS);
    // Naming drops the explicit lock whatever its outcome: a refused name,
    // an empty text on an unnamed identity, an identity without records.
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "MemoryLimit", "1"), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_SetName(h, a, "Bob"), ZEVA_E_MEMORY_FULL);
    EXPECT_EQ(tracker_of(h).lockedIDs.count(a), 0u);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "MemoryLimit", "100"), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_LockID(h, a), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_SetName(h, a, ""), ZEVA_SUCCESS);
    EXPECT_EQ(tracker_of(h).lockedIDs.count(a), 0u);
    // An identity whose only record is deleted can still be locked, but naming it finds no such
    // ID.
    const int64_t gone = create_id(3);
    int64_t goneFace = -1;
    ASSERT_EQ(ZEVA_GetTrackerFaceIDsForID(h, gone, &goneFace, sizeof goneFace), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_LockID(h, gone), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_DeleteTrackerFace(h, goneFace), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_SetName(h, gone, "Cy"), ZEVA_E_NO_SUCH_ID);
    EXPECT_EQ(tracker_of(h).lockedIDs.count(gone), 0u);
    // Giving a the name b already has queues both under that name instead of merging at once.
    EXPECT_EQ(ZEVA_SetName(h, a, "Ann"), ZEVA_SUCCESS);
    EXPECT_EQ(tracker_of(h).lockedIDs.count(a), 0u);
    EXPECT_EQ(tracker_of(h).pendingMerges.at("Ann"), (std::set<int64_t>{a, b}));

    // The next feed with a face merges them into the lower ID.
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "ContinuousVideoFeed", "false"), ZEVA_SUCCESS);
    feed(h, 0, {face_at(0, person_template(1))});
    int64_t target = 0, amount = -1;
    // After the merge b points at a, keeps the name and has no records of its own.
    EXPECT_EQ(ZEVA_GetIDReassignment(h, b, &target), ZEVA_SUCCESS);
    EXPECT_EQ(target, a);
    EXPECT_EQ(name(b), "Ann");
    EXPECT_EQ(ZEVA_GetIDMemoryAmount(h, b, &amount), ZEVA_SUCCESS);
    EXPECT_EQ(amount, 0);
    int flag = -1;
    EXPECT_EQ(ZEVA_GetIDPresence(h, b, &flag), ZEVA_SUCCESS);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(ZEVA_GetIDPresence(h, a, &flag), ZEVA_SUCCESS);
    EXPECT_EQ(flag, 0);
    char* text = nullptr;
    ASSERT_EQ(ZEVA_GetTrackerIDReassingments(h, &text), ZEVA_SUCCESS);
    // Each merged ID is listed with its target, a with itself and b with a.
    EXPECT_STREQ(text, "[[1,1],[2,1]]");
    ZEVA_FreeTrackerIDReassingments(&text);

    // Purge keeps the name.
    EXPECT_EQ(ZEVA_PurgeID(h, b), ZEVA_SUCCESS);
    EXPECT_EQ(name(a), "Ann");
    // Purging b removed a as well, so a second purge or an unlock of a finds no such ID, while the
    // name still reads.
    EXPECT_EQ(ZEVA_PurgeID(h, a), ZEVA_E_NO_SUCH_ID);
    EXPECT_EQ(ZEVA_UnlockID(h, a), ZEVA_E_NO_SUCH_ID);
}

TEST_F(IdentityApiTest, SimilarIdentitiesAndAllNames) {
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "ContinuousVideoFeed", "false"), ZEVA_SUCCESS);
    // cosine_for(0.995f) sets how far t1 and t2 lean from person 0 along their own noise axes, so
    // Ann and Bob are both close to t0 while x holds t0 itself.
    const float c = cosine_for(0.995f);
    const ZEVA_FaceTemplate2 t0 = person_template(0);
    const ZEVA_FaceTemplate2 t1 = person_template(0, c, 200);
    const ZEVA_FaceTemplate2 t2 = person_template(0, c, 201);
    int64_t a = 0, b = 0, x = 0;
    ASSERT_EQ(ZEVA_TrackerCreateID(h, &t1, &a, nullptr), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_TrackerCreateID(h, &t2, &b, nullptr), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetName(h, a, "Ann"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetName(h, b, "Bob"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_TrackerCreateID(h, &t0, &x, nullptr), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "Learning", "false"), ZEVA_SUCCESS);
    // Without learning, the face's candidates become its similar IDs.
    EXPECT_EQ(feed(h, 0, {face_at(0, t0)}).ids, std::vector<int64_t>{x});
    int64_t count = -1;
    EXPECT_EQ(ZEVA_GetSimilarIDCount(h, x, &count), ZEVA_SUCCESS);
    EXPECT_EQ(count, 2);
    int64_t list[2] = {};
    // Eight bytes hold one of the two similar IDs: a short buffer, yet the first, a, is written.
    EXPECT_EQ(ZEVA_GetSimilarIDList(h, x, list, 8), ZEVA_E_SHORT_BUFFER);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(ZEVA_GetSimilarIDCount(h, 99, &count), ZEVA_E_NO_SUCH_ID);
    char names[16];
    // Names of the similar IDs are joined by semicolons; with 4 bytes the part that fits, "Ann",
    // is written and a short buffer reported.
    EXPECT_EQ(ZEVA_GetAllNames(h, x, names, sizeof names), ZEVA_SUCCESS);
    EXPECT_STREQ(names, "Ann;Bob");
    EXPECT_EQ(ZEVA_GetAllNames(h, x, names, 4), ZEVA_E_SHORT_BUFFER);
    EXPECT_STREQ(names, "Ann");
    // A camera with no frame does not hide the ID found in another.
    int64_t id = 0;
    // Camera 0 and sequence 1 give x; sequence 9 is unknown.
    EXPECT_EQ(ZEVA_GetIDBySequenceID(h, 0, 1, &id), ZEVA_SUCCESS);
    EXPECT_EQ(id, x);
    EXPECT_EQ(ZEVA_GetIDBySequenceID(h, 0, 9, &id), ZEVA_E_NO_SUCH_ID);
}

}  // namespace
