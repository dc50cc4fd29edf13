// Detection model files: reading one from a file or from memory.
//
// Layout (little-endian): "ZEVAMODL", int32 version 1, the CRC-32 of the
// record payloads, then records in any order: int32 name length (1..255),
// the name, then for a layer its count_out biases and its weights (shape of
// the built-in layer of that name), for "default_face_boxes" 21,824 x 4
// floats. The writer is tools/models/detector/zeva_model_file.py.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "detection/detection_cnn_weights.h"

// The largest detection model file read. A complete file, each record once,
// is 4,373,263 bytes; a larger one can only repeat the prior-box record or
// carry records that are ignored.
constexpr uint64_t kMaxDetectionModelFileBytes = uint64_t(16) << 20;

// A model read from a file: its layers (owning records) and its prior boxes.
using DetectionModel = std::pair<LayerMap, CNN_Weights*>;

// Releases every array and record of the model and empties its map. The
// prior-box pointer is left as it is.
void clear_weights(DetectionModel& model);

// Input of the reader: a file or a block of memory, with its real size so
// that no length from the file is trusted beyond what is there.
class file_reader {
public:
    explicit file_reader(const char* path);
    file_reader(const void* data, uint64_t size);
    ~file_reader();
    file_reader(const file_reader&) = delete;
    file_reader& operator=(const file_reader&) = delete;

    bool ok() const { return ok_; }
    // True once a read has asked for more bytes than were left.
    bool eof() const { return eof_; }
    uint64_t remaining() const { return size_ - pos_; }
    // Reads n bytes; a short read takes what is left and returns false.
    bool read(void* dst, uint64_t n);
    // Reads one name (length field, then the bytes); null on failure, which
    // clears the ok flag.
    char* read_name();

private:
    std::FILE* file_ = nullptr;
    const unsigned char* memory_ = nullptr;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    bool ok_ = false;
    bool eof_ = false;
    char name_[256];
};

// Reads and checks the 16-byte header: ZEVA_SUCCESS with the stored
// checksum, ZEVA_E_READ_WRITE when it is short, ZEVA_E_MALFORMED_DATA for a
// wrong magic or version.
int ReadDetectionModelHeader(file_reader& in, uint32_t& storedChecksum);

// Reads the records after the header. On ZEVA_SUCCESS `model` holds the 33
// layers and the prior boxes (owned); on failure nothing is left allocated
// and the status is ZEVA_E_READ_WRITE (a read failure) or
// ZEVA_E_MALFORMED_DATA (missing records, checksum mismatch).
int ReadDetectionModelRecords(file_reader& in, uint32_t storedChecksum, DetectionModel& model);

// Header and records of a whole model held in memory.
int ReadDetectionModelFromMemory(const void* data, uint64_t size, DetectionModel& model);
