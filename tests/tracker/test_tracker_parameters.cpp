/*
 * Tests tracker parameters: default values and the default text, typed parsing that refuses texts
 * that are no value of their type, multiple-parameter texts with their error positions, special
 * names computed from memory, names that act on the tracker's context or cameras, and the
 * ParameterSet container with its typed cache. It also covers loading a similarity cache file and
 * setting the cache remap. Read through the parameter helper, an unknown name comes back as the
 * error code in angle brackets.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "detection/detection_snapshot.h"
#include "frame/parameters.h"
#include "pool/parallel_for.h"
#include "tracker/similarity_cache.h"
#include "tracker_test_util.h"

namespace {

using TrackerParameters = TrackerTest;

TEST_F(TrackerParameters, DefaultsReadBackAsTheirTexts) {
    const ZEVA_TrackerHandle h = create();
    const struct {
        const char* name;
        const char* text;
    } table[] = {
        {"HandleArbitraryRotations", "false"}, {"InternalResizeWidth", "256"},
        {"Threshold", "0.992"},                {"Threshold2", "0.998"},
        {"AttributeAgeSmoothingSpatial", "1.0"}, {"MemoryLimit", "2150"},
        {"FaceDetectionModel", "default"},     {"TrimFacesWithUncertainFacialFeatures", "true"},
        {"DetectActions", "false"},            {"FacialFeatureDeviationThreshold", "0.12"},
    };
    for (const auto& row : table) EXPECT_EQ(parameter(h, row.name), row.text) << row.name;
    // A fresh tracker holds 49 entries, matching the count of pairs in the default text.
    EXPECT_EQ(tracker_of(h).params.entries().size(), 49u);
    EXPECT_EQ(parameter(h, "NoSuchName"), "<" + std::to_string(ZEVA_E_NAME_ABSENT) + ">");
}

TEST_F(TrackerParameters, DefaultTextHasTheFortyNinePairsInOrder) {
    // With 8 threads the jitter pair reads 3, which agrees with JitterSuppressionForThreads(8) in
    // the table below.
    const std::string text = DefaultTrackerParameterText(8);
    // rfind with position 0 returns 0 only when the text starts with the given pairs.
    EXPECT_EQ(text.rfind("HandleArbitraryRotations = false; DetermineFaceRotationAngle = false;", 0), 0u);
    EXPECT_NE(text.find("FacialFeatureJitterSuppression = 3; DetectGender"), std::string::npos);
    // The last 30 characters are the separator and the final pair, so nothing trails it.
    EXPECT_EQ(text.substr(text.size() - 30), "; FaceDetectionModel = default");
}

TEST(TrackerJitter, ByThreadCount) {
    // Each row maps a thread count to the expected value: 0 and 1 give 0, 2 gives 1, 4 to 9 give
    // 3, and from 41 up it stays at 19.
    const int table[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {8, 3}, {9, 3},
                            {16, 7}, {41, 19}, {42, 19}, {1024, 19}};
    for (const auto& row : table) EXPECT_EQ(JitterSuppressionForThreads(row[0]), row[1]) << row[0];
}

TEST_F(TrackerParameters, JitterDefaultFollowsTheThreadsInUse) {
    ASSERT_EQ(ZEVA_SetNumThreads(1), ZEVA_SUCCESS);
    EXPECT_EQ(parameter(create(), "FacialFeatureJitterSuppression"), "0");
    ASSERT_EQ(ZEVA_SetNumThreads(8), ZEVA_SUCCESS);
    EXPECT_EQ(parameter(create(), "FacialFeatureJitterSuppression"),
              std::to_string(JitterSuppressionForThreads(GET_NUM_THREADS())));
}

TEST_F(TrackerParameters, GetChecksArgumentsAndBufferSize) {
    const ZEVA_TrackerHandle h = create();
    char text[6];
    EXPECT_EQ(ZEVA_GetTrackerParameter(h, nullptr, text, 6), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetTrackerParameter(h, "Threshold", nullptr, 6), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetTrackerParameter(h, "Threshold", text, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetTrackerParameter(99, "Threshold", text, 6), ZEVA_E_BAD_ARGUMENT);
    std::memset(text, 'x', sizeof text);
    // "0.992" needs 6 bytes with its terminator, so a size of 5 is short, and the buffer is left
    // untouched.
    EXPECT_EQ(ZEVA_GetTrackerParameter(h, "Threshold", text, 5), ZEVA_E_SHORT_BUFFER);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(ZEVA_GetTrackerParameter(h, "Threshold", text, 6), ZEVA_SUCCESS);
    EXPECT_STREQ(text, "0.992");
}

TEST_F(TrackerParameters, SpecialNames) {
    const ZEVA_TrackerHandle h = create();
    EXPECT_EQ(parameter(h, "MemorySize"), "0");
    // With empty memory the ID list is empty, and its length of 1 counts only the terminator.
    EXPECT_EQ(parameter(h, "GetAllIDs"), "");
    EXPECT_EQ(parameter(h, "GetAllIDsStringLength"), "1");
    {
        TTracker& t = tracker_of(h);
        // Records go in directly under the writer lock on mtxMemory, as a feed would hold it.
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
        for (int64_t id : {12, 3, 12}) t.memory.push_back(make_record(id, 0, false, 0));
    }
    EXPECT_EQ(parameter(h, "MemorySize"), "3");
    // ID 12 is stored twice, yet the list is sorted and has no duplicates: "3;12;" is 5
    // characters, plus the terminator makes 6.
    EXPECT_EQ(parameter(h, "GetAllIDs"), "3;12;");
    EXPECT_EQ(parameter(h, "GetAllIDsStringLength"), "6");
    // A stored text comes first.
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "MemorySize", "lots"), ZEVA_SUCCESS);
    EXPECT_EQ(parameter(h, "MemorySize"), "lots");
}

TEST_F(TrackerParameters, MultipleParameterPositions) {
    const struct {
        const char* text;
        int status;
        // position is the offset reported for a failure. In "A=1;;" the second ';' at 4 starts an
        // empty pair; for a refused value it is just past the pair, so
        // "TrimOutOfScreenFaces=maybe; A=2" reports 27, the character after its ';', and "A=1;
        // TrimOutOfScreenFaces=no" reports 28, the text's end.
        int position;  // -1: not written
    } table[] = {
        {"", ZEVA_SUCCESS, -1},
        {"A=1; B = 2 ;C=x.y/z", ZEVA_SUCCESS, -1},
        {"A=1;;", ZEVA_E_PARSE, 4},
        {"A 1", ZEVA_E_PARSE, 1},
        {"A=;", ZEVA_E_PARSE, 2},
        {"A=1 B", ZEVA_E_PARSE, 3},
        {";", ZEVA_E_PARSE, 0},
        {"A=1;#rest", ZEVA_E_PARSE, 4},
        {"A=1; #", ZEVA_E_PARSE, 5},
        {"A=1#", ZEVA_E_PARSE, 3},
        {"A=", ZEVA_E_PARSE, 2},
        {"TrimOutOfScreenFaces=maybe; A=2", ZEVA_E_BAD_ARGUMENT, 27},
        {"A=1; TrimOutOfScreenFaces=no", ZEVA_E_BAD_ARGUMENT, 28},
    };
    for (const auto& row : table) {
        const ZEVA_TrackerHandle h = create();
        int position = -1;
        EXPECT_EQ(ZEVA_SetTrackerMultipleParameters(h, row.text, &position), row.status) << row.text;
        EXPECT_EQ(position, row.position) << row.text;
        // A fresh tracker for each row keeps pairs applied by one row from affecting the next.
        ZEVA_FreeTracker(h);
    }
    const ZEVA_TrackerHandle h = create();
    int position = -1;
    EXPECT_EQ(ZEVA_SetTrackerMultipleParameters(h, "A=1 ; B= 2;C =3", &position), ZEVA_SUCCESS);
    EXPECT_EQ(parameter(h, "A") + parameter(h, "B") + parameter(h, "C"), "123");
    EXPECT_EQ(ZEVA_SetTrackerMultipleParameters(h, "D=4;;", &position), ZEVA_E_PARSE);
    EXPECT_EQ(parameter(h, "D"), "4");  // applied before the failure
    // A null position pointer or a null text is refused outright.
    EXPECT_EQ(ZEVA_SetTrackerMultipleParameters(h, "A=1", nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetTrackerMultipleParameters(h, nullptr, &position), ZEVA_E_BAD_ARGUMENT);
}

// A typed parameter takes only a whole value of its type: before, "abc",
// "", "nan", "1e999" and "0,99" were stored and read as 0, so that a
// "Threshold" of "0,99" gave six people one identity.
TEST_F(TrackerParameters, TextsThatAreNoValueOfTheirTypeAreRefused) {
    const char* const ints[] = {"InternalResizeWidth",  "FaceDetectionThreshold", "RecognitionPrecision",
                                "FacialFeatureJitterSuppression", "LivenessFramesCount", "DetectFaceOnceEvery",
                                "PrevFrameCount",       "MemoryLimit"};
    const char* const floats[] = {"FacialFeatureSmoothingSpatial",  "FacialFeatureSmoothingTemporal",
                                  "AttributeExpressionSmileSmoothingSpatial",
                                  "AttributeExpressionSmileSmoothingTemporal",
                                  "AttributeExpressionEyesOpenSmoothingSpatial",
                                  "AttributeExpressionEyesOpenSmoothingTemporal",
                                  "AttributeLivenessSmoothingAlpha", "AttributeAgeSmoothingSpatial",
                                  "AttributeAgeSmoothingTemporal",  "Threshold", "Threshold2", "ThresholdFeed",
                                  "FaceTrackingDistance",           "FacialFeatureDeviationThreshold"};
    const char* const bools[] = {"RecognizeFaces", "ContinuousVideoFeed", "DistinctIDsWithinFrame", "Learning"};
    // None of these is a whole number or float: empty, NaN or infinite values, out-of-range
    // exponents, a decimal comma, hexadecimal, doubled signs, incomplete exponents and trailing
    // characters including a newline.
    const char* const neverNumbers[] = {"abc", "", "nan", "-nan", "inf", "1e999", "0,99", "1 2", "0.5x",
                                        "0x10", "--1", "+-1", "1e", "e5", ".", "- 1", "1\n"};
    const struct {
        const char* text;
        bool isInt, isFloat;
    } numbers[] = {
        {"7", true, true},          {"-2147483648", true, true}, {"+2147483647", true, true},
        {" 12", true, true},        {"2147483648", false, true}, {"99999999999999999999", false, true},
        {"2.5", false, true},       {"-.5", false, true},        {"1e-3", false, true},
        {"3.4e38", false, true},    {"1e-50", false, true},      {"1e39", false, false},
        {"-3.5e38", false, false},
    };
    const ZEVA_TrackerHandle h = create();
    TTracker& t = tracker_of(h);
    // Checks that a refused text leaves the stored value unchanged and reports whether the status
    // was ZEVA_E_PARSE.
    const auto refused = [&](const char* name, const char* text) {
        const std::string before = parameter(h, name);
        const int status = ZEVA_SetTrackerParameter(h, name, text);
        EXPECT_EQ(parameter(h, name), before) << name << " = '" << text << "'";
        return status == ZEVA_E_PARSE;
    };
    for (const char* name : ints) {
        for (const char* text : neverNumbers) EXPECT_TRUE(refused(name, text)) << name << " = '" << text << "'";
        for (const auto& n : numbers) {
            const int status = ZEVA_SetTrackerParameter(h, name, n.text);
            EXPECT_EQ(status, n.isInt ? ZEVA_SUCCESS : ZEVA_E_PARSE) << name << " = " << n.text;
            if (n.isInt) {
                // std::stoi gives the expected value for every text accepted as an int, and
                // std::strtof does the same for floats below.
                EXPECT_EQ(t.params.get<int>(name), std::stoi(n.text)) << name << " = " << n.text;
            }
        }
    }
    for (const char* name : floats) {
        for (const char* text : neverNumbers) EXPECT_TRUE(refused(name, text)) << name << " = '" << text << "'";
        for (const auto& n : numbers) {
            const int status = ZEVA_SetTrackerParameter(h, name, n.text);
            EXPECT_EQ(status, n.isFloat ? ZEVA_SUCCESS : ZEVA_E_PARSE) << name << " = " << n.text;
            if (n.isFloat) {
                EXPECT_FLOAT_EQ(t.params.get<float>(name), std::strtof(n.text, nullptr)) << name << " = " << n.text;
            }
        }
    }
    for (const char* name : bools) {
        // These four flags refuse upper case, digits, "yes", empty text and trailing words; only
        // the lower-case form is shown accepted.
        for (const char* text : {"TRUE", "1", "yes", "", "true x"}) EXPECT_TRUE(refused(name, text)) << name;
        EXPECT_EQ(ZEVA_SetTrackerParameter(h, name, "false"), ZEVA_SUCCESS);
        EXPECT_FALSE(t.params.get<bool>(name));
    }
    // Names outside the table keep any text.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "MyOwnNote", "0,99 abc"), ZEVA_SUCCESS);
    // DetectActions is not among the typed names above, so "maybe" is stored.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "DetectActions", "maybe"), ZEVA_SUCCESS);

    // In a multiple-parameter text the pair with the bad value is not
    // applied and the text stops behind it; pairs before it stay applied.
    const struct {
        const char* text;
        int status;
        int position;
        const char* threshold;  // "Threshold" afterwards
    } texts[] = {
        {"Threshold=0.5; MemoryLimit=abc; Threshold2=0.9", ZEVA_E_PARSE, 31, "0.5"},
        {"Threshold=0,99", ZEVA_E_PARSE, 11, "0.992"},
        {"Threshold=1e999", ZEVA_E_PARSE, 15, "0.992"},
        {"Threshold=nan;", ZEVA_E_PARSE, 14, "0.992"},
        {"Threshold=0.99 ; MemoryLimit=12", ZEVA_SUCCESS, -1, "0.99"},
    };
    for (const auto& row : texts) {
        const ZEVA_TrackerHandle m = create();
        int position = -1;
        EXPECT_EQ(ZEVA_SetTrackerMultipleParameters(m, row.text, &position), row.status) << row.text;
        EXPECT_EQ(position, row.position) << row.text;
        EXPECT_EQ(parameter(m, "Threshold"), row.threshold) << row.text;
        EXPECT_EQ(parameter(m, "Threshold2"), "0.998") << row.text;
        // MemoryLimit becomes 12 only in the one row that succeeds.
        EXPECT_EQ(parameter(m, "MemoryLimit"), row.status == ZEVA_SUCCESS ? "12" : "2150") << row.text;
        ZEVA_FreeTracker(m);
    }
}

TEST_F(TrackerParameters, TrimFlagsActOnTheTrackersContext) {
    const ZEVA_TrackerHandle h = create();
    const int context = tracker_of(h).contextID;
    // Here "FALSE" and "TRUE" are accepted and change the flag in the tracker's own context.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "TrimOutOfScreenFaces", "FALSE"), ZEVA_SUCCESS);
    EXPECT_FALSE(GetParamsByID(context)->TrimOutOfScreenFaces);
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "TrimOutOfScreenFaces", "TRUE"), ZEVA_SUCCESS);
    EXPECT_TRUE(GetParamsByID(context)->TrimOutOfScreenFaces);
    EXPECT_EQ(parameter(h, "TrimOutOfScreenFaces"), "TRUE");
    // "yes" is refused with ZEVA_E_BAD_ARGUMENT and the context flag stays true, yet the text is
    // stored and reads back.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "TrimFacesWithUncertainFacialFeatures", "yes"), ZEVA_E_BAD_ARGUMENT);
    EXPECT_TRUE(GetParamsByID(context)->TrimFacesWithUncertainFacialFeatures);
    EXPECT_EQ(parameter(h, "TrimFacesWithUncertainFacialFeatures"), "yes");
    EXPECT_TRUE(get_paramTrimOutOfScreenFaces());  // the library-wide flag is untouched
    // With the context gone, the acting names fail and the special names give nothing.
    ASSERT_EQ(ZEVA_FreeContext_ID(context), ZEVA_SUCCESS);
    // Once the context is freed, names that act on it report ZEVA_E_GENERAL.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "TrimOutOfScreenFaces", "true"), ZEVA_E_GENERAL);
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "FaceDetectionModel", "default"), ZEVA_E_GENERAL);
}

TEST_F(TrackerParameters, ModelNamesReportTheirLoadersStatus) {
    const ZEVA_TrackerHandle h = create();
    // A model path that cannot be opened reports ZEVA_E_OPEN_INPUT; the context's detection
    // snapshot still holds the default model.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "FaceDetectionModel", "/no/such/model"), ZEVA_E_OPEN_INPUT);
    EXPECT_EQ(parameter(h, "FaceDetectionModel"), "/no/such/model");  // stored even so
    EXPECT_EQ(GetDetectionSnapshot(tracker_of(h).contextID).holder.name, "default");
    // The liveness runner reports what it reports today for a context model.
    int probe = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&probe), ZEVA_SUCCESS);
    // The tracker's status for a liveness model must equal the same call on a fresh context.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "LivenessModel", "default"),
              ZEVA_SetParameter_C("LivenessModel", "default", probe));
}

TEST_F(TrackerParameters, DeleteCamerasAndVideoFeedDiscontinuity) {
    const ZEVA_TrackerHandle h = create();
    TTracker& t = tracker_of(h);
    // Camera 5000000000 does not fit 32 bits, so camera indexes are 64-bit keys.
    for (int64_t camera : {0LL, 2LL, 5000000000LL}) ASSERT_EQ(stand_in_feed(h, camera), ZEVA_SUCCESS);
    // Sparse and 64-bit indexes are cleared; missing ones are not created.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "VideoFeedDiscontinuity", "2, 5000000000,7"), ZEVA_SUCCESS);
    EXPECT_EQ(t.cameras.size(), 3u);
    EXPECT_TRUE(t.cameras.at(2)->frames.empty());
    EXPECT_EQ(t.cameras.at(2)->currentFrame, &CameraData::dummy);
    EXPECT_EQ(t.cameras.at(5000000000LL)->framesFed, 0);
    EXPECT_EQ(t.cameras.at(0)->frames.size(), 1u);
    // parseList stops at the space, so only camera 0 is deleted and camera 2 stays.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "DeleteCameras", "0 2"), ZEVA_SUCCESS);  // reads 0 only
    EXPECT_EQ(t.cameras.count(0), 0u);
    EXPECT_EQ(t.cameras.count(2), 1u);
    // "x" parses to an empty list, so nothing is deleted and the call still succeeds.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "DeleteCameras", "x"), ZEVA_SUCCESS);
    EXPECT_EQ(t.cameras.size(), 2u);
    // These two names act once and are not stored.
    EXPECT_FALSE(t.params.contains("DeleteCameras"));
    EXPECT_FALSE(t.params.contains("VideoFeedDiscontinuity"));
}

TEST(TrackerParseList, Forms) {
    EXPECT_EQ(parseList("1, 2,3"), (std::vector<int64_t>{1, 2, 3}));
    // The list ends at the first separator that is not a comma.
    EXPECT_EQ(parseList("1 2 3"), (std::vector<int64_t>{1}));
    // Text that does not parse as a number, or an overflowing value, empties the whole list rather
    // than keeping the entries before it.
    EXPECT_EQ(parseList("a,1"), (std::vector<int64_t>{}));
    EXPECT_EQ(parseList(" -4,9000000000"), (std::vector<int64_t>{-4, 9000000000LL}));
    EXPECT_EQ(parseList("99999999999999999999,1"), (std::vector<int64_t>{}));
}

TEST(TrackerParameterSet, TypedReadsAndCache) {
    ParameterSet set;
    set.set("b", "true");
    // The int read of "2.5" gives 2, while the float read of the same text gives 2.5.
    set.set("i", "2.5");
    // get is more lenient than the tracker's setter: the leading space and trailing 'x' still give
    // 0.01.
    set.set("f", " 1e-2x");
    set.set("bad", "TRUE");
    EXPECT_TRUE(set.get<bool>("b"));
    EXPECT_EQ(set.get<int>("i"), 2);
    EXPECT_FLOAT_EQ(set.get<float>("i"), 2.5f);  // another type parses again
    EXPECT_FLOAT_EQ(set.get<float>("f"), 0.01f);
    // Only "true" reads as true; "TRUE" and a missing name give the type's zero.
    EXPECT_FALSE(set.get<bool>("bad"));
    EXPECT_EQ(set.get<int>("missing"), 0);
    // Setting a new text must drop the cached bool so the next read gives false.
    set.set("b", "false");
    EXPECT_FALSE(set.get<bool>("b"));
    ParameterSet copy;
    copy.set("gone", "1");
    // Assignment replaces the whole set, so "gone" does not survive.
    copy = set;
    EXPECT_FALSE(copy.contains("gone"));
    EXPECT_EQ(copy.get<int>("i"), 2);
}

TEST(TrackerParameterSet, ConcurrentReadersShareTheCache) {
    ParameterSet set;
    set.set("x", "0.25");
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&, i] {
            for (int k = 0; k < 2000; ++k) {
                // Thread 0 rewrites the same text every hundred reads, resetting the cache while
                // the other readers go on reading it.
                if (i == 0 && k % 100 == 0) set.set("x", "0.25");
                if (set.get<float>("x") != 0.25f) ++wrong;
            }
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

class SimilarityCacheFile : public TrackerTest {
protected:
    std::string path = std::string(::testing::TempDir()) + "/zeva_similarity_cache.bin";
    // Writes a header of two 64-bit values, n and w, followed by `values` floats 0.5, 1.5, 2.5, …,
    // so a test can make the count in the header disagree with the data.
    void write(int64_t n, int64_t w, int values) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(&n), 8);
        out.write(reinterpret_cast<const char*>(&w), 8);
        for (int i = 0; i < values; ++i) {
            const float v = 0.5f + float(i);
            out.write(reinterpret_cast<const char*>(&v), 4);
        }
    }
    void TearDown() override {
        std::remove(path.c_str());
        TrackerTest::TearDown();
    }
};

TEST_F(SimilarityCacheFile, LoadsWholeFilesOnly) {
    const ZEVA_TrackerHandle h = create();
    // A missing file fails with ZEVA_E_GENERAL, yet its path is stored.
    EXPECT_EQ(ZEVA_SetTrackerParameter(h, "LoadSimilarityCache", "/no/such/cache"), ZEVA_E_GENERAL);
    EXPECT_EQ(parameter(h, "LoadSimilarityCache"), "/no/such/cache");
    // n = 3 with exactly 3 floats and width 7 is a whole file.
    write(3, 7, 3);
    ASSERT_EQ(ZEVA_SetTrackerParameter(h, "LoadSimilarityCache", path.c_str()), ZEVA_SUCCESS);
    {
        // A reader built with no arguments sees the cache the tracker loaded.
        SimilarityCacheReader cache;
        EXPECT_EQ(cache.values(), (std::vector<float>{0.5f, 1.5f, 2.5f}));
        EXPECT_EQ(cache.width(), 7);
    }
    // Each header disagrees with its data: 5 values promised but 4 written, a negative count, and
    // INT64_MAX values with only one written.
    for (const auto& bad : {std::vector<int64_t>{5, 2, 4}, {-1, 2, 0}, {INT64_MAX, 2, 1}}) {
        write(bad[0], bad[1], int(bad[2]));
        EXPECT_EQ(ZEVA_SetTrackerParameter(h, "LoadSimilarityCache", path.c_str()), ZEVA_E_READ_WRITE);
        // After each refused file the three values and width 7 from the good load remain.
        SimilarityCacheReader cache;  // the previous cache stays
        EXPECT_EQ(cache.values().size(), 3u);
        EXPECT_EQ(cache.width(), 7);
    }
}

TEST_F(TrackerParameters, SimilarityCacheRemap) {
    const ZEVA_TrackerHandle h = create();
    const int remap[] = {4, 2, 9};
    EXPECT_EQ(ZEVA_SetTrackerSimilarityCacheRemap(h, remap, 3), ZEVA_SUCCESS);
    EXPECT_EQ(tracker_of(h).similarityCacheRemap, (std::vector<int32_t>{4, 2, 9}));
    // A count of 0 clears the remap; a negative count or a null array is refused.
    EXPECT_EQ(ZEVA_SetTrackerSimilarityCacheRemap(h, remap, 0), ZEVA_SUCCESS);
    EXPECT_TRUE(tracker_of(h).similarityCacheRemap.empty());
    EXPECT_EQ(ZEVA_SetTrackerSimilarityCacheRemap(h, remap, -1), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetTrackerSimilarityCacheRemap(h, nullptr, 1), ZEVA_E_BAD_ARGUMENT);
}

}  // namespace
