/*
 * Saves trackers to memory images, in a buffer or a file, and loads them back, checking exact
 * bytes, round trips, version 5 against version 6 templates, malformed and truncated input, file
 * statuses and identifiers that do not fit. The fixture gives each test a private temporary
 * folder, removed in TearDown. save() sizes the buffer through ZEVA_GetTrackerMemoryBufferSize and
 * appends a guard byte so any write past the given size shows up. load() always passes an explicit
 * length, so the bounded loader checks every read. Bad images are built by copying a good one and
 * overwriting single fields at fixed byte offsets with put().
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "identity_harness.h"
#include "shared_data.h"
#include "tracker/face_analysis.h"
#include "tracker/memory_image.h"
#include "tracker/template_recompute.h"
#include "tracker_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

class MemoryImage : public TrackerTest {
protected:
    // A folder of this test process's own: CTest runs the tests side by side.
    std::string dir = MakeFolder();
    // Each test's image file lives inside the test's private folder.
    std::string path = dir + "/zeva_memory_image.bin";
    // The whole folder goes before the base teardown, taking any file or FIFO a test left in it.
    void TearDown() override {
        std::filesystem::remove_all(dir);
        TrackerTest::TearDown();
    }
    // mkdtemp replaces the XXXXXX with a unique name and creates the folder; if that fails, the
    // shared temporary folder is used instead.
    static std::string MakeFolder() {
        std::string templ = std::string(::testing::TempDir()) + "/zeva_memory_image_XXXXXX";
        return ::mkdtemp(&templ[0]) ? templ : std::string(::testing::TempDir());
    }

    // The buffer is one byte longer than the reported size and filled with 0xAB, so the check on
    // the last byte fails if the save writes past size.
    Bytes save(ZEVA_TrackerHandle h) {
        int64_t size = 0;
        EXPECT_EQ(ZEVA_GetTrackerMemoryBufferSize(h, &size), ZEVA_SUCCESS);
        Bytes bytes(size_t(size) + 1, 0xAB);
        EXPECT_EQ(ZEVA_SaveTrackerMemoryToBuffer(h, bytes.data(), size), ZEVA_SUCCESS);
        EXPECT_EQ(bytes.back(), 0xAB);
        bytes.pop_back();
        return bytes;
    }
    // The handle is taken by reference, so a successful load replaces the caller's value with the
    // new tracker's handle.
    int load(const Bytes& bytes, ZEVA_TrackerHandle& h) {
        static const unsigned char none = 0;  // an empty image still has an address
        return ZEVA_LoadTrackerMemoryFromBufferEx(&h, bytes.empty() ? &none : bytes.data(), int64_t(bytes.size()));
    }
    static Bytes read_file(const std::string& p) {
        // A file that cannot be opened reads as an empty byte vector.
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static void write_file(const std::string& p, const Bytes& b) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
};

// Writes the raw bytes of v at offset at, in host byte order; at + sizeof v must lie inside b.
template <class T>
void put(Bytes& b, size_t at, T v) {
    std::memcpy(&b[at], &v, sizeof v);
}

// An empty tracker saves as 52 bytes: "ZEVA", a 32-bit version 6 at offset 4, then zeros for every
// counter and count.
TEST_F(MemoryImage, EmptyImageIsFiftyTwoBytes) {
    const ZEVA_TrackerHandle h = create();
    const Bytes bytes = save(h);
    Bytes expected(52, 0);
    std::memcpy(expected.data(), "ZEVA", 4);
    expected[4] = 6;
    EXPECT_EQ(bytes, expected);

    // 99 is overwritten only if the load succeeds.
    ZEVA_TrackerHandle loaded = 99;
    ASSERT_EQ(load(bytes, loaded), ZEVA_SUCCESS);
    EXPECT_EQ(parameter(loaded, "MemorySize"), "0");
    EXPECT_EQ(save(loaded), expected);
    // The older loader, which takes no length, accepts the same empty image.
    EXPECT_EQ(ZEVA_LoadTrackerMemoryFromBuffer(&loaded, bytes.data()), ZEVA_SUCCESS);
}

TEST_F(MemoryImage, SaveLoadSaveIsByteIdentical) {
    const ZEVA_TrackerHandle h = create();
    TTracker& source = tracker_of(h);
    populate(source, 5);
    // populate() fills five records, names, reassignments, merge sets and attribute means, so
    // every section of the image is exercised.
    const Bytes first = save(h);
    // 52 bytes, three names, five records (three with images), two
    // reassignments, two merge sets, two attribute means.
    EXPECT_EQ(first.size(), 52u + (9 + 3) + (9 + 0) + (9 + 8) + 3 * 10861 + 2 * 1065 + 2 * 8 +
                                (4 + 4 + 4 + 3 * 4) + (4 + 4 + 4) + 2 * 12);

    // The file written must hold exactly the bytes the buffer save produced.
    ASSERT_EQ(ZEVA_SaveTrackerMemoryToFile(h, path.c_str()), ZEVA_SUCCESS);
    EXPECT_EQ(read_file(path), first);
    ZEVA_TrackerHandle fromFile = 0, fromBuffer = 0;
    ASSERT_EQ(ZEVA_LoadTrackerMemoryFromFile(&fromFile, path.c_str()), ZEVA_SUCCESS);
    ASSERT_EQ(load(first, fromBuffer), ZEVA_SUCCESS);
    // Loading from file and from buffer must both reproduce the image byte for byte.
    EXPECT_EQ(save(fromFile), first);
    EXPECT_EQ(save(fromBuffer), first);

    TTracker& t = tracker_of(fromFile);
    ASSERT_EQ(t.memory.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const FaceStruct& a = source.memory[i];
        const FaceStruct& b = t.memory[i];
        EXPECT_EQ(b.ID, a.ID);
        EXPECT_EQ(b.faceID, a.faceID);
        EXPECT_EQ(b.frameNumber, a.frameNumber);
        // 1040 bytes of template and 9216 bytes of face image are compared for each record.
        EXPECT_EQ(std::memcmp(&b.info.faceTemplate, &a.info.faceTemplate, 1040), 0);
        EXPECT_EQ(b.info.hasFaceImage, a.info.hasFaceImage);
        EXPECT_EQ(std::memcmp(b.info.faceImage, a.info.faceImage, 9216), 0);
        EXPECT_EQ(b.trackID, 0);  // not in the image
    }
    EXPECT_EQ(t.names, source.names);
    EXPECT_EQ(t.idReassignment, source.idReassignment);
    EXPECT_EQ(t.pendingMerges, source.pendingMerges);
    EXPECT_EQ(t.attributeInfo.at(1).count, 5);
    EXPECT_EQ(t.attributeInfo.at(1).sum, 2.25f);
    EXPECT_EQ(t.idCounter, 15);
    EXPECT_EQ(t.frameCounter, 77);
    EXPECT_EQ(t.faceCounter, 5);
    EXPECT_EQ(t.trackCounter, 9);
    EXPECT_TRUE(t.lockedIDs.empty());
    EXPECT_EQ(t.cameras.size(), 1u);
    // The loaded tracker reports its Threshold parameter as "0.992".
    EXPECT_EQ(parameter(fromFile, "Threshold"), "0.992");
}

// The loader raises counters that lag behind identifiers in the image, so later identities and
// faces do not reuse them.
TEST_F(MemoryImage, CountersAreRaisedPastTheIDsTheImageUses) {
    const ZEVA_TrackerHandle h = create();
    TTracker& t = tracker_of(h);
    t.memory.push_back(make_record(40, 70, false, 0));
    t.pendingMerges["x"] = {55};
    t.idCounter = 3;
    t.faceCounter = 2;
    ZEVA_TrackerHandle loaded = 0;
    ASSERT_EQ(load(save(h), loaded), ZEVA_SUCCESS);
    // idCounter rises from 3 to 55, the highest identity anywhere in the image, here one that
    // appears only in a pending merge.
    EXPECT_EQ(tracker_of(loaded).idCounter, 55);
    // faceCounter rises from 2 to 71, one past the record's face ID of 70.
    EXPECT_EQ(tracker_of(loaded).faceCounter, 71);
}

TEST_F(MemoryImage, VersionFiveRecomputesTemplatesOfRecordsWithImages) {
    const ZEVA_TrackerHandle h = create();
    populate(tracker_of(h), 2);  // record 0 keeps an image, record 1 does not
    Bytes bytes = save(h);
    const FaceStruct original = tracker_of(h).memory[1];
    // The version is rewritten as 5 in place; everything else stays as saved under version 6.
    put<int32_t>(bytes, 4, 5);
    ZEVA_TrackerHandle v5 = 0, v6 = 0;
    ASSERT_EQ(load(bytes, v5), ZEVA_SUCCESS);
    // The record with a face image gets the template of that image with its
    // stored points; the other keeps its own.
    ZEVA_FaceTemplate2 expected{};
    // The expected template is computed from the loaded record's own image and points, the way a
    // version-5 load does.
    const int computed = RecomputeTemplateFromFaceImage(tracker_of(v5).memory[0].info, expected);
    EXPECT_EQ(std::memcmp(&tracker_of(v5).memory[0].info.faceTemplate, &expected, sizeof expected), 0);
    // The magic is checked only when the recomputation succeeded, since otherwise expected keeps
    // its zeroed contents.
    if (computed == ZEVA_SUCCESS) {
        EXPECT_EQ(std::memcmp(expected.magic, "zeva", 4), 0);
    }
    // Record 1 has no face image, so its stored template survives a version-5 load unchanged.
    EXPECT_EQ(std::memcmp(&tracker_of(v5).memory[1].info.faceTemplate, &original.info.faceTemplate, 1040), 0);
    put<int32_t>(bytes, 4, 6);
    ASSERT_EQ(load(bytes, v6), ZEVA_SUCCESS);
    const ZEVA_FaceTemplate2 stored = tracker_of(h).memory[0].info.faceTemplate;
    // A version-6 load keeps the stored template; ZEVA_ConvertTrackerTemplates then replaces it
    // with the recomputed one.
    EXPECT_EQ(std::memcmp(&tracker_of(v6).memory[0].info.faceTemplate, &stored, sizeof stored), 0);
    EXPECT_EQ(ZEVA_ConvertTrackerTemplates(v6), ZEVA_SUCCESS);
    EXPECT_EQ(std::memcmp(&tracker_of(v6).memory[0].info.faceTemplate, &expected, sizeof expected), 0);
}

// Accumulates the dot product and both squared norms in double over the 256 descriptor entries;
// zero is returned when either norm is zero, so an empty descriptor never divides by zero.
double cosine(const ZEVA_FaceTemplate2& a, const ZEVA_FaceTemplate2& b) {
    double ab = 0, aa = 0, bb = 0;
    for (int i = 0; i < 256; ++i) {
        ab += double(a.descriptor[i]) * b.descriptor[i];
        aa += double(a.descriptor[i]) * a.descriptor[i];
        bb += double(b.descriptor[i]) * b.descriptor[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Real faces kept as the tracker keeps them (the face image with the points
// of the frame): a version-5 image recomputes templates close to the stored
// ones, each closer to its own face than to any other.
TEST_F(MemoryImage, VersionFiveTemplatesOfRealFacesStayTheirOwn) {
    // The test is skipped when the shared photo is not available.
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    const std::string photo = shared_data::Path("testdata/group5.jpg");
    ZEVA_ImageHandle image = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&image, photo.c_str()), ZEVA_SUCCESS);
    TFacePosition faces[8];
    int count = 0;
    // The last argument is the size in bytes of the faces array, here space for eight positions.
    ASSERT_EQ(ZEVA_DetectMultipleFaces(image, &count, faces, sizeof faces), ZEVA_SUCCESS);
    // At least three faces, so each recomputed template is compared against at least two others.
    ASSERT_GE(count, 3);
    const ZEVA_TrackerHandle h = create();
    TTracker& source = tracker_of(h);
    for (int i = 0; i < count; ++i) {
        FaceStruct face = MakeEmptyFaceStruct();
        face.ID = face.faceID = i + 1;
        ZEVA_Features points;
        ASSERT_EQ(ZEVA_DetectFacialFeaturesInRegion(image, &faces[i], &points), ZEVA_SUCCESS);
        ZEVA_ImageHandle cropped = 0;
        ASSERT_EQ(ZEVA_GetFaceTemplateUsingFeatures_GetCropped(image, &points, &face.info.faceTemplate, &cropped,
                                                               &face.info.faceImageFeatures),
                  ZEVA_SUCCESS);
        face.info.templateValid = 1;
        // PutFaceImage stores the crop in the record's info; the check below confirms hasFaceImage
        // was set.
        PutFaceImage(cropped, face.info);
        ZEVA_FreeImage(cropped);
        ASSERT_EQ(face.info.hasFaceImage, 1);
        source.memory.push_back(face);
    }
    // The counters are set to the highest ID and face ID used, so the image's counters are not
    // behind its records.
    source.idCounter = source.faceCounter = count;
    Bytes bytes = save(h);
    put<int32_t>(bytes, 4, 5);
    ZEVA_TrackerHandle v5 = 0;
    ASSERT_EQ(load(bytes, v5), ZEVA_SUCCESS);
    const FaceRecords& loaded = tracker_of(v5).memory;
    ASSERT_EQ(loaded.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        // Each recomputed template must have cosine above 0.8 to its own stored template and be
        // closer to it than to any other face's.
        const double own = cosine(loaded[i].info.faceTemplate, source.memory[i].info.faceTemplate);
        EXPECT_GT(own, 0.8) << "face " << i;
        for (int j = 0; j < count; ++j) {
            if (j == i) continue;
            EXPECT_GT(own, cosine(loaded[i].info.faceTemplate, source.memory[j].info.faceTemplate));
        }
        std::printf("face %d: cosine of the recomputed template to the stored one %.4f\n", i, own);
    }
    ZEVA_FreeImage(image);
}

TEST_F(MemoryImage, MalformedImages) {
    const ZEVA_TrackerHandle h = create();
    TTracker& t = tracker_of(h);
    t.names[2] = "Al";
    t.memory.push_back(make_record(2, 0, true, 1));
    t.faceCounter = 1;
    t.idCounter = 2;
    const Bytes good = save(h);
    // The names count is at 24 and the single name entry's length at 32; the records count sits at
    // record - 4, and record fields are addressed relative to record.
    const size_t record = 43;  // after the header, the name entry and M
    // Copies the good image and overwrites one 32-bit field, so each table row differs from it in
    // exactly one place.
    auto with = [&](size_t at, int32_t v) {
        Bytes b = good;
        put(b, at, v);
        return b;
    };
    const struct {
        const char* what;
        Bytes bytes;
        int status;
    } table[] = {
        {"magic", with(0, 0x41564558), ZEVA_E_MALFORMED_DATA},
        {"version 3", with(4, 3), ZEVA_E_FILE_VERSION},
        {"version 7", with(4, 7), ZEVA_E_FILE_VERSION},
        {"name length 0", with(32, 0), ZEVA_E_READ_WRITE},
        {"name length huge", with(32, 0x7fffffff), ZEVA_E_READ_WRITE},
        {"name without NUL", with(32, 2), ZEVA_E_READ_WRITE},
        {"names count huge", with(24, 0x7fffffff), ZEVA_E_READ_WRITE},
        {"records count huge", with(record - 4, 1000000), ZEVA_E_READ_WRITE},
        {"template size 1044", with(record + 4, 1044), ZEVA_E_MALFORMED_DATA},
        {"layout 1", with(record + 1065, 1), ZEVA_E_MALFORMED_DATA},
        {"width 95", with(record + 1073, 95), ZEVA_E_MALFORMED_DATA},
        {"image size", with(record + 1081, 9217), ZEVA_E_MALFORMED_DATA},
        {"reassignments huge", with(good.size() - 12, 0x40000000), ZEVA_E_READ_WRITE},
        {"merge sets huge", with(good.size() - 8, 0x40000000), ZEVA_E_READ_WRITE},
        {"attribute means 1", with(good.size() - 4, 1), ZEVA_E_READ_WRITE},
        {"empty", Bytes(), ZEVA_E_READ_WRITE},
    };
    // Every rejected image must leave the handle untouched at 777.
    for (const auto& row : table) {
        ZEVA_TrackerHandle loaded = 777;
        EXPECT_EQ(load(row.bytes, loaded), row.status) << row.what;
        EXPECT_EQ(loaded, 777u) << row.what;
    }
    // Negative counts read no entries.
    ZEVA_TrackerHandle loaded = 0;
    // A negative attribute count reads no entries and the image still loads.
    EXPECT_EQ(load(with(good.size() - 4, -5), loaded), ZEVA_SUCCESS);
    // The reserved field is not looked at.
    EXPECT_EQ(load(with(record + 1069, 12), loaded), ZEVA_SUCCESS);
    // The old form stops at the first failed check, and allocates nothing
    // from a count it cannot check.
    Bytes badTemplate = with(record + 4, 1044);
    put<int32_t>(badTemplate, record - 4, 0x7fffffff);
    EXPECT_EQ(ZEVA_LoadTrackerMemoryFromBuffer(&loaded, badTemplate.data()), ZEVA_E_MALFORMED_DATA);
    // A null handle pointer or a negative length is refused before any bytes are read.
    EXPECT_EQ(ZEVA_LoadTrackerMemoryFromBufferEx(nullptr, good.data(), 52), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_LoadTrackerMemoryFromBufferEx(&loaded, good.data(), -1), ZEVA_E_BAD_ARGUMENT);
    // Only the trackers loaded successfully exist.
    EXPECT_EQ(TrackerList.size(), 3u);
}

// Images whose counters, face IDs or attribute means sit at the limits of
// their types: those a tracker would advance past its type's end are
// refused; the largest usable ones load, and later feeds and added
// templates go on without wrapping.
TEST_F(MemoryImage, CountersAtTheirLimits) {
    // Two records, identities 2 and 3, each with one attribute mean, so the image ends with
    // identity 3's count and sum.
    const ZEVA_TrackerHandle h = create();
    TTracker& t = tracker_of(h);
    t.memory.push_back(make_record(2, 0, false, 1));
    t.memory.push_back(make_record(3, 1, false, 2));
    t.memory[0].info.faceTemplate = person_template(0);
    t.memory[1].info.faceTemplate = person_template(1);
    t.attributeInfo[2] = AttributeInfo{1, 0.5f};
    t.attributeInfo[3] = AttributeInfo{1, 0.25f};
    t.faceCounter = 2;
    t.idCounter = 3;
    const Bytes good = save(h);
    const size_t frameCounterAt = 8, faceCounterAt = 16;
    // The first record starts at 32, so its face ID sits at 32 + 8 + 1040 + 8 = 1088.
    const size_t faceIDAt = 32 + 8 + 1040 + 8;  // first record: ID, size, template, frame number
    const size_t lastCountAt = good.size() - 8, lastSumAt = good.size() - 4;
    // 2^62 is the largest frame and face counter accepted; face IDs must stay below it, so 2^62 -
    // 1 is the largest face ID that loads.
    const int64_t limit = int64_t(1) << 62;
    const struct {
        const char* what;
        size_t at;
        int64_t value;
        int width;  // bytes of the field
        int status;
    } table[] = {
        {"frame counter INT64_MAX", frameCounterAt, INT64_MAX, 8, ZEVA_E_MALFORMED_DATA},
        {"frame counter past 2^62", frameCounterAt, limit + 1, 8, ZEVA_E_MALFORMED_DATA},
        {"frame counter negative", frameCounterAt, -1, 8, ZEVA_E_MALFORMED_DATA},
        {"frame counter 2^62", frameCounterAt, limit, 8, ZEVA_SUCCESS},
        {"face counter INT64_MAX", faceCounterAt, INT64_MAX, 8, ZEVA_E_MALFORMED_DATA},
        {"face counter INT64_MIN", faceCounterAt, INT64_MIN, 8, ZEVA_E_MALFORMED_DATA},
        {"face counter 2^62", faceCounterAt, limit, 8, ZEVA_SUCCESS},
        {"face ID INT64_MAX", faceIDAt, INT64_MAX, 8, ZEVA_E_MALFORMED_DATA},
        {"face ID 2^62", faceIDAt, limit, 8, ZEVA_E_MALFORMED_DATA},
        {"face ID negative", faceIDAt, -5, 8, ZEVA_E_MALFORMED_DATA},
        {"face ID 2^62 - 1", faceIDAt, limit - 1, 8, ZEVA_SUCCESS},
        {"attribute count negative", lastCountAt, -1, 4, ZEVA_E_MALFORMED_DATA},
        {"attribute count INT32_MIN", lastCountAt, INT32_MIN, 4, ZEVA_E_MALFORMED_DATA},
        {"attribute count INT32_MAX", lastCountAt, INT32_MAX, 4, ZEVA_SUCCESS},
    };
    // width selects whether the field is patched as a 64-bit or a 32-bit value.
    for (const auto& row : table) {
        Bytes b = good;
        if (row.width == 8) put<int64_t>(b, row.at, row.value);
        else put<int32_t>(b, row.at, int32_t(row.value));
        ZEVA_TrackerHandle loaded = 777;
        ASSERT_EQ(load(b, loaded), row.status) << row.what;
        // A refused image must leave the handle untouched; there is no tracker to feed.
        if (row.status != ZEVA_SUCCESS) {
            EXPECT_EQ(loaded, 777u) << row.what;
            continue;
        }
        // A template added and a face fed: fresh face IDs above every one
        // the image holds, nothing wrapped.
        TTracker& l = tracker_of(loaded);
        const int64_t faceCounter = l.faceCounter, frameCounter = l.frameCounter;
        const ZEVA_FaceTemplate2 tmpl = t.memory[0].info.faceTemplate;
        int64_t faceID = -1;
        ASSERT_EQ(ZEVA_AddTrackerFaceTemplate(loaded, 2, &tmpl, &faceID), ZEVA_SUCCESS) << row.what;
        // The added template takes the face counter's value before the add, and no face ID from
        // the image may be above it.
        EXPECT_EQ(faceID, faceCounter) << row.what;
        for (const FaceStruct& r : l.memory) EXPECT_LE(r.faceID, faceID) << row.what;
        TFaceInfo face{};
        face.facePosition = TFacePosition{200, 200, 100, 0, 0.0};
        face.templateValid = 1;
        face.faceTemplate = t.memory[1].info.faceTemplate;  // identity 3's, the last attribute mean
        face.genderValid = 1;
        face.female = 1.0f;
        // The face carries identity 3's template and female 1.0, so the feed updates identity 3's
        // attribute mean, the one a row may have set to INT32_MAX.
        int64_t ids[4], count = 0;
        ASSERT_EQ(ZEVA_SetTrackerParameter(loaded, "ContinuousVideoFeed", "false"), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_FeedFaceList(loaded, 0, 1, &face, &count, ids, sizeof ids), ZEVA_SUCCESS) << row.what;
        EXPECT_EQ(l.frameCounter, frameCounter + 1) << row.what;
        EXPECT_GT(l.faceCounter, faceID) << row.what;
        ASSERT_EQ(count, 1) << row.what;
        EXPECT_EQ(ids[0], 3) << row.what;
        // The running mean stays a mean of values in 0..1.
        EXPECT_GT(l.attributeInfo[3].count, 0) << row.what;
        const float mean = l.attributeInfo[3].sum / float(l.attributeInfo[3].count);
        // With count INT32_MAX and sum 0.25, one more value must not wrap the count into a
        // negative number that would break the mean.
        EXPECT_TRUE(mean >= 0.0f && mean <= 1.0f) << row.what << ": " << mean;
        // A merge of two identities adds their counts without wrapping.
        l.attributeInfo[2].count = INT32_MAX;
        l.attributeInfo[2].sum = float(INT32_MAX) * 0.5f;
        {
            auto_rwlocker mem(l.mtxMemory, auto_rwlocker::writer);
            EXPECT_EQ(l.mergeIdentifiers({2, 3}), 2) << row.what;
        }
        // The merged count stays at INT32_MAX instead of wrapping, and the merged mean stays
        // within 0..1.
        EXPECT_EQ(l.attributeInfo[2].count, INT32_MAX) << row.what;
        const float merged = l.attributeInfo[2].sum / float(l.attributeInfo[2].count);
        EXPECT_TRUE(merged > 0.0f && merged <= 1.0f) << row.what << ": " << merged;
    }
    // A sum that is not finite makes no mean.
    for (const float sum : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Bytes b = good;
        put<float>(b, lastSumAt, sum);
        ZEVA_TrackerHandle loaded = 777;
        EXPECT_EQ(load(b, loaded), ZEVA_E_MALFORMED_DATA) << sum;
    }
}

// Every proper prefix of a good image, from empty up to one byte short, must fail with
// ZEVA_E_READ_WRITE; the empty prefix goes through load()'s one-byte address.
TEST_F(MemoryImage, TruncatedAtEveryOffset) {
    const ZEVA_TrackerHandle h = create();
    populate(tracker_of(h), 2);
    const Bytes good = save(h);
    const size_t before = TrackerList.size();
    for (size_t n = 0; n < good.size(); ++n) {
        ZEVA_TrackerHandle loaded = 777;
        const Bytes cut(good.begin(), good.begin() + long(n));
        ASSERT_EQ(load(cut, loaded), ZEVA_E_READ_WRITE) << n;
    }
    // A file one byte short fails the same way, and no failed load may leave a tracker behind.
    write_file(path, Bytes(good.begin(), good.end() - 1));
    ZEVA_TrackerHandle loaded = 0;
    EXPECT_EQ(ZEVA_LoadTrackerMemoryFromFile(&loaded, path.c_str()), ZEVA_E_READ_WRITE);
    EXPECT_EQ(TrackerList.size(), before);
}

// A missing file, a folder and a FIFO with no writer all give ZEVA_E_MISSING_FILE; an empty
// regular file reads and fails with ZEVA_E_READ_WRITE.
TEST_F(MemoryImage, FileStatuses) {
    ZEVA_TrackerHandle loaded = 0;
    EXPECT_EQ(ZEVA_LoadTrackerMemoryFromFile(&loaded, (dir + "/no_such_image.bin").c_str()), ZEVA_E_MISSING_FILE);
    // Only regular files open: a folder or a FIFO without a writer is
    // refused at once.
    EXPECT_EQ(ZEVA_LoadTrackerMemoryFromFile(&loaded, dir.c_str()), ZEVA_E_MISSING_FILE);
    const std::string fifo = dir + "/pipe.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ZEVA_LoadTrackerMemoryFromFile(&loaded, fifo.c_str()), ZEVA_E_MISSING_FILE);
    write_file(path, Bytes());
    EXPECT_EQ(ZEVA_LoadTrackerMemoryFromFile(&loaded, path.c_str()), ZEVA_E_READ_WRITE);
    EXPECT_EQ(ZEVA_LoadTrackerMemoryFromFile(nullptr, path.c_str()), ZEVA_E_BAD_ARGUMENT);

    const ZEVA_TrackerHandle h = create();
    // Saving into a folder that does not exist fails with ZEVA_E_READ_WRITE; a null path gives
    // ZEVA_E_BAD_ARGUMENT, including for handle 99.
    EXPECT_EQ(ZEVA_SaveTrackerMemoryToFile(h, (dir + "/no_such_folder/x.bin").c_str()), ZEVA_E_READ_WRITE);
    EXPECT_EQ(ZEVA_SaveTrackerMemoryToFile(h, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SaveTrackerMemoryToFile(99, nullptr), ZEVA_E_BAD_ARGUMENT);
}

TEST_F(MemoryImage, BufferSizes) {
    const ZEVA_TrackerHandle h = create();
    populate(tracker_of(h), 1);
    int64_t size = 0;
    ASSERT_EQ(ZEVA_GetTrackerMemoryBufferSize(h, &size), ZEVA_SUCCESS);
    Bytes buffer(size_t(size), 0xCD);
    // One byte short of the reported size gives ZEVA_E_SHORT_BUFFER and leaves every byte of the
    // buffer as it was.
    EXPECT_EQ(ZEVA_SaveTrackerMemoryToBuffer(h, buffer.data(), size - 1), ZEVA_E_SHORT_BUFFER);
    EXPECT_EQ(buffer, Bytes(size_t(size), 0xCD));
    EXPECT_EQ(ZEVA_SaveTrackerMemoryToBuffer(h, buffer.data(), size), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_SaveTrackerMemoryToBuffer(h, nullptr, size), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetTrackerMemoryBufferSize(h, nullptr), ZEVA_E_BAD_ARGUMENT);
}

// An identifier that the image cannot hold fails the save and leaves the
// previous file as it was.
TEST_F(MemoryImage, WideIDsFailTheSaveAndKeepThePreviousFile) {
    const ZEVA_TrackerHandle h = create();
    ASSERT_EQ(ZEVA_SaveTrackerMemoryToFile(h, path.c_str()), ZEVA_SUCCESS);
    const Bytes previous = read_file(path);
    TTracker& t = tracker_of(h);
    // Each change puts a single value outside the signed 32-bit range into one part of the
    // tracker: 2^31 is one past INT32_MAX and -2^31 - 1 one below INT32_MIN.
    const std::function<void()> widen[] = {
        [&] { t.idCounter = int64_t(1) << 31; },
        [&] { t.trackCounter = -(int64_t(1) << 31) - 1; },
        [&] { t.names[int64_t(1) << 40] = "x"; },
        [&] { t.memory.push_back(make_record(int64_t(1) << 32, 0, false, 0)); },
        [&] { t.idReassignment[1] = int64_t(1) << 33; },
        [&] { t.pendingMerges["y"] = {int64_t(1) << 34}; },
        [&] { t.attributeInfo[-(int64_t(1) << 35)] = AttributeInfo{}; },
    };
    for (const auto& change : widen) {
        // Clearing first makes each change the only out-of-range value in the tracker.
        ASSERT_EQ(ZEVA_ClearTracker(h), ZEVA_SUCCESS);
        change();
        EXPECT_EQ(ZEVA_SaveTrackerMemoryToFile(h, path.c_str()), ZEVA_E_GENERAL);
        int64_t size = 0;
        // The size query fails with the same status as the save, so no buffer can be sized for
        // such a tracker.
        EXPECT_EQ(ZEVA_GetTrackerMemoryBufferSize(h, &size), ZEVA_E_GENERAL);
        // The file from the first save must survive every failed save unchanged.
        EXPECT_EQ(read_file(path), previous);
    }
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".zeva_memory_image.bin"), std::string::npos);
}

}  // namespace
