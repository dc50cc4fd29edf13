// Identity assignment through host-fed face lists with synthetic templates.
#include <set>

#include "identity_harness.h"
#include "tracker_test_util.h"

namespace {

// Each test gets its own tracker from create(); the helpers below reach into that tracker's
// memory, always under mtxMemory, with a reader lock for looking and a writer lock for changing.
class IdentityTest : public TrackerTest {
protected:
    ZEVA_TrackerHandle h = 0;
    void SetUp() override {
        TrackerTest::SetUp();
        h = create();
    }
    // ASSERT inside a void helper only returns from the helper, so a refused parameter fails the
    // test but the calling test body keeps running.
    void set(const char* name, const std::string& value) {
        ASSERT_EQ(ZEVA_SetTrackerParameter(h, name, value.c_str()), ZEVA_SUCCESS) << name;
    }
    // Counts the stored records under a reader lock, so the count cannot interleave with a feed
    // that is changing the memory.
    size_t records() {
        TTracker& t = tracker_of(h);
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
        return t.memory.size();
    }
    // Returns the identity of each stored record in memory order, which the eviction tests compare
    // against exact sequences.
    std::vector<int64_t> record_ids() {
        TTracker& t = tracker_of(h);
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
        std::vector<int64_t> ids;
        for (const FaceStruct& r : t.memory) ids.push_back(r.ID);
        return ids;
    }
    // Adds records directly, as earlier feeds would have left them.
    void add_record(int64_t id, const ZEVA_FaceTemplate2& t) {
        // The writer lock is needed because the record is appended to memory directly, bypassing
        // any feed.
        TTracker& tr = tracker_of(h);
        auto_rwlocker mem(tr.mtxMemory, auto_rwlocker::writer);
        FaceStruct r = MakeEmptyFaceStruct();
        r.ID = id;
        r.info.templateValid = 1;
        r.info.faceTemplate = t;
        // Face IDs follow memory size plus 1000, so each added record in a test gets a distinct
        // one: the third record added to an empty memory gets 1002.
        r.faceID = int64_t(tr.memory.size()) + 1000;
        tr.memory.push_back(r);
    }
};

// With the default continuous feed a new face gets no identity on its first two feeds; the third
// and later feeds of the same face at the same place report identity 1, and the four feeds leave a
// single record.
TEST_F(IdentityTest, NewTrackGetsItsIdentityInItsThirdFrame) {
    const TFaceInfo face = face_at(0, person_template(0));
    EXPECT_TRUE(feed(h, 0, {face}).ids.empty());
    EXPECT_TRUE(feed(h, 0, {face}).ids.empty());
    EXPECT_EQ(feed(h, 0, {face}).ids, std::vector<int64_t>{1});
    EXPECT_EQ(feed(h, 0, {face}).ids, std::vector<int64_t>{1});
    EXPECT_EQ(records(), 1u);
}

// With ContinuousVideoFeed off, the very first frame of an unknown face already creates identity
// 1.
TEST_F(IdentityTest, WithoutContinuousVideoTheFirstFrameGetsTheIdentity) {
    set("ContinuousVideoFeed", "false");
    EXPECT_EQ(feed(h, 0, {face_at(0, person_template(0))}).ids, std::vector<int64_t>{1});
}

TEST_F(IdentityTest, Thresholds) {
    set("ContinuousVideoFeed", "false");
    ASSERT_EQ(feed(h, 0, {face_at(0, person_template(0))}).ids, std::vector<int64_t>{1});
    // The probe is built near cosine 0.995 to person 0; s is the tracker's own similarity for the
    // pair, so the thresholds below can be set exactly at or just below it.
    const ZEVA_FaceTemplate2 probe = person_template(0, cosine_for(0.995f), 200);
    const float s = similarity_of(probe, person_template(0));
    ASSERT_GT(s, 0.99f);

    // The three cases show the rules: similarity equal to Threshold is not a match; just above
    // Threshold it matches identity 1 but still adds a record; reaching Threshold2 matches and
    // adds no record.
    struct Case {
        const char* what;
        float threshold, threshold2;
        bool recognised;
        size_t recordsAdded;
    } cases[] = {
        {"exactly at Threshold", s, 0.9999f, false, 1},
        {"between the thresholds", std::nextafter(s, 0.0f), 0.9999f, true, 1},
        {"at Threshold2", std::nextafter(s, 0.0f), s, true, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty memory, and ContinuousVideoFeed is set again after the
        // clear so the case does not depend on whether clearing keeps parameters.
        ASSERT_EQ(ZEVA_ClearTracker(h), ZEVA_SUCCESS);
        set("ContinuousVideoFeed", "false");
        ASSERT_EQ(feed(h, 0, {face_at(0, person_template(0))}).ids, std::vector<int64_t>{1});
        set("Threshold", exact_text(c.threshold));
        set("Threshold2", exact_text(c.threshold2));
        // Frame number 1 is used for the probe, following the enrolment on frame 0.
        const auto r = feed(h, 1, {face_at(0, probe)});
        ASSERT_EQ(r.ids.size(), 1u) << c.what;
        // When not recognised, the probe still gets one identity, just not 1.
        EXPECT_EQ(r.ids[0] == 1, c.recognised) << c.what;
        EXPECT_EQ(records(), 1 + c.recordsAdded) << c.what;
    }
}

TEST_F(IdentityTest, DistinctPeopleGetDistinctIdentities) {
    set("ContinuousVideoFeed", "false");
    const auto first = feed(h, 0, {face_at(0, person_template(0)), face_at(1, person_template(1)),
                                   face_at(2, person_template(2))});
    // Identities are handed out in the order the faces appear in the frame.
    EXPECT_EQ(first.ids, (std::vector<int64_t>{1, 2, 3}));
    // Two faces of one person in one frame: the second cannot take the
    // identity the first took.
    const auto twins = feed(h, 1, {face_at(0, person_template(1)), face_at(1, person_template(1))});
    ASSERT_EQ(twins.ids.size(), 2u);
    EXPECT_NE(twins.ids[0], twins.ids[1]);
}

// Three tracks whose templates are alike on purpose (the first one's
// similarity to each other above "Threshold"): once they have identities, the first face of a frame merges
// the others' identities into its own, and the later faces' tracks then lead
// to that identity. No frame may report one identity twice.
TEST_F(IdentityTest, AlikeFacesOfOneFrameNeverShareAnIdentity) {
    // The two variants sit near cosine 0.9975 to the first template, with different seeds, so each
    // is alike to the first but not equal to it.
    const float c = cosine_for(0.9975f);
    const std::vector<TFaceInfo> frame = {face_at(0, person_template(0)), face_at(1, person_template(0, c, 130)),
                                          face_at(2, person_template(0, c, 131))};
    for (size_t i = 1; i < frame.size(); ++i) ASSERT_GT(similarity_of(frame[0].faceTemplate, frame[i].faceTemplate), 0.992f);
    // The same frame is fed eight times under both feed modes, after clearing, so the rule holds
    // with and without the continuous three-frame delay.
    for (const char* continuous : {"true", "false"}) {
        ASSERT_EQ(ZEVA_ClearTracker(h), ZEVA_SUCCESS);
        set("ContinuousVideoFeed", continuous);
        size_t identified = 0;
        for (int n = 0; n < 8; ++n) {
            const auto r = feed(h, 0, frame);
            ASSERT_EQ(r.status, ZEVA_SUCCESS);
            identified += r.ids.size();
            std::set<int64_t> distinct;
            for (int64_t id : r.ids) {
                int64_t now = -1;
                // Each reported identity is resolved through the reassignment map first, so two
                // reported identities that now lead to the same one count as a duplicate.
                ASSERT_EQ(ZEVA_GetIDReassignment(h, id, &now), ZEVA_SUCCESS);
                EXPECT_TRUE(distinct.insert(now).second)
                    << "frame " << n << " (continuous " << continuous << ") reports identity " << now << " twice";
            }
        }
        // More than 8 over eight frames of three faces means at least some frame identified more
        // than one face.
        EXPECT_GT(identified, 8u) << "the faces were not recognised at all";
    }
}

// Three stored identities 3, 12 and 15 all match the face; they merge into 3, the lowest, taking
// the lock of 15 and the attribute sums with them.
TEST_F(IdentityTest, AFaceMatchingThreeIdentitiesMergesThemIntoTheLowest) {
    set("ContinuousVideoFeed", "false");
    const float c = cosine_for(0.995f);
    add_record(3, person_template(0, c, 130));
    add_record(12, person_template(0, c, 131));
    add_record(15, person_template(0, c, 132));
    {
        TTracker& t = tracker_of(h);
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
        // Identity 15 is locked and 12 and 3 carry attribute sums, so the merge has to move both
        // kinds of state to the surviving identity.
        t.lockedIDs.insert(15);
        t.attributeInfo[12] = AttributeInfo{2, 1.0f};
        t.attributeInfo[3] = AttributeInfo{1, 0.25f};
    }
    TFaceInfo face = face_at(0, person_template(0));
    face.genderValid = 1;
    face.female = 0.75f;
    // The female value 0.75 is added to the merged mean: count 2 + 1 + 1 = 4 and sum 1.0 + 0.25 +
    // 0.75 = 2.0, as checked below.
    EXPECT_EQ(feed(h, 0, {face}).ids, std::vector<int64_t>{3});
    TTracker& t = tracker_of(h);
    auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
    EXPECT_EQ(t.idReassignment, (std::map<int64_t, int64_t>{{3, 3}, {12, 3}, {15, 3}}));
    for (const FaceStruct& r : t.memory) EXPECT_EQ(r.ID, 3);
    EXPECT_EQ(t.lockedIDs, std::set<int64_t>{3});
    ASSERT_EQ(t.attributeInfo.size(), 1u);
    EXPECT_EQ(t.attributeInfo[3].count, 4);
    EXPECT_FLOAT_EQ(t.attributeInfo[3].sum, 2.0f);
    EXPECT_EQ(t.getIDReassignment(12), 3);
    // An identifier never merged maps to itself.
    EXPECT_EQ(t.getIDReassignment(99), 99);
}

// mergeIdentifiers returns the lowest identifier of the set; after 8 went to 5 and then 5 to 3,
// looking up 8 gives 3 directly.
TEST_F(IdentityTest, MergesChainInOneStep) {
    TTracker& t = tracker_of(h);
    auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
    EXPECT_EQ(t.mergeIdentifiers({8, 5}), 5);
    EXPECT_EQ(t.mergeIdentifiers({5, 3}), 3);
    EXPECT_EQ(t.getIDReassignment(8), 3);
    EXPECT_EQ(t.getIDReassignment(5), 3);
    EXPECT_EQ(t.getIDReassignment(3), 3);
}

// MemoryLimit 4 with four stored records means the next new identity forces one eviction before
// its record is added.
TEST_F(IdentityTest, EvictionOrder) {
    set("ContinuousVideoFeed", "false");
    set("MemoryLimit", "4");
    // Named identity 1 holds 3 records (over its quota of 4 / 2 = 2).
    add_record(2, person_template(2));
    add_record(1, person_template(1));
    add_record(1, person_template(1));
    add_record(1, person_template(1));
    {
        TTracker& t = tracker_of(h);
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
        t.names[1] = "Ann";
        // idCounter 2 makes the next new identity 3.
        t.idCounter = 2;
    }
    // The new face takes identity 3, and one of Ann's three records is dropped, so she keeps two,
    // her quota.
    EXPECT_EQ(feed(h, 0, {face_at(0, person_template(5))}).ids, std::vector<int64_t>{3});
    EXPECT_EQ(record_ids(), (std::vector<int64_t>{2, 1, 1, 3}));
    // Now no named identity is over quota: the first unnamed record goes,
    // except the last record of a locked identity.
    {
        TTracker& t = tracker_of(h);
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
        // Identity 2 now has a single record and is locked, so that record is skipped and the new
        // identity 3 is the first unnamed record that goes.
        t.lockedIDs.insert(2);
    }
    EXPECT_EQ(feed(h, 1, {face_at(0, person_template(6))}).ids, std::vector<int64_t>{4});
    EXPECT_EQ(record_ids(), (std::vector<int64_t>{2, 1, 1, 4}));
}

// With Learning off an unknown face gets no identity and nothing is stored, while a record already
// in memory is still recognised and gains no new record.
TEST_F(IdentityTest, LearningOffLeavesTheMemoryAlone) {
    set("ContinuousVideoFeed", "false");
    set("Learning", "false");
    EXPECT_TRUE(feed(h, 0, {face_at(0, person_template(0))}).ids.empty());
    EXPECT_EQ(records(), 0u);
    add_record(7, person_template(0));
    EXPECT_EQ(feed(h, 0, {face_at(0, person_template(0))}).ids, std::vector<int64_t>{7});
    EXPECT_EQ(records(), 1u);
}

// A limit of 0 keeps nothing and gives no identity; with a negative limit five different people
// all keep their records.
TEST_F(IdentityTest, MemoryLimits) {
    set("ContinuousVideoFeed", "false");
    set("MemoryLimit", "0");
    EXPECT_TRUE(feed(h, 0, {face_at(0, person_template(0))}).ids.empty());
    EXPECT_EQ(records(), 0u);
    set("MemoryLimit", "-3");
    for (int p = 0; p < 5; ++p) feed(h, 1 + p, {face_at(0, person_template(p))});
    EXPECT_EQ(records(), 5u);
}

// A face whose template is marked invalid gets no identity and leaves no record, even with a
// recognisable template present.
TEST_F(IdentityTest, FaceWithoutTemplateNeverCreatesAnIdentity) {
    set("ContinuousVideoFeed", "false");
    TFaceInfo face = face_at(0, person_template(0));
    face.templateValid = 0;
    EXPECT_TRUE(feed(h, 0, {face}).ids.empty());
    EXPECT_EQ(records(), 0u);
}

// With MemoryLimit 2 the new face evicts record 3, and every reassignment that led to 3, from 1
// and from 3 itself, is removed; 9 stays.
TEST_F(IdentityTest, EvictedIdentityLeavesNoReassignmentBehind) {
    set("ContinuousVideoFeed", "false");
    set("MemoryLimit", "2");
    add_record(3, person_template(3));
    add_record(9, person_template(9));
    {
        TTracker& t = tracker_of(h);
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
        t.idReassignment = {{1, 3}, {3, 3}, {9, 9}};
        // idCounter 9 makes the new identity 10.
        t.idCounter = 9;
    }
    EXPECT_EQ(feed(h, 0, {face_at(0, person_template(5))}).ids, std::vector<int64_t>{10});
    TTracker& t = tracker_of(h);
    auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
    EXPECT_EQ(t.idReassignment, (std::map<int64_t, int64_t>{{9, 9}}));
}

// A pending merge of two identities with the same name is not applied by a feed without faces,
// only by the next feed that carries one.
TEST_F(IdentityTest, SameNameMergesOnTheNextFeedWithFaces) {
    add_record(2, person_template(2));
    add_record(4, person_template(4));
    {
        TTracker& t = tracker_of(h);
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
        t.names[2] = t.names[4] = "Ann";
        t.pendingMerges["Ann"] = {2, 4};
    }
    feed(h, 0, {});
    EXPECT_EQ(record_ids(), (std::vector<int64_t>{2, 4}));
    // Under the default continuous feed the new face gets no record on its first frame, so only
    // the two existing records remain, now both under 2.
    feed(h, 0, {face_at(0, person_template(9))});
    EXPECT_EQ(record_ids(), (std::vector<int64_t>{2, 2}));
}

// The cache file is a header of two 64-bit values followed by ten floats, all 0.9999.
TEST_F(IdentityTest, CacheLookups) {
    // Cache of face numbers 0..3 (width 4), every pair 0.9999.
    const std::string path = ::testing::TempDir() + "/identity_cache.bin";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const int64_t header[2] = {10, 4};
        std::fwrite(header, sizeof header, 1, f);
        const float values[10] = {0.9999f, 0.9999f, 0.9999f, 0.9999f, 0.9999f,
                                  0.9999f, 0.9999f, 0.9999f, 0.9999f, 0.9999f};
        std::fwrite(values, sizeof values, 1, f);
        std::fclose(f);
    }
    set("ContinuousVideoFeed", "false");
    set("LoadSimilarityCache", path);
    set("UseLoadedSimilarityCache", "1");
    // Face 0 is new; face 1 is another person but the cache calls it 0.
    EXPECT_EQ(feed(h, 0, {face_at(0, person_template(0))}).ids, std::vector<int64_t>{1});
    // Identity 1 is reported although the templates belong to different people, showing that the
    // cached value is used instead of comparing templates.
    EXPECT_EQ(feed(h, 1, {face_at(0, person_template(1))}).ids, std::vector<int64_t>{1});
    // A face number past the remap, and a negative remap entry: the pair
    // is compared by templates.
    const int remap[4] = {0, 1, -1, -1};
    // A remap of only two entries leaves face number 2 outside it; the tracker prints an error and
    // compares by templates, so the face becomes the new identity 2.
    ASSERT_EQ(ZEVA_SetTrackerSimilarityCacheRemap(h, remap, 2), ZEVA_SUCCESS);
    // stdout is captured so the printed remap error can be checked.
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed(h, 2, {face_at(0, person_template(2))}).ids, std::vector<int64_t>{2});
    EXPECT_NE(testing::internal::GetCapturedStdout().find("similarityCacheRemap idx error"), std::string::npos);
    // With all four entries present, face 3 maps to -1, which also falls back to templates and
    // gives the new identity 3.
    ASSERT_EQ(ZEVA_SetTrackerSimilarityCacheRemap(h, remap, 4), ZEVA_SUCCESS);
    EXPECT_EQ(feed(h, 3, {face_at(0, person_template(3))}).ids, std::vector<int64_t>{3});
    std::remove(path.c_str());
}

}  // namespace
