// Template records compared: similarities on constructed descriptors,
// damping, the status rules, thresholds, and list matching equal to pair
// matching bit for bit.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imaging/cpu_features.h"
#include "library_test.h"
#include "recognition/calibration_tables.h"
#include "recognition/recognition_weights.h"
#include "recognition/template_block_match.h"
#include "recognition/template_matching.h"
#include "zeva.h"

namespace {

// Value-initialised, so every descriptor entry starts at 0. Only the magic, version, size and norm
// are set.
ZEVA_FaceTemplate2 Record(int version = 3, float norm = 100.0f) {
    ZEVA_FaceTemplate2 t{};
    std::memcpy(t.magic, "zeva", 4);
    t.version = version;
    t.size = 1040;
    t.norm = norm;
    return t;
}

// Two unit descriptors whose dot product is exactly c: e0 and (c, sqrt(1 - c^2)).
void MakePair(float c, ZEVA_FaceTemplate2& a, ZEVA_FaceTemplate2& b) {
    // With the other entries 0 from Record, both vectors have unit length and their dot product is
    // c. For example, c = 0.4 gives b = (0.4, 0.9165).
    a.descriptor[0] = 1.0f;
    b.descriptor[0] = c;
    b.descriptor[1] = std::sqrt(1.0f - c * c);
}

// The version is 2 or 3, the norm lies in 40..119, and the descriptor is a Gaussian draw scaled to
// unit length. All values come from the shared generator, so the call order fixes the records.
ZEVA_FaceTemplate2 RandomRecord(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    ZEVA_FaceTemplate2 t = Record(rng() % 2 ? 3 : 2, 40.0f + float(rng() % 80));
    double sum = 0;
    for (float& v : t.descriptor) {
        v = n(rng);
        sum += double(v) * v;
    }
    for (float& v : t.descriptor) v = float(v / std::sqrt(sum));
    return t;
}

class TemplateMatching : public LibraryTest {};

// A trr of -1 in a row means only that row's frr is checked.
TEST(CalibrationTables, KeepTheirFixedRows) {
    const float* trr = zeva::MatchingTRR();
    const float* frr = zeva::MatchingFRR();
    struct Row {
        int k;
        float trr, frr;
    };
    for (const Row& r : {Row{0, 0, 0}, Row{1, 0.000357f, 0}, Row{313, 0.000357f, 0}, Row{400, 0.001991f, 0},
                         Row{500, 0.078407f, 0}, Row{600, 0.556684f, 0}, Row{700, 0.903569f, 0},
                         Row{712, 0.924874f, 0.001f}, Row{741, -1, 0.001f}, Row{750, 0.96945f, 0.002f},
                         Row{800, 0.994762f, 0.016f}, Row{850, 0.999308f, 0.104f}, Row{900, 0.99982f, 0.381f},
                         Row{914, -1, 0.498f}, Row{925, 1, 0.6f}, Row{950, 1, 0.836f}, Row{1000, 1, 0.988f}}) {
        if (r.trr >= 0) {
            EXPECT_FLOAT_EQ(trr[r.k], r.trr) << r.k;
        }
        EXPECT_FLOAT_EQ(frr[r.k], r.frr) << r.k;
    }
    // The frr boundaries used by the rejection thresholds: 0 up to row 711, above 0.001 after 741,
    // above 0.5 after 914.
    EXPECT_EQ(frr[711], 0.0f);
    EXPECT_GT(frr[742], 0.001f);
    EXPECT_GT(frr[915], 0.5f);
    // Both tables never decrease, and each frr is a whole number of thousandths.
    for (int k = 1; k < zeva::kCalibrationRows; ++k) {
        EXPECT_GE(trr[k], trr[k - 1]) << k;
        EXPECT_GE(frr[k], frr[k - 1]) << k;
        EXPECT_NEAR(frr[k] * 1000.0f, std::round(frr[k] * 1000.0f), 1e-3f) << k;  // multiples of 0.001
    }
}

// The cosine selects row (c + 1) / 2 * 1000 of trr. For example, c = 0.4 gives row 700, c = 0
// gives row 500, c = 1 gives 1 and c = -1 gives 0. A version-3 record with a norm of 70 raises the
// value to the 20th power, while 70.5 does not, and version 2 is never damped.
TEST_F(TemplateMatching, SimilarityOfConstructedPairs) {
    const float* trr = zeva::MatchingTRR();
    struct Case {
        float cosine;
        int versionA;
        float normA;
        int versionB;
        float normB;
        float expected;
    };
    const float at700 = trr[700];
    for (const Case& c : {Case{1.0f, 3, 100, 3, 100, 1.0f}, Case{-1.0f, 3, 100, 3, 100, 0.0f},
                          Case{0.0f, 3, 100, 3, 100, trr[500]}, Case{0.4f, 3, 100, 3, 100, at700},
                          Case{0.4f, 3, 70, 3, 100, std::pow(at700, 20.0f)},   // damped at norm 70
                          Case{0.4f, 3, 100, 3, 70.5f, at700},                 // not at 70.5
                          Case{0.4f, 2, 0, 3, 100, at700},                     // never for version 2
                          Case{0.4f, 2, 0, 3, 80, at700}}) {
        ZEVA_FaceTemplate2 a = Record(c.versionA, c.normA), b = Record(c.versionB, c.normB);
        MakePair(c.cosine, a, b);
        float similarity = -1;
        ASSERT_EQ(ZEVA_MatchFaces(&a, &b, &similarity), ZEVA_SUCCESS);
        EXPECT_NEAR(similarity, c.expected, 1e-5f) << c.cosine << " " << c.normA << " " << c.normB;
    }
    ZEVA_FaceTemplate2 a = Record(3, 70), b = Record();
    MakePair(0.4f, a, b);
    float similarity = 0;
    ZEVA_MatchFaces(&a, &b, &similarity);
    // 0.903569^20 ≈ 0.1316.
    EXPECT_NEAR(similarity, 0.131591f, 2e-4f);  // 0.903569^20
}

// Versions 2 and 3 are accepted, 1 and 4 refused. A record with both a bad magic and version 4
// reports the version error. On a refusal the similarity is set to 0, whichever argument holds the
// bad record; a success gives 1 because the descriptors are equal.
TEST_F(TemplateMatching, StatusesOfBadRecords) {
    ZEVA_FaceTemplate2 good = Record();
    good.descriptor[0] = 1;
    struct Case {
        char firstMagicByte;
        int version;
        int status;
    };
    for (const Case& c : {Case{'z', 3, ZEVA_SUCCESS}, Case{'Z', 3, ZEVA_E_TEMPLATE_MAGIC},
                          Case{'Z', 4, ZEVA_E_TEMPLATE_VERSION}, Case{'z', 1, ZEVA_E_TEMPLATE_VERSION},
                          Case{'z', 2, ZEVA_SUCCESS}}) {
        ZEVA_FaceTemplate2 bad = good;
        bad.magic[0] = c.firstMagicByte;
        bad.version = c.version;
        for (int order = 0; order < 2; ++order) {
            float similarity = 0.5f;
            EXPECT_EQ(order ? ZEVA_MatchFaces(&good, &bad, &similarity) : ZEVA_MatchFaces(&bad, &good, &similarity),
                      c.status);
            EXPECT_EQ(similarity, c.status == ZEVA_SUCCESS ? 1.0f : 0.0f);
        }
    }
    float untouched = 0.5f;
    // Null arguments are refused without writing the output.
    EXPECT_EQ(ZEVA_MatchFaces(nullptr, &good, &untouched), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_MatchFaces(&good, nullptr, &untouched), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_MatchFaces(&good, &good, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(untouched, 0.5f);
}

// Foreign descriptors still give values in the table's range, and the list matcher gives the same
// values. NaN gives 0. Huge or infinite positive dot products give 1 and huge negative ones give
// 0. A dot product far above 1 from entries of 3 gives 1.
TEST_F(TemplateMatching, DescriptorsNotWrittenByTheLibraryStayInsideTheTable) {
    ZEVA_FaceTemplate2 a = Record(), b = Record();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        float expected;
    };
    for (const Case& c : {Case{nan, 0.0f}, Case{1e30f, 1.0f}, Case{-1e30f, 0.0f}, Case{3.0f, 1.0f},
                          Case{std::numeric_limits<float>::infinity(), 1.0f}}) {
        for (float& v : a.descriptor) v = c.value;
        for (float& v : b.descriptor) v = 1.0f;
        float similarity = -1;
        ASSERT_EQ(ZEVA_MatchFaces(&a, &b, &similarity), ZEVA_SUCCESS);
        EXPECT_EQ(similarity, c.expected) << c.value;
        float list[1] = {-1};
        ASSERT_EQ(ZEVA_MatchMultipleFaces(&a, 1, &b, 1, list), ZEVA_SUCCESS);
        EXPECT_EQ(list[0], c.expected) << c.value;
    }
}

TEST_F(TemplateMatching, Thresholds) {
    struct Case {
        float rate, far;
    };
    // The acceptance threshold is 1 minus the rate, clamped to 0..1. For example, 0.01 gives 0.99,
    // -1 gives 1 and 2 gives 0.
    for (const Case& c : {Case{0.001f, 0.999f}, Case{-1, 1}, Case{2, 0}, Case{0.01f, 0.99f}, Case{1.5f, 0}}) {
        float t = -1;
        ASSERT_EQ(ZEVA_GetMatchingThresholdAtFAR(c.rate, &t), ZEVA_SUCCESS);
        EXPECT_FLOAT_EQ(t, c.far) << c.rate;
    }
    // The rejection threshold lies where the FRR table reaches the rate on
    // the raw-score scale, reported through the same interpolation as the
    // matcher's similarities.
    const float* trr = zeva::MatchingTRR();
    struct FrrCase {
        float rate, raw, similarity;
    };
    // The expected raw threshold 0.914002 lies 0.002 of a row past row 914, so the reported
    // similarity is interpolated the same distance between trr[914] and trr[915].
    const float at914 = trr[914] + 0.002f * (trr[915] - trr[914]);
    for (const FrrCase& c :
         {FrrCase{0, 0.711f, trr[711]}, FrrCase{0.001f, 0.741f, trr[741]}, FrrCase{0.5f, 0.914002f, at914},
          FrrCase{0.988f, 1, 1}, FrrCase{1, 1, 1}, FrrCase{-3, 0.711f, trr[711]}}) {
        EXPECT_NEAR(zeva::RawThresholdAtFRR(c.rate), c.raw, 1e-6f) << c.rate;
        float t = -1;
        ASSERT_EQ(ZEVA_GetMatchingThresholdAtFRR(c.rate, &t), ZEVA_SUCCESS);
        EXPECT_NEAR(t, c.similarity, 1e-6f) << c.rate;
    }
    EXPECT_EQ(ZEVA_GetMatchingThresholdAtFAR(0.1f, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetMatchingThresholdAtFRR(0.1f, nullptr), ZEVA_E_BAD_ARGUMENT);
    // A rate that is not a number has no threshold (the acceptance form gave
    // NaN, the rejection form the threshold of a rate of 0).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The raw form maps NaN as it maps 0. The public calls refuse NaN and leave t at -1.
    EXPECT_NEAR(zeva::RawThresholdAtFRR(nan), 0.711f, 1e-6f);
    for (int (*threshold_at)(float, float*) : {ZEVA_GetMatchingThresholdAtFAR, ZEVA_GetMatchingThresholdAtFRR}) {
        float t = -1;
        EXPECT_EQ(threshold_at(nan, &t), ZEVA_E_BAD_ARGUMENT);
        EXPECT_EQ(t, -1);
    }
}

// Element (i, j) of the list lies at i * B.size() + j and must equal the pair result bit for bit.
// Refused columns hold the 0 that the pair call writes, and the list call as a whole still
// succeeds.
TEST_F(TemplateMatching, ListsEqualPairsInRowMajorOrder) {
    std::mt19937 rng(7);
    for (int threads : {1, 0}) {
        if (threads) ZEVA_SetNumThreads(threads);
        std::vector<ZEVA_FaceTemplate2> A, B;
        for (int i = 0; i < 19; ++i) A.push_back(RandomRecord(rng));
        for (int j = 0; j < 131; ++j) B.push_back(RandomRecord(rng));
        B[5].magic[1] = 'X';  // a bad record gives 0 in its column
        B[77].version = 9;
        // The norm of 10 damps row 3 when its random version is 3.
        A[3].norm = 10;  // damped row
        std::vector<float> list(A.size() * B.size(), -1.0f);
        ASSERT_EQ(ZEVA_MatchMultipleFaces(A.data(), int(A.size()), B.data(), int(B.size()), list.data()),
                  ZEVA_SUCCESS);
        for (size_t i = 0; i < A.size(); ++i)
            for (size_t j = 0; j < B.size(); ++j) {
                float pair = -1;
                const int status = ZEVA_MatchFaces(&A[i], &B[j], &pair);
                EXPECT_EQ(status == ZEVA_SUCCESS, j != 5 && j != 77);
                ASSERT_EQ(list[i * B.size() + j], pair) << i << " " << j;  // bit for bit
            }
    }
}

// An output that overlaps a list would be written while the list is still
// being read: such calls are refused, nothing written. Lists A (2 records)
// and B (3 records) and the 6 similarities share one block; the output is
// placed at byte offsets of it.
TEST_F(TemplateMatching, ListsOverlappingTheirOutputAreRefused) {
    std::mt19937 rng(3);
    // The block holds A as records 0-1 and B as records 2-4. Record 5 is spare room, so an output
    // placed right behind B lands there without touching either list.
    constexpr size_t kRecord = sizeof(ZEVA_FaceTemplate2), kOutput = 6 * sizeof(float);
    const size_t bOffset = 2 * kRecord, end = 5 * kRecord;
    const struct {
        const char* what;
        size_t output;
        int status;
    } cases[] = {
        {"inside A", kRecord / 2, ZEVA_E_BAD_ARGUMENT},
        {"across A and B", bOffset - 8, ZEVA_E_BAD_ARGUMENT},
        {"at B", bOffset, ZEVA_E_BAD_ARGUMENT},
        {"ending in B's first bytes", bOffset - kOutput + 4, ZEVA_E_BAD_ARGUMENT},
        {"at the end of B", end - 4, ZEVA_E_BAD_ARGUMENT},
        {"right behind B", end, ZEVA_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ZEVA_FaceTemplate2> block(6);
        for (size_t i = 0; i < 5; ++i) block[i] = RandomRecord(rng);
        // A copy of the five records taken before the call, to show that a refused call changed
        // nothing.
        const std::vector<ZEVA_FaceTemplate2> lists(block.begin(), block.begin() + 5);
        auto* bytes = reinterpret_cast<unsigned char*>(block.data());
        // Offsets place the six outputs inside A, across A and B, or overlapping B by as little as
        // 4 bytes at either end.
        auto* output = reinterpret_cast<float*>(bytes + c.output);
        EXPECT_EQ(ZEVA_MatchMultipleFaces(block.data(), 2, block.data() + 2, 3, output), c.status);
        if (c.status != ZEVA_SUCCESS) {
            EXPECT_EQ(std::memcmp(block.data(), lists.data(), end), 0);
        }
    }
}

// Every form of the list matcher this processor can run, with the feature
// limit that selects it; the portable form runs everywhere.
struct MatcherForm {
    // The mask given to ScopedFeatureLimit: ~0u allows every feature and 0 leaves only the
    // portable form.
    unsigned features;
    const char* name;
};

std::vector<MatcherForm> MatcherForms() {
    std::vector<MatcherForm> forms;
    if (cpu::has(cpu::kAVX512F)) forms.push_back({~0u, "avx512"});
    // This mask has no AVX-512 bits, so the AVX2 form is chosen even on processors that have
    // AVX-512.
    if (cpu::has(cpu::kAVX2)) forms.push_back({cpu::kSSSE3 | cpu::kAVX | cpu::kAVX2 | cpu::kFMA, "avx2"});
    forms.push_back({0u, "portable"});
    return forms;
}

std::vector<int> ThreadCounts() {
    // 1, 3, and the hardware's count of at least 2.
    const int all = int(std::max(2u, std::thread::hardware_concurrency()));
    return {1, 3, all};
}

// Lists A (rows) and B (columns) against every pair's ZEVA_MatchFaces,
// compared bit for bit, for sub-lists of the given sizes starting at the
// given records.
class ListMatch : public LibraryTest {
protected:
    // Every pair result is stored, including refused pairs, which hold the 0 the pair call writes.
    void Prepare(std::vector<ZEVA_FaceTemplate2> a, std::vector<ZEVA_FaceTemplate2> b) {
        A = std::move(a);
        B = std::move(b);
        pairs.assign(A.size() * B.size(), 0.0f);
        for (size_t i = 0; i < A.size(); ++i)
            for (size_t j = 0; j < B.size(); ++j) ZEVA_MatchFaces(&A[i], &B[j], &pairs[i * B.size() + j]);
    }
    void Check(size_t firstA, int countA, size_t firstB, int countB, const std::string& what) {
        // -7 marks any entry the list call leaves unwritten.
        std::vector<float> out(size_t(countA) * size_t(countB), -7.0f);
        ASSERT_EQ(ZEVA_MatchMultipleFaces(&A[firstA], countA, &B[firstB], countB, out.data()), ZEVA_SUCCESS);
        for (int i = 0; i < countA; ++i)
            for (int j = 0; j < countB; ++j) {
                // The output has countA rows of countB values. The stored pairs have rows of
                // B.size() values, offset by the starting records.
                const float want = pairs[(firstA + size_t(i)) * B.size() + firstB + size_t(j)];
                const float got = out[size_t(i) * size_t(countB) + size_t(j)];
                // memcmp compares bits, so a NaN matches only an identical NaN and -0 differs from
                // 0, which EXPECT_EQ on floats would not show.
                ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                    << what << ": " << countA << " x " << countB << ", pair " << i << ", " << j << ": " << got
                    << " instead of " << want;
            }
    }
    std::vector<ZEVA_FaceTemplate2> A, B;
    std::vector<float> pairs;
};

TEST_F(ListMatch, EqualsPairsOnEveryFormSizeAndThreadSplit) {
    std::mt19937 rng(11);
    std::vector<ZEVA_FaceTemplate2> a, b;
    for (int i = 0; i < 260; ++i) a.push_back(RandomRecord(rng));
    for (int j = 0; j < 1100; ++j) b.push_back(RandomRecord(rng));
    // Records the pair matcher refuses or damps, and descriptors it did not
    // write (not of unit length, not a number), in rows and columns alike.
    for (auto* list : {&a, &b}) {
        (*list)[2].magic[0] = 'Z';
        (*list)[9].version = 4;
        (*list)[14] = Record(3, 70.0f), (*list)[14].descriptor[3] = 1.0f;  // weak
        (*list)[15].version = 2, (*list)[15].norm = 0.0f;                 // not weak: version 2
        // The descriptor now has length 3.
        for (float& v : (*list)[21].descriptor) v *= 3.0f;
        (*list)[22].descriptor[100] = std::numeric_limits<float>::quiet_NaN();
    }
    Prepare(a, b);
    struct Size {
        size_t firstA;
        int countA;
        size_t firstB;
        int countB;
    };
    // Lists of one, odd sizes across the register tiles (12 or 6 or 4 rows,
    // 32 or 16 or 8 columns), the row blocks (240) and column blocks (512).
    const Size sizes[] = {{0, 1, 0, 1},     {0, 1, 0, 7},      {3, 7, 5, 1},     {0, 7, 0, 33},   {1, 33, 2, 7},
                          {0, 12, 0, 32},   {0, 13, 0, 31},    {5, 11, 0, 65},   {0, 1, 0, 1100}, {0, 25, 0, 513},
                          {0, 241, 7, 545}, {0, 260, 0, 1100}, {17, 3, 100, 999}};
    for (const MatcherForm& form : MatcherForms()) {
        cpu::ScopedFeatureLimit limit(form.features);
        // The limit must actually select the named form, or the test runs the wrong code.
        ASSERT_STREQ(zeva::TemplateBlockForm(), form.name);
        for (int threads : ThreadCounts()) {
            ASSERT_EQ(ZEVA_SetNumThreads(threads), ZEVA_SUCCESS);
            const std::string what = std::string(form.name) + ", " + std::to_string(threads) + " threads";
            for (const Size& s : sizes) Check(s.firstA, s.countA, s.firstB, s.countB, what);
        }
    }
}

// Rows and columns given by pointers in any order (a feed's faces against
// the tracker's records), not as one list.
TEST_F(ListMatch, BlocksOfScatteredRecordsEqualPairs) {
    std::mt19937 rng(5);
    std::vector<ZEVA_FaceTemplate2> a, b;
    for (int i = 0; i < 30; ++i) a.push_back(RandomRecord(rng));
    for (int j = 0; j < 100; ++j) b.push_back(RandomRecord(rng));
    a[4].version = 7;
    b[6] = Record(3, 50.0f), b[6].descriptor[0] = 1.0f;
    Prepare(a, b);
    std::vector<const ZEVA_FaceTemplate2*> rows, columns;
    // Rows are records 29, 27, ..., 1 (15 rows). Columns are records 99, 96, ..., 0 (34 columns),
    // which include the damped record 6.
    for (int i = 29; i >= 0; i -= 2) rows.push_back(&A[size_t(i)]);
    for (int j = 0; j < 100; j += 3) columns.push_back(&B[size_t(99 - j)]);
    for (const MatcherForm& form : MatcherForms()) {
        cpu::ScopedFeatureLimit limit(form.features);
        for (int nRows : {1, 5, 15}) {
            std::vector<float> out(size_t(nRows) * 40, -7.0f);
            // The output row stride of 40 exceeds the 34 columns; only the first 34 values of each
            // row are checked.
            zeva::MatchTemplateBlock(rows.data(), nRows, columns.data(), int(columns.size()), out.data(), 40);
            for (int r = 0; r < nRows; ++r)
                for (size_t c = 0; c < columns.size(); ++c) {
                    // Pointer differences give each record's index in A and B.
                    const float want = pairs[size_t(rows[size_t(r)] - &A[0]) * B.size() + size_t(columns[c] - &B[0])];
                    const float got = out[size_t(r) * 40 + c];
                    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << form.name << " row " << r << " column " << c;
                }
        }
    }
}

TEST_F(ListMatch, EqualsPairsOnRealTemplates) {
    if (!recognition_weights_available())
        GTEST_SKIP() << "the library was built without the recognition network's weights";
    std::vector<ZEVA_FaceTemplate2> real;
    // Faces detected in the test photos give real templates; the test skips when the photos are
    // missing.
    for (const char* name : {"group5.jpg", "group-a.jpg", "pair2.jpg"}) {
        ZEVA_ImageHandle h = 0;
        if (ZEVA_LoadImageFromFile(&h, (std::string(ZEVA_SHARED_DIR) + "/testdata/" + name).c_str()) != ZEVA_SUCCESS)
            GTEST_SKIP() << "the test photos of " << ZEVA_SHARED_DIR << "/testdata are missing";
        TFacePosition faces[32];
        int count = 0;
        ZEVA_DetectMultipleFaces(h, &count, faces, int(sizeof faces));
        for (int k = 0; k < count; ++k) {
            ZEVA_FaceTemplate2 t;
            ASSERT_EQ(ZEVA_GetFaceTemplateInRegion(h, &faces[k], &t), ZEVA_SUCCESS);
            real.push_back(t);
        }
        ZEVA_FreeImage(h);
    }
    ASSERT_GE(real.size(), 8u);
    // The real templates against themselves and against each other in
    // lists long enough to fill several tiles.
    std::vector<ZEVA_FaceTemplate2> a, b;
    // Real templates repeat in A in order, and in B in the shuffled order (7k + 3) mod count.
    for (size_t k = 0; k < 37; ++k) a.push_back(real[k % real.size()]);
    for (size_t k = 0; k < 70; ++k) b.push_back(real[(k * 7 + 3) % real.size()]);
    Prepare(a, b);
    for (const MatcherForm& form : MatcherForms()) {
        cpu::ScopedFeatureLimit limit(form.features);
        for (int threads : ThreadCounts()) {
            ASSERT_EQ(ZEVA_SetNumThreads(threads), ZEVA_SUCCESS);
            Check(0, 37, 0, 70, form.name);
            Check(0, 1, 0, 70, form.name);
            Check(5, 13, 3, 33, form.name);
        }
    }
}

// The pair's raw cosine is a chain of fused multiply-adds in index order,
// the processor's instruction and the C library's fma alike, on unit
// descriptors and on values a host may write: products and sums below the
// normal range, near the largest float, past it, and cancelling.
TEST(TemplateDescriptorDot, IsTheFusedChainOnEveryPath) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    // Values are a random sign times a mantissa in [1, 2) times 2 to a random power, so each
    // family covers one range of scales. Exponents of 60..70 give products up to 2^140, past the
    // float range.
    const auto scaled = [&](int lowExponent, int highExponent) {
        std::uniform_int_distribution<int> exponent(lowExponent, highExponent);
        std::vector<float> d(ZEVA_TEMPLATE_DESCRIPTOR_LENGTH);
        for (float& v : d) v = std::ldexp(rng() % 2 ? mantissa(rng) : -mantissa(rng), exponent(rng));
        return d;
    };
    const auto unit = [&] {
        const ZEVA_FaceTemplate2 t = RandomRecord(rng);
        return std::vector<float>(t.descriptor, t.descriptor + ZEVA_TEMPLATE_DESCRIPTOR_LENGTH);
    };
    struct Family {
        const char* name;
        std::function<std::vector<float>()> make;
    };
    const Family families[] = {
        {"unit", unit},
        {"below the normal range", [&] { return scaled(-90, -50); }},
        {"denormal values", [&] { return scaled(-149, -127); }},
        {"near the largest float", [&] { return scaled(55, 64); }},
        {"overflowing", [&] { return scaled(60, 70); }},
        {"every scale", [&] { return scaled(-149, 64); }},
    };
    int unfusedDiffers = 0;
    for (const Family& family : families) {
        for (int k = 0; k < 200; ++k) {
            const std::vector<float> a = family.make(), b = family.make();
            float fused = 0.0f, unfused = 0.0f;
            for (int i = 0; i < ZEVA_TEMPLATE_DESCRIPTOR_LENGTH; ++i) {
                // The expected value is a chain of fused multiply-adds in index order. The unfused
                // sum rounds each product first.
                fused = std::fma(a[size_t(i)], b[size_t(i)], fused);
                const float product = a[size_t(i)] * b[size_t(i)];
                unfused = unfused + product;
            }
            if (std::memcmp(&fused, &unfused, sizeof fused) != 0) ++unfusedDiffers;
            for (unsigned features : {~0u, 0u}) {
                cpu::ScopedFeatureLimit limit(features);
                const float got = zeva::DescriptorDot(a.data(), b.data());
                // NaN results are compared only as NaN, since their bits may differ between paths.
                if (std::isnan(fused))
                    ASSERT_TRUE(std::isnan(got)) << family.name << " " << k << " features " << features;
                else
                    ASSERT_EQ(std::memcmp(&got, &fused, sizeof got), 0)
                        << family.name << " " << k << " features " << features << ": " << got << " instead of "
                        << fused;
            }
        }
    }
    // More than 100 differing cases show that the inputs would expose a path that rounds products
    // separately.
    EXPECT_GT(unfusedDiffers, 100);  // the cases tell a fused chain from separate roundings
}

TEST_F(TemplateMatching, ListRefusalsWriteNothing) {
    ZEVA_FaceTemplate2 t = Record();
    float out[2] = {-1, -1};
    // Zero or negative counts, null lists and a null output are refused.
    EXPECT_EQ(ZEVA_MatchMultipleFaces(&t, 1, &t, 0, out), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_MatchMultipleFaces(&t, -1, &t, 1, out), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_MatchMultipleFaces(nullptr, 1, &t, 1, out), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_MatchMultipleFaces(&t, 1, &t, 1, nullptr), ZEVA_E_BAD_ARGUMENT);
    // 65536 x 65536 similarities cannot have been allocated: refused before
    // a single record is read.
    EXPECT_EQ(ZEVA_MatchMultipleFaces(&t, 65536, &t, 65536, out), ZEVA_E_BAD_ARGUMENT);
    // Refusals leave the output untouched.
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], -1);
}

TEST(TemplateSimilarity, RunsEqualSingleValues) {
    const float inf = std::numeric_limits<float>::infinity();
    // NaN, infinities, ±0 and extremes, plus cosines from -1.3 to 1.3 in steps of 0.007.
    std::vector<float> cosines = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1.0f, -1.0f, 0.0f, -0.0f, 0.4f,
                                  1e30f, -1e30f, 0.998f, 0.9999999f};
    for (int k = -1300; k <= 1300; k += 7) cosines.push_back(k / 1000.0f);
    std::vector<float> run(cosines);
    // Converted in place. Each value must equal the single-value conversion bit for bit.
    zeva::SimilaritiesFromCosines(run.data(), int(run.size()));
    for (size_t k = 0; k < cosines.size(); ++k)
        ASSERT_EQ(run[k], zeva::SimilarityFromCosine(cosines[k], false)) << cosines[k];  // bit for bit
}

}  // namespace
