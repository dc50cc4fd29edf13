#include "tracker/memory_image.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "pool/parallel_for.h"
#include "tracker/streambuf_counter.h"
#include "tracker/template_recompute.h"
#include "tracker/tracker_table.h"
#include "zeva.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the memory image is written in host byte order");

namespace {

constexpr char kMagic[4] = {'Z', 'E', 'V', 'A'};
constexpr int32_t kTemplateSize = int32_t(sizeof(ZEVA_FaceTemplate2));
constexpr int32_t kFaceSide = 96;
constexpr int32_t kFaceImageSize = kFaceSide * kFaceSide;
// A record without face image: ID, template size, template, frame number,
// face ID, has-image byte.
constexpr uint64_t kMinRecordBytes = 4 + 4 + kTemplateSize + 8 + 8 + 1;
constexpr uint64_t kMinStringBytes = 4 + 1;
// Longest name text a reader accepts, so that an image without a known
// length cannot make it allocate gigabytes for one string.
constexpr int32_t kMaxStringLength = 1 << 20;

// ------------------------------------------------------------------ writing

bool fits_int32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}
bool fits_count(size_t n) { return n <= size_t(std::numeric_limits<int32_t>::max()); }

// Everything the image stores in 32-bit fields must fit them: a value cut to
// its low bits would come back as another identity.
bool image_fits(const TTracker& t) {
    if (!fits_int32(t.idCounter) || !fits_int32(t.trackCounter)) return false;
    if (!fits_count(t.names.size()) || !fits_count(t.memory.size()) || !fits_count(t.idReassignment.size()) ||
        !fits_count(t.pendingMerges.size()) || !fits_count(t.attributeInfo.size()))
        return false;
    for (const auto& e : t.names)
        if (!fits_int32(e.first) || e.second.size() >= size_t(kMaxStringLength)) return false;
    for (const FaceStruct& face : t.memory)
        if (!fits_int32(face.ID)) return false;
    for (const auto& e : t.idReassignment)
        if (!fits_int32(e.first) || !fits_int32(e.second)) return false;
    for (const auto& e : t.pendingMerges) {
        if (e.first.size() >= size_t(kMaxStringLength) || !fits_count(e.second.size())) return false;
        for (int64_t id : e.second)
            if (!fits_int32(id)) return false;
    }
    for (const auto& e : t.attributeInfo)
        if (!fits_int32(e.first)) return false;
    return true;
}

class Writer {
public:
    explicit Writer(zeva::ImageSink& sink) : sink_(sink) {}
    void i32(int64_t v) {
        const int32_t x = int32_t(v);
        sink_.put(&x, 4);
    }
    void i64(int64_t v) { sink_.put(&v, 8); }
    void bytes(const void* p, size_t n) { sink_.put(p, n); }
    void str(const std::string& s) {
        i32(int64_t(s.size()) + 1);
        sink_.put(s.c_str(), s.size() + 1);
    }

private:
    zeva::ImageSink& sink_;
};

void write_record(Writer& w, const FaceStruct& face) {
    w.i32(face.ID);
    w.i32(kTemplateSize);
    w.bytes(&face.info.faceTemplate, sizeof face.info.faceTemplate);
    w.i64(face.frameNumber);
    w.i64(face.faceID);
    const uint8_t hasImage = face.info.hasFaceImage ? 1 : 0;
    w.bytes(&hasImage, 1);
    if (!hasImage) return;
    const int32_t header[5] = {face.info.faceImageMode, 0, kFaceSide, kFaceSide, kFaceImageSize};
    w.bytes(header, sizeof header);
    w.bytes(face.info.faceImage, sizeof face.info.faceImage);
    w.bytes(face.info.faceImageFeatures, sizeof face.info.faceImageFeatures);
}

// ------------------------------------------------------------------ reading

// A failed read: the status it turns into.
struct ReadFailure {
    int status;
};

class Reader {
public:
    explicit Reader(zeva::ImageSource& source) : source_(source) {}

    void bytes(void* p, size_t n) {
        if (!source_.read(p, n)) throw ReadFailure{ZEVA_E_READ_WRITE};
    }
    int32_t i32() {
        int32_t v;
        bytes(&v, 4);
        return v;
    }
    int64_t i64() {
        int64_t v;
        bytes(&v, 8);
        return v;
    }
    uint8_t u8() {
        uint8_t v;
        bytes(&v, 1);
        return v;
    }
    std::string str() {
        const int32_t length = i32();
        if (length <= 0 || length > kMaxStringLength || uint64_t(length) > source_.remaining())
            throw ReadFailure{ZEVA_E_READ_WRITE};
        std::string text(size_t(length - 1), '\0');
        if (length > 1) bytes(&text[0], size_t(length - 1));
        if (u8() != 0) throw ReadFailure{ZEVA_E_READ_WRITE};
        return text;
    }
    // A count of entries of at least `minBytes` each; zero or less reads
    // none. More entries than the remaining bytes could hold is an image
    // cut short.
    int32_t count(uint64_t minBytes) {
        const int32_t n = i32();
        if (n <= 0) return 0;
        if (uint64_t(n) > source_.remaining() / minBytes) throw ReadFailure{ZEVA_E_READ_WRITE};
        return n;
    }
    void fail(int status) { throw ReadFailure{status}; }
    uint64_t remaining() const { return source_.remaining(); }
    bool bounded() const { return source_.bounded(); }

private:
    zeva::ImageSource& source_;
};

// Zero-fills the bytes of a record that the image does not supply, the
// padding included: everything but the template, the face image and its
// feature points (those too when the record has no image).
void zero_unread(FaceStruct& face, bool hasImage) {
    char* base = reinterpret_cast<char*>(&face);
    const size_t templateAt = offsetof(FaceStruct, info.faceTemplate);
    const size_t templateEnd = templateAt + sizeof(ZEVA_FaceTemplate2);
    const size_t imageAt = offsetof(FaceStruct, info.faceImage);
    const size_t imageEnd = offsetof(FaceStruct, info.featureCount);
    std::memset(base, 0, templateAt);
    if (hasImage) {
        std::memset(base + templateEnd, 0, imageAt - templateEnd);
        std::memset(base + imageEnd, 0, sizeof(FaceStruct) - imageEnd);
    } else {
        std::memset(base + templateEnd, 0, sizeof(FaceStruct) - templateEnd);
    }
}

// Reads one record; every byte of `face` is written.
void read_record(Reader& r, FaceStruct& face) {
    const int64_t id = r.i32();
    if (r.i32() != kTemplateSize) r.fail(ZEVA_E_MALFORMED_DATA);
    ZEVA_FaceTemplate2 faceTemplate;
    r.bytes(&faceTemplate, sizeof faceTemplate);
    const int64_t frameNumber = r.i64();
    const int64_t faceID = r.i64();
    const bool hasImage = r.u8() != 0;
    zero_unread(face, hasImage);
    face.info.faceTemplate = faceTemplate;
    face.ID = id;
    face.frameNumber = frameNumber;
    face.faceID = faceID;
    if (!hasImage) return;
    int32_t header[5];
    r.bytes(header, sizeof header);
    // Only 96x96 grey images exist; anything else would be read as one.
    if (header[0] != ZEVA_LAYOUT_GREY8 || header[2] != kFaceSide || header[3] != kFaceSide ||
        header[4] != kFaceImageSize)
        r.fail(ZEVA_E_MALFORMED_DATA);
    face.info.hasFaceImage = 1;
    face.info.faceImageMode = header[0];
    r.bytes(face.info.faceImage, sizeof face.info.faceImage);
    r.bytes(face.info.faceImageFeatures, sizeof face.info.faceImageFeatures);
}

void read_image(Reader& r, LoadedTrackerMemory& out) {
    char magic[4];
    r.bytes(magic, 4);
    if (std::memcmp(magic, kMagic, 4) != 0) r.fail(ZEVA_E_MALFORMED_DATA);
    out.version = r.i32();
    if (out.version < 4 || out.version > kTrackerMemoryVersion) r.fail(ZEVA_E_FILE_VERSION);
    out.frameCounter = r.i64();
    out.faceCounter = r.i64();
    TrackerMemory& m = out.content;

    for (int32_t n = r.count(4 + kMinStringBytes); n > 0; --n) {
        const int64_t id = r.i32();
        m.names[id] = r.str();
    }
    FaceStruct scratch;
    const int32_t records = r.count(kMinRecordBytes);
    // The count has been checked against the bytes left, so this allocates
    // in proportion to the input; an image of unknown length grows as read.
    if (r.bounded()) m.memory.reserve(size_t(records));
    for (int32_t n = records; n > 0; --n) {
        // Filled in a scratch record that stays in cache, then copied once.
        read_record(r, scratch);
        m.memory.push_back(scratch);
    }
    out.idCounter = r.i32();
    out.trackCounter = r.i32();
    for (int32_t n = r.count(8); n > 0; --n) {
        const int64_t from = r.i32();
        m.idReassignment[from] = r.i32();
    }
    for (int32_t n = r.count(kMinStringBytes + 4); n > 0; --n) {
        std::string name = r.str();
        const int32_t members = r.i32();
        if (members < 0) r.fail(ZEVA_E_READ_WRITE);
        std::set<int64_t> set;
        if (uint64_t(members) > r.remaining() / 4) r.fail(ZEVA_E_READ_WRITE);
        for (int32_t i = 0; i < members; ++i) set.insert(r.i32());
        m.pendingMerges[name].swap(set);
    }
    for (int32_t n = r.count(12); n > 0; --n) {
        const int64_t id = r.i32();
        AttributeInfo& info = m.attributeInfo[id];
        info.count = r.i32();
        r.bytes(&info.sum, 4);
    }
}

// Frame numbers and face IDs are drawn from 64-bit counters that a tracker
// advances by one a frame or a face; no tracker comes anywhere near this
// bound (2^62 steps), so an image at or beyond it was not written by one,
// and loading it would let the counters wrap (a face ID of INT64_MIN).
constexpr int64_t kMaxImageCounter = int64_t(1) << 62;

bool counter_in_range(int64_t v) { return v >= 0 && v <= kMaxImageCounter; }

// The values a loaded tracker computes with: counters and face IDs it will
// advance past, and the attribute means it will extend. A negative count
// would make a mean divide by zero; a sum that is not finite, a mean that
// never is.
bool counters_usable(const LoadedTrackerMemory& loaded) {
    if (!counter_in_range(loaded.frameCounter) || !counter_in_range(loaded.faceCounter)) return false;
    for (const FaceStruct& face : loaded.content.memory)
        if (!counter_in_range(face.faceID) || face.faceID == kMaxImageCounter) return false;
    for (const auto& e : loaded.content.attributeInfo)
        if (e.second.count < 0 || !std::isfinite(e.second.sum)) return false;
    return true;
}

// A loaded tracker must not hand out an identity or face ID that the image
// already uses.
void raise_counters(LoadedTrackerMemory& loaded) {
    const TrackerMemory& m = loaded.content;
    int64_t maxId = loaded.idCounter;
    auto see = [&](int64_t id) { maxId = std::max(maxId, id); };
    for (const auto& e : m.names) see(e.first);
    for (const auto& e : m.idReassignment) {
        see(e.first);
        see(e.second);
    }
    for (const auto& e : m.pendingMerges)
        if (!e.second.empty()) see(*e.second.rbegin());
    for (const auto& e : m.attributeInfo) see(e.first);
    int64_t nextFace = loaded.faceCounter;
    for (const FaceStruct& face : m.memory) {
        see(face.ID);
        if (face.faceID >= nextFace) nextFace = face.faceID + 1;  // below kMaxImageCounter
    }
    loaded.idCounter = maxId;
    loaded.faceCounter = nextFace;
}

}  // namespace

int WriteTrackerMemory(const TTracker& t, zeva::ImageSink& sink) {
    if (!image_fits(t)) return ZEVA_E_GENERAL;
    Writer w(sink);
    w.bytes(kMagic, 4);
    w.i32(kTrackerMemoryVersion);
    w.i64(t.frameCounter);
    w.i64(t.faceCounter);
    w.i32(int64_t(t.names.size()));
    for (const auto& e : t.names) {
        w.i32(e.first);
        w.str(e.second);
    }
    w.i32(int64_t(t.memory.size()));
    for (const FaceStruct& face : t.memory) write_record(w, face);
    w.i32(t.idCounter);
    w.i32(t.trackCounter);
    w.i32(int64_t(t.idReassignment.size()));
    for (const auto& e : t.idReassignment) {
        w.i32(e.first);
        w.i32(e.second);
    }
    w.i32(int64_t(t.pendingMerges.size()));
    for (const auto& e : t.pendingMerges) {
        w.str(e.first);
        w.i32(int64_t(e.second.size()));
        for (int64_t id : e.second) w.i32(id);
    }
    w.i32(int64_t(t.attributeInfo.size()));
    for (const auto& e : t.attributeInfo) {
        w.i32(e.first);
        w.i32(e.second.count);
        w.bytes(&e.second.sum, 4);
    }
    return sink.ok() ? ZEVA_SUCCESS : ZEVA_E_READ_WRITE;
}

int MeasureTrackerMemory(const TTracker& tracker, int64_t& size) {
    streambuf_counter counter;
    zeva::StreambufSink sink(counter);
    const int status = WriteTrackerMemory(tracker, sink);
    if (status == ZEVA_SUCCESS) size = counter.count();
    return status;
}

int ReadTrackerMemory(zeva::ImageSource& source, LoadedTrackerMemory& loaded) {
    Reader reader(source);
    try {
        read_image(reader, loaded);
    } catch (const ReadFailure& failure) {
        return failure.status;
    } catch (...) {  // allocation failure and the like
        return ZEVA_E_READ_WRITE;
    }
    if (!counters_usable(loaded)) return ZEVA_E_MALFORMED_DATA;
    raise_counters(loaded);
    return ZEVA_SUCCESS;
}

void ConvertTrackerTemplates(TTracker& tracker) {
    struct _TaskRunner_ : mt_Task {
        FaceRecords& memory;
        explicit _TaskRunner_(FaceRecords& m) : memory(m) {}
        void run(int index) override {
            TFaceInfo& info = memory[size_t(index)].info;
            if (info.hasFaceImage != 1) return;
            std::memset(&info.faceTemplate, 0, sizeof info.faceTemplate);
            ZEVA_FaceTemplate2 computed;
            if (RecomputeTemplateFromFaceImage(info, computed) == ZEVA_SUCCESS) info.faceTemplate = computed;
        }
    } runner(tracker.memory);
    if (tracker.memory.size() > size_t(std::numeric_limits<int>::max())) return;
    runner.execute(0, int(tracker.memory.size()));
}

int InstallLoadedTracker(LoadedTrackerMemory&& loaded, ZEVA_TrackerHandle* handle) {
    TTracker* tracker = nullptr;
    const int status = BuildTracker(tracker);
    if (status != ZEVA_SUCCESS) return status;
    try {
        const bool convert = loaded.version < 6;
        tracker->installMemory(std::move(loaded.content), loaded.frameCounter, loaded.faceCounter,
                               loaded.idCounter, loaded.trackCounter);
        if (convert) {
            auto_rwlocker mem(tracker->mtxMemory, auto_rwlocker::writer);
            ConvertTrackerTemplates(*tracker);
        }
        *handle = InsertTracker(tracker);
    } catch (...) {
        DestroyTracker(tracker);
        throw;
    }
    return ZEVA_SUCCESS;
}
