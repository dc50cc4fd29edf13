/*
 * Parses a detection model, from a file or from a block of memory, into owned layer records and
 * one prior-box record. file_reader bounds every read by the input's real size.
 * ReadDetectionModelHeader must run first: it checks the magic and version and yields the stored
 * CRC. ReadDetectionModelRecords then reads named records, sizing each from the built-in layer of
 * that name and adding every payload float to the CRC. The model is handed over only when all 33
 * layers, the boxes and a matching checksum are present; otherwise clear_weights releases
 * everything read.
 */
#include "detection/detection_model_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "detection/blocked_weights.h"
#include "image/regular_file.h"
#include "pool/page_memory.h"
#include "zeva.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "model files are read as little-endian floats");

namespace {

constexpr char kMagic[8] = {'Z', 'E', 'V', 'A', 'M', 'O', 'D', 'L'};
constexpr int32_t kVersion = 1;
constexpr uint64_t kBoxFloats = uint64_t(kDefaultBoxCount) * 4;

// zlib's crc32 takes a uInt length, so a 64-bit count is fed in pieces of at most 1 GiB; each
// piece continues from the running value, so the result matches a single call.
uint32_t crc_update(uint32_t crc, const void* data, uint64_t n) {
    const auto* p = static_cast<const Bytef*>(data);
    while (n > 0) {
        const uInt chunk = n > (1u << 30) ? (1u << 30) : uInt(n);
        crc = uint32_t(crc32(crc, p, chunk));
        p += chunk;
        n -= chunk;
    }
    return crc;
}

// A record's arrays are page_memory blocks (pages of their own for a large
// layer, given back to the system with the model); their sizes follow from
// the record's shape.
struct Floats {
    uint64_t n = 0;
    void operator()(float* p) const noexcept { page_memory::release(p, n * sizeof(float)); }
};
using FloatArray = std::unique_ptr<float[], Floats>;

void release_record(CNN_Weights* r) {
    if (!r) return;
    // Drops what keep registered for these weights before the array is freed.
    blocked_weights::forget(r->weights);
    // Sizes are recomputed from the record's shape, so the shape must stay as it was when
    // allocated; the box record (4 x 21824 x 1 x 1) gives 87,296 floats, which equals kBoxFloats.
    const uint64_t taps = uint64_t(r->kw) * uint64_t(r->kh) * uint64_t(r->depth_in);
    Floats{taps * uint64_t(r->count_out)}(const_cast<float*>(r->weights));
    if (r->bias) Floats{uint64_t(r->count_out)}(const_cast<float*>(r->bias));
    delete r;
}

// Reads n floats into a new array after checking that they are there.
FloatArray read_floats(file_reader& in, uint64_t n, uint32_t& crc) {
    // Checked before allocating, so a length the input cannot hold never causes an allocation.
    if (in.remaining() < n * 4) return nullptr;
    FloatArray a(static_cast<float*>(page_memory::allocate(n * sizeof(float))), Floats{n});
    if (!in.read(a.get(), n * 4)) return nullptr;
    crc = crc_update(crc, a.get(), n * 4);
    return a;
}

}  // namespace

void clear_weights(DetectionModel& model) {
    release_record(model.second);
    for (auto& entry : model.first) release_record(entry.second);
    model.first.clear();
}

file_reader::file_reader(const char* path) {
    file_ = zeva::open_regular_file(path);
    if (!file_) return;
    struct stat st;
    if (fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode)) return;  // a folder opens but cannot be read
    if (fseeko(file_, 0, SEEK_END) == 0) {
        const off_t end = ftello(file_);
        if (end >= 0 && fseeko(file_, 0, SEEK_SET) == 0) {
            // The real size, recorded once, is what remaining() compares every length against.
            size_ = uint64_t(end);
            ok_ = true;
        }
    }
}

file_reader::file_reader(const void* data, uint64_t size)
    : memory_(static_cast<const unsigned char*>(data)), size_(data ? size : 0), ok_(data != nullptr) {}

file_reader::~file_reader() {
    if (file_) std::fclose(file_);
}

bool file_reader::read(void* dst, uint64_t n) {
    // With 3 bytes left and n = 4, the 3 bytes are copied, pos_ reaches the end, eof_ is set and
    // false is returned.
    uint64_t take = n <= remaining() ? n : remaining();
    if (take > 0) {
        if (memory_) {
            std::memcpy(dst, memory_ + pos_, take);
        } else if (std::fread(dst, 1, take, file_) != take) {
            // The file shrank under us: treat the rest as missing.
            size_ = pos_;
            eof_ = true;
            return false;
        }
    }
    pos_ += take;
    if (take < n) {
        eof_ = true;
        return false;
    }
    return true;
}

char* file_reader::read_name() {
    int32_t length = 0;
    if (!read(&length, 4) || length < 1 || length > 255 || !read(name_, uint64_t(length))) {
        ok_ = false;
        return nullptr;
    }
    name_[length] = '\0';
    return name_;
}

int ReadDetectionModelHeader(file_reader& in, uint32_t& storedChecksum) {
    char magic[8];
    int32_t version = 0;
    uint32_t checksum = 0;
    if (!in.read(magic, 8) || !in.read(&version, 4) || !in.read(&checksum, 4)) return ZEVA_E_READ_WRITE;
    if (std::memcmp(magic, kMagic, 8) != 0 || version != kVersion) return ZEVA_E_MALFORMED_DATA;
    storedChecksum = checksum;
    return ZEVA_SUCCESS;
}

int ReadDetectionModelRecords(file_reader& in, uint32_t storedChecksum, DetectionModel& model) {
    DetectionModel m;
    // crc32 called with Z_NULL returns zlib's initial CRC value.
    uint32_t crc = uint32_t(crc32(0L, Z_NULL, 0));
    bool ok = true;
    try {
        while (in.remaining() > 0) {
            const char* name = in.read_name();
            if (!name) {
                // Clean ends (a few stray bytes, a cut name) are not read failures;
                // a bad length inside the file is.
                ok = in.eof();
                break;
            }
            if (std::strcmp(name, kDefaultBoxesName) == 0) {
                FloatArray boxes = read_floats(in, kBoxFloats, crc);
                if (!boxes) {
                    ok = false;
                    break;
                }
                // A repeated box record replaces the earlier one, and both payloads count toward
                // the CRC.
                release_record(m.second);
                m.second = new CNN_Weights{4, kDefaultBoxCount, 1, 1, 0, kDefaultBoxesName, boxes.release(), nullptr, 0};
                continue;
            }
            const DetectionLayerShape* shape = FindDetectionLayerShape(name);
            // An unknown name ends reading with ok still true, so success depends on whether every
            // layer and the boxes were already read.
            if (!shape) break;  // records from here on are ignored
            const uint64_t count = uint64_t(shape->kernel) * shape->kernel * shape->depth_in * shape->count_out;
            // Both arrays are checked before either is allocated; the bias comes first in the
            // file, then the weights.
            if (in.remaining() < (uint64_t(shape->count_out) + count) * 4) {
                ok = false;
                break;
            }
            FloatArray bias = read_floats(in, uint64_t(shape->count_out), crc);
            FloatArray weights = bias ? read_floats(in, count, crc) : nullptr;
            if (!weights) {
                ok = false;
                break;
            }
            // On a duplicate, bias and weights free their arrays as they leave scope, but their
            // floats are already in the CRC.
            if (m.first.count(shape->name)) break;  // a repeated layer ends the records
            CNN_Weights* record = new CNN_Weights{shape->kernel, shape->kernel, shape->depth_in, shape->count_out,
                                                  shape->stride, shape->name, weights.release(), bias.release(), 1};
            m.first[shape->name] = record;
            blocked_weights::keep(record->weights);  // released with the record
        }
    } catch (...) {
        clear_weights(m);
        throw;
    }
    if (ok && m.first.size() == size_t(kDetectionLayerCount) && crc == storedChecksum && m.second) {
        model = std::move(m);
        return ZEVA_SUCCESS;
    }
    clear_weights(m);
    // A read failure gives ZEVA_E_READ_WRITE; a complete read with missing records or a wrong
    // checksum gives ZEVA_E_MALFORMED_DATA.
    return ok ? ZEVA_E_MALFORMED_DATA : ZEVA_E_READ_WRITE;
}

int ReadDetectionModelFromMemory(const void* data, uint64_t size, DetectionModel& model) {
    file_reader in(data, size);
    if (!in.ok()) return ZEVA_E_BAD_ARGUMENT;
    uint32_t stored = 0;
    const int status = ReadDetectionModelHeader(in, stored);
    if (status != ZEVA_SUCCESS) return status;
    return ReadDetectionModelRecords(in, stored, model);
}
