// Detection model files: the converter's output and damaged variants of it,
// read through LoadWeightsFromFile and the "FaceDetectionModel" parameter.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "detection/detection_snapshot.h"
#include "detection/layers_holder.h"
#include "frame/parameters.h"
#include "zeva.h"
#include "temp_files.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Record {
    std::string name;
    Bytes payload;
};

// Reads the whole file as raw bytes; a missing file gives an empty vector rather than an error,
// which the size check in the first test then catches.
Bytes read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Appends v in little-endian order, one byte at a time from the lowest, the same order the model
// file's length and header fields use.
void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((unsigned char)(v >> (8 * i)));
}

// Cuts a converter-made file back into its records, relying on it being well formed: no bounds are
// checked.
std::vector<Record> split_records(const Bytes& file) {
    std::vector<Record> out;
    // Records start after a 16-byte header: 8 magic bytes, then a u32 version at offset 8 and a
    // u32 checksum at offset 12.
    size_t pos = 16;
    while (pos < file.size()) {
        int32_t n;
        // The name length is copied straight into an int32, so this reads it correctly only on a
        // little-endian host, matching put_u32.
        std::memcpy(&n, &file[pos], 4);
        std::string name(file.begin() + pos + 4, file.begin() + pos + 4 + n);
        pos += 4 + n;
        // Payload sizes are not stored in the file, so each one comes from the record's name. The
        // prior boxes are a fixed count of 4-byte values.
        size_t size = 87296 * 4;
        if (name != "default_face_boxes") {
            const DetectionLayerShape* s = FindDetectionLayerShape(name.c_str());
            // A layer holds 4-byte values: per output, kernel*kernel*depth_in weights plus one
            // more. For conv1, which this file treats as 4*24*(1+147), that is 14208 bytes.
            size = 4 * size_t(s->count_out) * (1 + size_t(s->kernel) * s->kernel * s->depth_in);
        }
        out.push_back({name, Bytes(file.begin() + pos, file.begin() + pos + size)});
        pos += size;
    }
    return out;
}

// A model file of these records with the checksum over their payloads.
Bytes join_records(const std::vector<Record>& records, int32_t version = 1) {
    // The checksum runs over the payloads alone, in record order, so names, version and magic are
    // not covered by it.
    Bytes body;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (const Record& r : records) {
        put_u32(body, uint32_t(r.name.size()));
        body.insert(body.end(), r.name.begin(), r.name.end());
        body.insert(body.end(), r.payload.begin(), r.payload.end());
        crc = crc32(crc, r.payload.data(), uInt(r.payload.size()));
    }
    // The header is the magic, then the version, then the checksum, and only then the body built
    // above.
    Bytes out = {'Z', 'E', 'V', 'A', 'M', 'O', 'D', 'L'};
    put_u32(out, uint32_t(version));
    put_u32(out, uint32_t(crc));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class ModelFile : public ::testing::Test {
protected:
    // The converter's file is read once for the whole suite and shared. Tests only copy it, never
    // change it in place.
    static void SetUpTestSuite() { original_ = new Bytes(read_all(ZEVA_DETECTION_MODEL_FILE)); }
    static void TearDownTestSuite() { delete original_; }

    // Each test gets a freshly initialised library and its own temporary folder, so model caches
    // and written files do not leak between tests.
    void SetUp() override {
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        dir_ = MakeTempDir("zeva-model");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // Finalize runs before the folder is removed, so files that a loaded model may still refer
        // to are gone only after the library lets go of them.
        ZEVA_Finalize();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string write(const std::string& name, const Bytes& bytes) {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before the path is handed to a loader.
        std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), std::streamsize(bytes.size()));
        return path;
    }

    static Bytes* original_;
    std::string dir_;
};

Bytes* ModelFile::original_ = nullptr;

TEST_F(ModelFile, BuiltInModelFileHasTheBuiltInValues) {
    ASSERT_EQ(original_->size(), 4373263u);
    const Bytes builtIn = read_all(ZEVA_BUILTIN_DETECTION_MODEL_FILE);
    DetectionModel model;
    // Decodes the built-in model file from memory and checks it against the compiled-in arrays:
    // the map in first holds the layers, and second holds the prior boxes.
    ASSERT_EQ(ReadDetectionModelFromMemory(builtIn.data(), builtIn.size(), model), ZEVA_SUCCESS);
    EXPECT_EQ(model.first.size(), 33u);
    const CNN_Weights* c = model.first.at("multilbox.conf_layers.0");
    EXPECT_EQ(std::memcmp(c->weights, multilbox_conf_layers_0.weights, 42 * 9 * 128 * 4), 0);
    EXPECT_EQ(std::memcmp(model.second->weights, defaultBoxes.weights, 87296 * 4), 0);
    // Frees what the decoder allocated for the model.
    clear_weights(model);
}

TEST_F(ModelFile, LoadsLibraryWideAndIntoAContextAndHitsTheCache) {
    const std::string path = write("faceboxes.zmodel", *original_);
    ASSERT_EQ(ZEVA_SetParameter("FaceDetectionModel", path.c_str()), ZEVA_SUCCESS);
    // copy_default takes the library-wide holder, which now names the file and points at its
    // layers instead of the built-in ones.
    layers_holder h = layers_holder::copy_default();
    EXPECT_EQ(h.name, path);
    ASSERT_NE(h.layers, &default_layers);
    EXPECT_EQ(h.layers->size(), 33u);
    EXPECT_EQ(h.layer("conv1")->flag, 1);
    EXPECT_EQ(h.layer("conv1")->stride, 4);
    EXPECT_EQ(h.boxes->kh, 21824);
    EXPECT_EQ(CachedDetectionModelCount(), 1u);

    int ctx = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&ctx), ZEVA_SUCCESS);
    DetectionSnapshot s = GetDetectionSnapshot(ctx);
    // The context is created after the library-wide load, so it starts on the file model.
    EXPECT_EQ(s.holder.layers, h.layers);  // a new context copies the library-wide holder

    ASSERT_EQ(ZEVA_SetParameter("FaceDetectionModel", "default"), ZEVA_SUCCESS);
    // Returning the library-wide choice to the built-in model leaves the context on the file
    // model.
    EXPECT_EQ(layers_holder::copy_default().layers, &default_layers);
    // Loading the same path into the context finds it in the cache, so the count stays at one and
    // the context gets the very same layers pointer.
    ASSERT_EQ(ZEVA_SetParameter_C("FaceDetectionModel", path.c_str(), ctx), ZEVA_SUCCESS);
    EXPECT_EQ(CachedDetectionModelCount(), 1u);  // the second load hit the cache
    EXPECT_EQ(GetDetectionSnapshot(ctx).holder.layers, h.layers);
    EXPECT_EQ(GetDetectionSnapshot(0).holder.layers, &default_layers);
    // ctx + 1 names no created context, so the per-context setter refuses it.
    EXPECT_EQ(ZEVA_SetParameter_C("FaceDetectionModel", path.c_str(), ctx + 1), ZEVA_E_BAD_ARGUMENT);

    // Shutdown drops the file models; context 0 is back on the built-in one.
    ASSERT_EQ(ZEVA_SetParameter("FaceDetectionModel", path.c_str()), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    EXPECT_EQ(CachedDetectionModelCount(), 0u);
    EXPECT_EQ(layers_holder::copy_default().name, "default");
    EXPECT_EQ(layers_holder::copy_default().layers, &default_layers);
}

TEST_F(ModelFile, DefaultIsExactAndOtherSpellingsArePaths) {
    layers_holder h;
    // Only the exact spelling "default" selects the built-in layers. "Default" is taken as a path
    // and fails to open.
    EXPECT_EQ(LoadWeightsFromFile("default", h), ZEVA_SUCCESS);
    EXPECT_EQ(h.layers, &default_layers);
    EXPECT_EQ(LoadWeightsFromFile("Default", h), ZEVA_E_OPEN_INPUT);
    EXPECT_EQ(LoadWeightsFromFile(nullptr, h), ZEVA_E_BAD_ARGUMENT);
    // Neither failed call touched the holder, which still carries the name from the successful
    // load.
    EXPECT_EQ(h.name, "default");
}

TEST_F(ModelFile, DamagedFilesGiveTheirStatusAndChangeNothing) {
    const std::vector<Record> records = split_records(*original_);
    // 34 records: the 33 layers plus the prior boxes.
    ASSERT_EQ(records.size(), 34u);
    auto without = [&](const std::string& name) {
        std::vector<Record> r;
        for (const Record& x : records)
            if (x.name != name) r.push_back(x);
        return join_records(r);
    };
    auto flipped = [&](bool fixChecksum) {
        std::vector<Record> r = records;
        // Flips one bit inside the sixth record's payload. Without fixChecksum the original
        // checksum is put back at offset 12, so the stored value no longer matches the payloads.
        r[5].payload[100] ^= 0x10;
        Bytes b = join_records(r);
        if (!fixChecksum) std::memcpy(&b[12], &(*original_)[12], 4);
        return b;
    };
    auto with_name_length = [&](uint32_t n) {
        // Puts an extra record of the given name length first, followed by 300 'a' bytes, ahead of
        // the real records.
        Bytes b = *original_;
        Bytes extra;
        put_u32(extra, n);
        extra.resize(extra.size() + 300, 'a');
        b.insert(b.begin() + 16, extra.begin(), extra.end());
        return b;
    };
    std::vector<Record> duplicated = records;
    // A copy of the first record sits at position 10, giving one layer name twice.
    duplicated.insert(duplicated.begin() + 10, records[0]);
    std::vector<Record> reordered(records.rbegin(), records.rend());
    std::vector<Record> trailing = records;
    trailing.push_back({"unknown.layer", Bytes(8, 0)});
    Bytes trailingFile = join_records(trailing);
    // The checksum covers what is read: the unknown record's payload is not.
    std::memcpy(&trailingFile[12], &(*original_)[12], 4);

    Bytes wrongMagic = *original_;
    wrongMagic[0] = 'X';
    const Bytes header(original_->begin(), original_->begin() + 16);
    // conv1 is the first record, so its payload starts after the header, its 4-byte name length
    // and its 5 name bytes: 16 + 4 + 5 = 25.
    const size_t firstPayload = 16 + 4 + 5;  // "conv1"
    const Bytes cutInWeights(original_->begin(), original_->begin() + firstPayload + 500);
    // Ends 2 bytes into the second record's name, after conv1's 14208-byte payload and the next
    // record's 4-byte length.
    const Bytes cutInName(original_->begin(), original_->begin() + firstPayload + 4 * 24 * (1 + 147) + 4 + 2);

    struct Case {
        const char* what;
        Bytes bytes;
        int status;
    } cases[] = {
        {"ten bytes", Bytes(original_->begin(), original_->begin() + 10), ZEVA_E_READ_WRITE},
        {"header only", header, ZEVA_E_MALFORMED_DATA},
        {"wrong magic", wrongMagic, ZEVA_E_MALFORMED_DATA},
        {"wrong version", join_records(records, 2), ZEVA_E_MALFORMED_DATA},
        {"bit flip, stored checksum", flipped(false), ZEVA_E_MALFORMED_DATA},
        {"truncated in weights", cutInWeights, ZEVA_E_READ_WRITE},
        {"truncated in a name", cutInName, ZEVA_E_MALFORMED_DATA},
        {"truncated file", Bytes(original_->begin(), original_->end() - 1000), ZEVA_E_READ_WRITE},
        {"no prior boxes", without("default_face_boxes"), ZEVA_E_MALFORMED_DATA},
        {"missing layer", without("inception2.conv4"), ZEVA_E_MALFORMED_DATA},
        {"duplicate layer", join_records(duplicated), ZEVA_E_MALFORMED_DATA},
        {"name length 0", with_name_length(0), ZEVA_E_READ_WRITE},
        {"name length 256", with_name_length(256), ZEVA_E_READ_WRITE},
        {"bit flip, checksum updated", flipped(true), ZEVA_SUCCESS},
        {"records reordered", join_records(reordered), ZEVA_SUCCESS},
        {"unknown trailing record", trailingFile, ZEVA_SUCCESS},
    };
    // A path that does not exist and a folder both fail to open before any parsing starts.
    EXPECT_EQ(ZEVA_SetParameter("FaceDetectionModel", (dir_ + "/absent").c_str()), ZEVA_E_OPEN_INPUT);
    EXPECT_EQ(ZEVA_SetParameter("FaceDetectionModel", dir_.c_str()), ZEVA_E_OPEN_INPUT);  // a folder
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own file name, so a successful case adds a new cache entry instead of
        // reusing an earlier one.
        const std::string path = write("case" + std::to_string(n++), c.bytes);
        const size_t cached = CachedDetectionModelCount();
        const layers_holder before = layers_holder::copy_default();
        EXPECT_EQ(ZEVA_SetParameter("FaceDetectionModel", path.c_str()), c.status) << c.what;
        const layers_holder after = layers_holder::copy_default();
        if (c.status == ZEVA_SUCCESS) {
            EXPECT_EQ(after.name, path) << c.what;
            EXPECT_EQ(CachedDetectionModelCount(), cached + 1) << c.what;
            // Going back to the built-in model means the next case's "before" is the built-in
            // holder again.
            ASSERT_EQ(ZEVA_SetParameter("FaceDetectionModel", "default"), ZEVA_SUCCESS);
        } else {
            // A failing load must leave the library-wide holder, both its name and its layers, and
            // the cache exactly as they were.
            EXPECT_EQ(after.name, before.name) << c.what;
            EXPECT_EQ(after.layers, before.layers) << c.what;
            EXPECT_EQ(CachedDetectionModelCount(), cached) << c.what;
        }
    }
}

}  // namespace

namespace {

// Loads into context 0 race with detections copying the library-wide holder:
// every copy names one whole model, and only checked models enter the cache.
TEST_F(ModelFile, ConcurrentLoadsAndCopiesStayConsistent) {
    const std::string path = write("shared.zmodel", *original_);
    // Cut 5000 bytes short of the end, this file fails with a read error every time and so must
    // never enter the cache.
    const std::string broken = write("broken.zmodel", Bytes(original_->begin(), original_->end() - 5000));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                // The offset t keeps the two loaders on different choices in the same pass. p is
                // compared by pointer with broken.c_str(), which works because it was taken from
                // that same string.
                const char* p = (i + t) % 3 == 0 ? "default" : (i + t) % 3 == 1 ? path.c_str() : broken.c_str();
                const int status = ZEVA_SetParameter("FaceDetectionModel", p);
                EXPECT_EQ(status, p == broken.c_str() ? ZEVA_E_READ_WRITE : ZEVA_SUCCESS);
            }
        });
    }
    int ctx = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&ctx), ZEVA_SUCCESS);
    threads.emplace_back([&] {
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(ZEVA_SetParameter_C("FaceDetectionModel", i % 2 ? "default" : path.c_str(), ctx), ZEVA_SUCCESS);
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                // Reader 0 watches the library-wide holder and reader 1 watches the context. Every
                // snapshot must be a whole model, built-in or file, never a mix of the two.
                const DetectionSnapshot s = GetDetectionSnapshot(t == 0 ? 0 : ctx);
                const bool builtin = s.holder.layers == &default_layers;
                EXPECT_EQ(s.holder.name == "default", builtin);
                ASSERT_NE(s.holder.layer("conv1"), nullptr);
                EXPECT_EQ(s.holder.layers->size(), 33u);
                EXPECT_NE(s.holder.boxes, nullptr);
            }
        });
    }
    // The first three threads are the loaders. The readers are stopped only after those have
    // finished, so they overlap the whole loading period.
    for (size_t t = 0; t < 3; ++t) threads[t].join();
    stop = true;
    for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
    // Only the good file was ever cached: the built-in model and the broken file add no entries.
    EXPECT_EQ(CachedDetectionModelCount(), 1u);
}

}  // namespace
