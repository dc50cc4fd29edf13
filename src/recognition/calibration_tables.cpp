/*
 * Loads the two matching calibration tables from bytes built into the library, checking each one's
 * size before copying it once into a static on first use.
 */
#include "recognition/calibration_tables.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "frame/embedded_data.h"

ZEVA_EMBEDDED(zeva_matching_trr);
ZEVA_EMBEDDED(zeva_matching_frr);

namespace zeva {
namespace {

struct Table {
    float values[kCalibrationRows];
    explicit Table(EmbeddedBytes bytes) {
        // The build writes exactly 1001 little-endian floats.
        if (bytes.size != sizeof values) throw std::logic_error("matching calibration table has the wrong size");
        std::memcpy(values, bytes.data, sizeof values);
    }
};

}  // namespace

const float* MatchingTRR() {
    // A size mismatch throws here to the caller, and the next call tries the initialisation again.
    static const Table table(embedded_bytes(zeva_matching_trr, zeva_matching_trr_end));
    return table.values;
}

const float* MatchingFRR() {
    static const Table table(embedded_bytes(zeva_matching_frr, zeva_matching_frr_end));
    return table.values;
}

}  // namespace zeva
