// The attribute text of tracked faces: item forms and statuses, smoothing
// over the stored frames, and the attribute groups of analysed faces.
#include <cmath>
#include <limits>
#include <utility>

#include "identity_harness.h"
#include "tracker/attribute_groups.h"
#include "tracker/tracked_attributes.h"
#include "tracker_test_util.h"

namespace {

class TrackedAttributeTest : public TrackerTest {
protected:
    ZEVA_TrackerHandle h = 0;
    void SetUp() override {
        TrackerTest::SetUp();
        h = create();
        ASSERT_EQ(ZEVA_SetTrackerParameter(h, "ContinuousVideoFeed", "false"), ZEVA_SUCCESS);
    }
    void set(const char* name, const std::string& value) {
        ASSERT_EQ(ZEVA_SetTrackerParameter(h, name, value.c_str()), ZEVA_SUCCESS) << name;
    }
    void smoothing_off() {
        for (const char* name : {"SmoothAttributeAge", "SmoothAttributeExpressionSmile",
                                 "SmoothAttributeExpressionEyesOpen", "SmoothAttributeLiveness"})
            set(name, "false");
    }
    // One frame with one face; returns its identity ID.
    int64_t feed_one(const TFaceInfo& face) {
        const FeedResult r = feed(h, 0, {face});
        EXPECT_EQ(r.status, ZEVA_SUCCESS);
        EXPECT_EQ(r.ids.size(), 1u);
        return r.ids.empty() ? -1 : r.ids[0];
    }
    int64_t sequence_of(int64_t id) {
        TTracker& t = tracker_of(h);
        auto_rwlocker cams(t.mtxCameras, auto_rwlocker::reader);
        for (const auto& e : *t.cameras.at(0)->currentFrame)
            if (e.second->ID == id) return e.first;
        return -1;
    }
    // Status and text of a request; "<untouched>" when the buffer kept its fill.
    std::pair<int, std::string> ask(int64_t id, const char* names, int64_t size = 512, bool bySequence = false) {
        char buffer[512];
        std::memset(buffer, '#', sizeof buffer);
        buffer[sizeof buffer - 1] = '\0';
        const int status = bySequence ? ZEVA_GetTrackerFacialAttributeBySequenceID(h, 0, id, names, buffer, size)
                                      : ZEVA_GetTrackerFacialAttribute(h, 0, id, names, buffer, size);
        const std::string text = buffer[0] == '#' ? "<untouched>" : buffer;
        return {status, text};
    }
    float value(int64_t id, const char* names, const char* valueName, bool bySequence = false) {
        const auto r = ask(id, names, 512, bySequence);
        EXPECT_EQ(r.first, ZEVA_SUCCESS) << names;
        float v = -1.0f;
        EXPECT_EQ(ZEVA_GetValueConfidence(r.second.c_str(), valueName, &v), ZEVA_SUCCESS) << r.second;
        return v;
    }
};

// A face with every group computed.
TFaceInfo full_face() {
    TFaceInfo f = face_at(0, person_template(1));
    f.ageValid = 1;
    const float groups[8] = {1, 1, 0, 0, 0, 0, 0, 1};  // expected age 76 / 3
    std::memcpy(f.ageGroups, groups, sizeof groups);
    f.expressionValid = 1;
    f.smile = 0.5f;
    f.eyesOpen = 0.125f;
    f.anglesValid = 1;
    f.roll = 1.5f;
    f.pan = -2.25f;
    f.tilt = 1.5e-05f;
    f.genderValid = 1;
    f.female = 0.25f;
    f.livenessValid = 1;
    f.liveness = 0.875f;
    f.livenessErrorValid = 1;
    std::strcpy(f.livenessError, "too dark");
    f.imageQualityValid = 1;
    f.imageQuality = 0.0625f;
    return f;
}

TEST_F(TrackedAttributeTest, ItemTextsAndNameForms) {
    smoothing_off();
    const int64_t id = feed_one(full_face());
    int64_t faceNum = 0;
    {
        TTracker& t = tracker_of(h);
        auto_rwlocker cams(t.mtxCameras, auto_rwlocker::reader);
        faceNum = t.cameras.at(0)->currentFrame->begin()->second->faceID;
    }
    const std::string num = std::to_string(faceNum);
    struct Case {
        const char* names;
        int status;
        std::string text;
    } cases[] = {
        {"Age;Gender", ZEVA_SUCCESS, "Age=25.3;Male=0.75;Female=0.25"},
        {"Gender;", ZEVA_SUCCESS, "Male=0.75;Female=0.25"},
        {"Gender;Gender", ZEVA_SUCCESS, "Male=0.75;Female=0.25;Male=0.75;Female=0.25"},
        {"Expression", ZEVA_SUCCESS, "Smile=0.5;EyesOpen=0.125"},
        {"Angles", ZEVA_SUCCESS, "Roll=1.5;Pan=-2.25;Tilt=1.5e-05"},
        {"Liveness", ZEVA_SUCCESS, "Liveness=0.875"},
        {"LivenessError", ZEVA_SUCCESS, "LivenessError=too dark;"},
        {"LivenessError;ImageQuality", ZEVA_SUCCESS, "LivenessError=too dark;;ImageQuality=0.0625"},
        {"FaceNum;Age", ZEVA_SUCCESS, num + ";Age=25.3"},
        {"Confidence", ZEVA_SUCCESS, "Confidence=0"},
        {";", ZEVA_E_BAD_ATTRIBUTE_NAME, "<untouched>"},
        {";Gender", ZEVA_E_BAD_ATTRIBUTE_NAME, "<untouched>"},
        {"Gender;;Age", ZEVA_E_BAD_ATTRIBUTE_NAME, "<untouched>"},
        {"gender", ZEVA_E_BAD_ATTRIBUTE_NAME, "<untouched>"},
        {"Gender; Age", ZEVA_E_BAD_ATTRIBUTE_NAME, "<untouched>"},
        {"AgeGroups", ZEVA_E_BAD_ATTRIBUTE_NAME, "<untouched>"},
        {"", ZEVA_E_BAD_ARGUMENT, "<untouched>"},
    };
    for (const Case& c : cases) {
        const auto r = ask(id, c.names);
        EXPECT_EQ(r.first, c.status) << c.names;
        EXPECT_EQ(r.second, c.text) << c.names;
        EXPECT_EQ(ask(sequence_of(id), c.names, 512, true), r) << c.names;
    }
    // Repeated calls between feeds give the same text.
    EXPECT_EQ(ask(id, "Age;Expression;Liveness"), ask(id, "Age;Expression;Liveness"));
}

TEST_F(TrackedAttributeTest, StatusesAndBufferSizes) {
    smoothing_off();
    TFaceInfo face = full_face();
    face.ageValid = 0;
    face.livenessErrorValid = 2;  // only exactly 1 counts
    const int64_t id = feed_one(face);
    char buffer[64];
    EXPECT_EQ(ZEVA_GetTrackerFacialAttribute(h, 0, id, nullptr, buffer, 64), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetTrackerFacialAttribute(h, 0, id, "Gender", nullptr, 64), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetTrackerFacialAttribute(h, 0, id, "Gender", buffer, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetTrackerFacialAttribute(h, 0, id, "Gender", buffer, -8), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetTrackerFacialAttribute(h + 7, 0, id, "Gender", buffer, 64), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetTrackerFacialAttribute(h, 5, id, "Gender", buffer, 64), ZEVA_E_NO_SUCH_CAMERA);
    EXPECT_EQ(ZEVA_GetTrackerFacialAttribute(h, 0, id + 100, "Gender", buffer, 64), ZEVA_E_NO_SUCH_ID);
    EXPECT_EQ(ZEVA_GetTrackerFacialAttributeBySequenceID(h, 0, 999, "Gender", buffer, 64), ZEVA_E_NO_SUCH_ID);

    EXPECT_EQ(ask(id, "Gender;Age").first, ZEVA_E_VALUE_ABSENT);
    EXPECT_EQ(ask(id, "Gender;Age").second, "<untouched>");
    EXPECT_EQ(ask(id, "LivenessError").first, ZEVA_E_VALUE_ABSENT);
    EXPECT_EQ(ask(id, "Gender").first, ZEVA_SUCCESS);
    // The first failing item decides.
    EXPECT_EQ(ask(id, "Age;Bogus").first, ZEVA_E_VALUE_ABSENT);
    EXPECT_EQ(ask(id, "Bogus;Age").first, ZEVA_E_BAD_ATTRIBUTE_NAME);

    const std::string text = "Male=0.75;Female=0.25";
    const int64_t exact = int64_t(text.size()) + 1;
    EXPECT_EQ(ask(id, "Gender", exact), std::make_pair(ZEVA_SUCCESS, text));
    EXPECT_EQ(ask(id, "Gender", exact - 1), std::make_pair(ZEVA_E_SHORT_BUFFER, std::string("<untouched>")));

    // A face with nothing computed still has its confidence and face ID.
    TFaceInfo bare = face_at(0, person_template(2));
    const int64_t bareID = feed_one(bare);
    EXPECT_EQ(ask(bareID, "Confidence;FaceNum").first, ZEVA_SUCCESS);
    for (const char* item : {"Age", "Gender", "Expression", "Angles", "Liveness", "LivenessError", "ImageQuality"})
        EXPECT_EQ(ask(bareID, item).first, ZEVA_E_VALUE_ABSENT) << item;

}

TEST_F(TrackedAttributeTest, SmileSmoothedOverStoredFrames) {
    // 0.8, 0.6, then 0.8 in the current frame: weights 1, 0.8484, 0.9824.
    int64_t id = -1;
    for (float smile : {0.8f, 0.6f, 0.8f}) {
        TFaceInfo f = full_face();
        f.smile = smile;
        id = feed_one(f);
    }
    EXPECT_NEAR(value(id, "Expression", "Smile"), 0.7401f, 1e-4f);
    EXPECT_NEAR(value(sequence_of(id), "Expression", "Smile", true), 0.7401f, 1e-4f);
    // Eyes open stayed constant: any scales keep it.
    EXPECT_FLOAT_EQ(value(id, "Expression", "EyesOpen"), 0.125f);
    set("SmoothAttributeExpressionSmile", "false");
    EXPECT_FLOAT_EQ(value(id, "Expression", "Smile"), 0.8f);
}

TEST_F(TrackedAttributeTest, SmoothingSkipsFramesWithoutTheValue) {
    // The middle frame has no expression: the stored 0.6 is match 1.
    int64_t id = -1;
    for (int frame = 0; frame < 4; ++frame) {
        TFaceInfo f = full_face();
        const float smiles[] = {0.8f, 0.6f, 0.1f, 0.8f};
        f.smile = smiles[frame];
        f.expressionValid = frame == 2 ? 0 : 1;
        id = feed_one(f);
    }
    EXPECT_NEAR(value(id, "Expression", "Smile"), 0.7401f, 1e-4f);
    EXPECT_NEAR(value(sequence_of(id), "Expression", "Smile", true), 0.7401f, 1e-4f);
}

TEST_F(TrackedAttributeTest, FirstFrameAndFarValues) {
    TFaceInfo f = full_face();
    const int64_t first = feed_one(f);
    EXPECT_FLOAT_EQ(value(first, "Expression", "Smile"), 0.5f);
    EXPECT_NEAR(value(first, "Age", "Age"), 76.0f / 3.0f, 0.05f);
    // A stored value far from the reference (ten times the scale) barely
    // moves it. (Smile is a probability: a host list with a smile beyond 1
    // is refused.)
    set("AttributeExpressionSmileSmoothingSpatial", "0.1");
    f.smile = 0.0f;
    feed_one(f);
    f.smile = 1.0f;
    const int64_t id = feed_one(f);
    EXPECT_NEAR(value(id, "Expression", "Smile"), 1.0f, 1e-3f);
    // A spatial scale of 0 keeps the reference, equal values included.
    set("AttributeExpressionSmileSmoothingSpatial", "0");
    EXPECT_FLOAT_EQ(value(id, "Expression", "Smile"), 1.0f);
}

TEST_F(TrackedAttributeTest, AgeGroupsSmoothedApartAndZeroGroups) {
    set("AttributeAgeSmoothingSpatial", "1000");
    set("AttributeAgeSmoothingTemporal", "1000");
    TFaceInfo f = full_face();
    const float older[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(f.ageGroups, older, sizeof older);
    feed_one(f);
    const float younger[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(f.ageGroups, younger, sizeof younger);
    const int64_t id = feed_one(f);
    // Near-equal weights: each group is about half, the age about (1 + 70) / 2.
    EXPECT_NEAR(value(id, "Age", "Age"), 35.5f, 0.1f);
    set("SmoothAttributeAge", "false");
    EXPECT_FLOAT_EQ(value(id, "Age", "Age"), 1.0f);
    // All groups zero: no age to weigh, reported as 0.
    std::memset(f.ageGroups, 0, sizeof f.ageGroups);
    EXPECT_EQ(ask(feed_one(f), "Age").second, "Age=0");
}

TEST_F(TrackedAttributeTest, LivenessNeedsEnoughStoredValues) {
    set("LivenessFramesCount", "3");
    int64_t id = -1;
    const float values[] = {0.9f, 0.9f, 0.1f};
    for (int frame = 0; frame < 3; ++frame) {
        TFaceInfo f = full_face();
        f.liveness = values[frame];
        id = feed_one(f);
        if (frame < 2) {
            EXPECT_EQ(ask(sequence_of(id), "Liveness", 512, true).first, ZEVA_E_VALUE_ABSENT);
        }
    }
    // Weights 0.4066, 0.4066, 0.9048 against a plain mean of 0.6333.
    EXPECT_NEAR(value(id, "Liveness", "Liveness"), 0.4786f, 1e-4f);
    EXPECT_NEAR(value(sequence_of(id), "Liveness", "Liveness", true), 0.4786f, 1e-4f);

    struct Case {
        const char* count;
        int status;
    } cases[] = {{"0", ZEVA_SUCCESS}, {"1", ZEVA_SUCCESS}, {"3", ZEVA_SUCCESS}, {"4", ZEVA_E_VALUE_ABSENT},
                 {"-1", ZEVA_E_VALUE_ABSENT}};
    for (const Case& c : cases) {
        set("LivenessFramesCount", c.count);
        EXPECT_EQ(ask(id, "Liveness").first, c.status) << c.count;
    }
    // More than the camera keeps: never available.
    set("PrevFrameCount", "5");
    set("LivenessFramesCount", "6");
    for (int frame = 0; frame < 8; ++frame) id = feed_one(full_face());
    EXPECT_EQ(ask(id, "Liveness").first, ZEVA_E_VALUE_ABSENT);
    // Every weight underflowing (0 / 0 taken plainly): the weights relative
    // to the heaviest give the lowest value, the mean's limit.
    set("LivenessFramesCount", "1");
    set("AttributeLivenessSmoothingAlpha", "1e30");
    EXPECT_EQ(ask(id, "Liveness").second, "Liveness=0.875");
}

// Weights that overflow or underflow in single precision: before, alpha
// -2147483648 gave inf / inf, "Liveness=nan".
TEST(LivenessMean, ExtremeAlphasGiveTheMeansLimits) {
    const float values[] = {0.9f, 0.9f, 0.1f};
    EXPECT_NEAR(LowValueWeightedMean(values, 3, 1.0f), 0.4786f, 1e-4f);
    EXPECT_FLOAT_EQ(LowValueWeightedMean(values, 3, -2147483648.0f), 0.9f);
    EXPECT_FLOAT_EQ(LowValueWeightedMean(values, 3, 3.4e38f), 0.1f);
    EXPECT_FLOAT_EQ(LowValueWeightedMean(values, 3, -3.4e38f), 0.9f);
    EXPECT_FLOAT_EQ(LowValueWeightedMean(values, 3, 0.0f), (0.9f + 0.9f + 0.1f) / 3.0f);
    EXPECT_EQ(LowValueWeightedMean(values, 0, 1.0f), 0.0f);
    const auto r = LowValueWeightedMean(values, 3, 200.0f);  // exp(-180) underflows, exp(-20) does not
    EXPECT_TRUE(r >= 0.1f && r <= 0.9f) << r;
}

// Host records with values the tracker cannot compute with (NaN, infinities,
// probabilities out of 0..1, which summed overflow) are refused before
// anything is fed: before, they came back as "Age=nan;Female=inf". Finite
// values outside any probability, where the item has no range, are kept and
// read back, exponent forms included.
TEST_F(TrackedAttributeTest, HostValuesThatCannotBeComputedWithAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* what;
        void (*spoil)(TFaceInfo&, float);
        float value;
    } spoilt[] = {
        {"age group NaN", [](TFaceInfo& f, float v) { f.ageGroups[3] = v; }, nan},
        {"age group 3e38", [](TFaceInfo& f, float v) { f.ageGroups[0] = v; }, 3e38f},
        {"female inf", [](TFaceInfo& f, float v) { f.female = v; }, inf},
        {"female -0.5", [](TFaceInfo& f, float v) { f.female = v; }, -0.5f},
        {"smile NaN", [](TFaceInfo& f, float v) { f.smile = v; }, nan},
        {"eyes open 2", [](TFaceInfo& f, float v) { f.eyesOpen = v; }, 2.0f},
        {"pan -inf", [](TFaceInfo& f, float v) { f.pan = v; }, -inf},
        {"liveness NaN", [](TFaceInfo& f, float v) { f.liveness = v; }, nan},
        {"image quality inf", [](TFaceInfo& f, float v) { f.imageQuality = v; }, inf},
        {"confidence NaN", [](TFaceInfo& f, float v) { f.confidence = v; }, nan},
        {"rotation NaN", [](TFaceInfo& f, float v) { f.facePosition.rotation = v; }, nan},
        {"descriptor inf", [](TFaceInfo& f, float v) { f.faceTemplate.descriptor[7] = v; }, inf},
    };
    TTracker& t = tracker_of(h);
    for (const auto& c : spoilt) {
        TFaceInfo bad = full_face();
        c.spoil(bad, c.value);
        const int64_t framesBefore = t.frameCounter;
        EXPECT_EQ(feed(h, 0, {full_face(), bad}).status, ZEVA_E_BAD_ARGUMENT) << c.what;
        EXPECT_EQ(t.frameCounter, framesBefore) << c.what;  // nothing fed
    }
    // Behind a validity byte of 0 a value is never read, so not checked.
    TFaceInfo unread = full_face();
    unread.genderValid = 0;
    unread.female = nan;
    EXPECT_EQ(feed(h, 0, {unread}).status, ZEVA_SUCCESS);

    smoothing_off();
    TFaceInfo wide = full_face();
    wide.imageQuality = 3e38f;
    wide.roll = -3e38f;
    const int64_t id = feed_one(wide);
    const auto r = ask(id, "ImageQuality;Angles");
    ASSERT_EQ(r.first, ZEVA_SUCCESS);
    for (const auto& item : {std::make_pair("ImageQuality", 3e38f), std::make_pair("Roll", -3e38f)}) {
        float v = 0.0f;
        EXPECT_EQ(ZEVA_GetValueConfidence(r.second.c_str(), item.first, &v), ZEVA_SUCCESS) << r.second;
        EXPECT_FLOAT_EQ(v, item.second) << r.second;
    }
    // A liveness alpha whose weights overflow.
    set("SmoothAttributeLiveness", "true");
    set("LivenessFramesCount", "1");
    set("AttributeLivenessSmoothingAlpha", "-2147483648");
    EXPECT_EQ(ask(id, "Liveness").second, "Liveness=0.875");
}

TEST_F(TrackedAttributeTest, OtherIdentitiesDoNotCount) {
    // Two people side by side; each one's smoothing sees only its own faces.
    int64_t a = -1, b = -1;
    for (float smile : {0.2f, 0.2f}) {
        TFaceInfo fa = full_face(), fb = face_at(1, person_template(2));
        fa.smile = smile;
        fb.expressionValid = 1;
        fb.smile = 0.9f;
        const FeedResult r = feed(h, 0, {fa, fb});
        ASSERT_EQ(r.ids.size(), 2u);
        a = r.ids[0];
        b = r.ids[1];
    }
    ASSERT_NE(a, b);
    EXPECT_FLOAT_EQ(value(a, "Expression", "Smile"), 0.2f);
    EXPECT_FLOAT_EQ(value(b, "Expression", "Smile"), 0.9f);
}

// Reading attribute texts goes through the library's exported reader.
class AttributeGroupsTest : public LibraryTest {};

TEST_F(AttributeGroupsTest, FromRequestAndText) {
    AttributeRequest all;
    all.gender = all.expression = all.age = all.angles = all.liveness = true;
    EXPECT_EQ(AttributeRequestText(all), "Gender;Expression;AgeGroups;Angles;Liveness;");
    AttributeRequest ageOnly;
    ageOnly.age = true;
    EXPECT_EQ(AttributeRequestText(ageOnly), "AgeGroups;");

    const char* text =
        "Male=0.25; Female=0.75; Smile=0.5; 0-2=0.1; 4-6=0.2; 8-13=0.3; 15-20=0.4; 25-32=0.5; 38-43=0.6; "
        "48-53=0.7; 60-=0.8; Roll=1; Pan=2; Tilt=3; Liveness=0.9";
    FaceAttributeGroups g = ReadAttributeGroups(all, ZEVA_SUCCESS, text);
    EXPECT_TRUE(g.gender.valid);
    EXPECT_FLOAT_EQ(g.gender.female, 0.75f);
    EXPECT_FALSE(g.expression.valid) << "EyesOpen is missing, so the group is not kept";
    EXPECT_FLOAT_EQ(g.expression.smile, 0.0f);
    EXPECT_TRUE(g.age.valid);
    EXPECT_FLOAT_EQ(g.age.groups[7], 0.8f);
    EXPECT_TRUE(g.angles.valid);
    EXPECT_FLOAT_EQ(g.angles.tilt, 3.0f);
    EXPECT_TRUE(g.liveness.valid);

    // Groups not asked for and failed calls give nothing.
    EXPECT_FALSE(ReadAttributeGroups(ageOnly, ZEVA_SUCCESS, text).gender.valid);
    const FaceAttributeGroups failed = ReadAttributeGroups(all, ZEVA_E_MODEL, text);
    EXPECT_FALSE(failed.gender.valid || failed.age.valid || failed.angles.valid || failed.liveness.valid);

    TFaceInfo record;
    std::memset(&record, 0x5a, sizeof record);
    StoreAttributeGroups(g, record);
    EXPECT_EQ(record.genderValid, 1);
    EXPECT_FLOAT_EQ(record.female, 0.75f);
    EXPECT_EQ(record.expressionValid, 0);
    EXPECT_FLOAT_EQ(record.smile, 0.0f);
    EXPECT_EQ(record.ageValid, 1);
    EXPECT_FLOAT_EQ(record.ageGroups[3], 0.4f);
    EXPECT_EQ(record.livenessValid, 1);
    EXPECT_FLOAT_EQ(record.liveness, 0.9f);
}

TEST_F(TrackedAttributeTest, FailedGenderNeverEntersTheMean) {
    // Frames with female 0.8, a failed request, then 0.6: the mean is 0.7.
    int64_t id = -1;
    for (int frame = 0; frame < 3; ++frame) {
        TFaceInfo f = face_at(0, person_template(4));
        FaceAttributeGroups g;
        g.gender.valid = frame != 1;
        g.gender.female = frame == 0 ? 0.8f : 0.6f;
        StoreAttributeGroups(g, f);
        id = feed_one(f);
    }
    EXPECT_NEAR(value(id, "Gender", "Female"), 0.7f, 1e-6f);
}

TEST_F(TrackedAttributeTest, FacesStoredBeforeAMergeKeepTheirID) {
    // A (smile 0.2) and B (smile 0.9) side by side for two frames.
    TFaceInfo a = face_at(0, person_template(1)), b = face_at(1, person_template(2));
    a.expressionValid = b.expressionValid = 1;
    a.smile = 0.2f;
    b.smile = 0.9f;
    std::vector<int64_t> ids;
    for (int frame = 0; frame < 2; ++frame) ids = feed(h, 0, {a, b}).ids;
    ASSERT_EQ(ids.size(), 2u);
    const int64_t idA = std::min(ids[0], ids[1]), idB = std::max(ids[0], ids[1]);
    // One name for both merges B into A at the next feed; B alone follows.
    ASSERT_EQ(ZEVA_SetName(h, idA, "Ann"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetName(h, idB, "Ann"), ZEVA_SUCCESS);
    ASSERT_EQ(feed_one(b), idA);
    // By identity ID: B's own earlier faces carry the retired ID and do not
    // count; A's earlier faces (0.2, matches 1 and 2) do.
    const float w1 = BilateralWeight(0.2f, 0.9f, 0.5f, 1.0f, 15.0f), w2 = BilateralWeight(0.2f, 0.9f, 0.5f, 2.0f, 15.0f);
    EXPECT_NEAR(value(idA, "Expression", "Smile"), (0.9f + 0.2f * (w1 + w2)) / (1.0f + w1 + w2), 1e-5f);
    // By sequence ID the track is B's throughout.
    EXPECT_FLOAT_EQ(value(sequence_of(idA), "Expression", "Smile", true), 0.9f);
}

TEST(AttributeNumbers, GeneralNotation) {
    struct Case {
        float value;
        int digits;
        const char* text;
    } cases[] = {{25.3333f, 3, "25.3"}, {100.0f, 3, "100"}, {1234.5f, 3, "1.23e+03"}, {1.5e-05f, 6, "1.5e-05"},
                 {0.0001f, 6, "0.0001"}, {0.5f, 6, "0.5"}, {-2.25f, 6, "-2.25"}, {std::nanf(""), 6, "nan"},
                 {-std::nanf(""), 3, "nan"}};
    for (const Case& c : cases) EXPECT_EQ(FormatAttributeNumber(c.value, c.digits), c.text) << c.text;
}

}  // namespace
