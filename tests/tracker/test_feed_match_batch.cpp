// The one-pass matching of a feed's templates: bit for bit the similarities
// of face-by-face matching, through the records the feed evicts and learns.
#include <random>

#include "identity_harness.h"
#include "tracker/feed_match_batch.h"
#include "tracker_test_util.h"

namespace {

ZEVA_FaceTemplate2 random_template(std::mt19937& rng, float norm = 100.0f) {
    ZEVA_FaceTemplate2 t = person_template(0);
    std::normal_distribution<float> normal;
    float sum = 0.0f;
    for (float& v : t.descriptor) {
        v = normal(rng);
        sum += v * v;
    }
    for (float& v : t.descriptor) v /= std::sqrt(sum);
    t.norm = norm;
    return t;
}

TEST(FeedMatchBatch, EqualsPairMatchingThroughEdits) {
    std::mt19937 rng(5);
    FaceRecords memory;
    for (int i = 0; i < 150; ++i) {  // more than two tiles of records
        FaceStruct record = make_record(1 + i % 7, i, false, i);
        record.info.faceTemplate = random_template(rng, i % 10 == 0 ? 50.0f : 100.0f);  // some weak ones
        if (i == 3) std::memcpy(record.info.faceTemplate.magic, "nope", 4);              // a bad record gives 0
        memory.push_back(record);
    }
    std::vector<ZEVA_FaceTemplate2> probes;
    for (int i = 0; i < 19; ++i) probes.push_back(random_template(rng));  // more than one tile of probes
    probes[4] = memory[10].info.faceTemplate;                             // an exact match
    std::vector<const ZEVA_FaceTemplate2*> pointers;
    for (const auto& p : probes) pointers.push_back(&p);

    FeedMatchBatch batch(memory, pointers);
    const auto check = [&] {
        std::vector<float> got;
        for (size_t p = 0; p < probes.size(); ++p) {
            batch.similarities(p, memory, got);
            ASSERT_EQ(got.size(), memory.size());
            for (size_t i = 0; i < memory.size(); ++i)
                ASSERT_EQ(got[i], TemplateSimilarity(probes[p], memory[i].info.faceTemplate)) << p << " " << i;
        }
    };
    check();
    memory.erase(memory.begin() + 7);
    batch.erased(7);
    memory.push_back(make_record(9, 500, false, 9));
    memory.back().info.faceTemplate = probes[2];
    batch.appended();
    memory.erase(memory.begin());
    batch.erased(0);
    check();
}

class FeedMatchingTest : public TrackerTest {};

// The same feeds with the one-pass matching and with the face-by-face
// matching of the similarity-cache path (no cache loaded: every pair is
// compared): same IDs, confidences and memories, through learning,
// eviction and merges.
TEST_F(FeedMatchingTest, OnePassDecidesAsFaceByFace) {
    const ZEVA_TrackerHandle onePass = create(), faceByFace = create();
    // A threshold low enough that a face halfway between two persons
    // matches both.
    const std::string threshold = exact_text(similarity_of(person_template(0), person_template(0, 0.6f, 1)));
    for (ZEVA_TrackerHandle h : {onePass, faceByFace}) {
        ASSERT_EQ(ZEVA_SetTrackerParameter(h, "ContinuousVideoFeed", "false"), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_SetTrackerParameter(h, "Threshold", threshold.c_str()), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_SetTrackerParameter(h, "MemoryLimit", "12"), ZEVA_SUCCESS);
    }
    ASSERT_EQ(ZEVA_SetTrackerParameter(faceByFace, "UseLoadedSimilarityCache", "1"), ZEVA_SUCCESS);
    for (int frame = 0; frame < 12; ++frame) {
        std::vector<TFaceInfo> faces;
        for (int slot = 0; slot < 5; ++slot) {
            // Persons 0..7 rotate through the slots; noise axes vary the
            // templates so records are learnt, evicted and merged.
            const int person = (frame + slot) % 8;
            faces.push_back(
                face_at(slot, person_template(person, 0.97f + 0.01f * float(slot % 3), 128 + (frame * 5 + slot) % 128)));
        }
        faces.push_back(face_at(5, person_template(frame % 8)));  // the same person twice in one frame
        // Every third frame a face between two persons, which merges them.
        if (frame % 3 == 2) faces.push_back(face_at(6, person_template((frame + 5) % 8, 0.7071f, (frame + 6) % 8)));
        const FeedResult a = feed(onePass, 0, faces), b = feed(faceByFace, 0, faces);
        ASSERT_EQ(a.status, ZEVA_SUCCESS);
        ASSERT_EQ(a.ids, b.ids) << "frame " << frame;

        for (int64_t id : a.ids) {
            char ta[256] = {}, tb[256] = {};
            ASSERT_EQ(ZEVA_GetTrackerFacialAttribute(onePass, 0, id, "Confidence;FaceNum", ta, sizeof ta),
                      ZEVA_GetTrackerFacialAttribute(faceByFace, 0, id, "Confidence;FaceNum", tb, sizeof tb));
            EXPECT_STREQ(ta, tb);
        }
    }
    TTracker& x = tracker_of(onePass);
    TTracker& y = tracker_of(faceByFace);
    ASSERT_EQ(x.memory.size(), y.memory.size());
    for (size_t i = 0; i < x.memory.size(); ++i) {
        EXPECT_EQ(x.memory[i].ID, y.memory[i].ID);
        EXPECT_EQ(x.memory[i].faceID, y.memory[i].faceID);
    }
    EXPECT_EQ(x.idReassignment, y.idReassignment);
    EXPECT_FALSE(x.idReassignment.empty()) << "the scenario merges identities";
}

}  // namespace
