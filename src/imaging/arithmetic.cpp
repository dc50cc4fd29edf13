// Arithmetic on whole images: float scaling, 8-bit scaled products and
// saturated sums.
#include <algorithm>
#include <cstddef>

#include "imaging/imaging.h"

namespace imaging {

// Steps are in bytes, so each row start is found through a byte pointer; the float samples are
// then indexed directly.
void mul_const_32f_c1(const float* src, int srcStep, float* dst, int dstStep, Size roi, float value) {
    for (int r = 0; r < roi.height; ++r) {
        const float* in = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(src) + static_cast<ptrdiff_t>(srcStep) * r);
        float* out = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst) + static_cast<ptrdiff_t>(dstStep) * r);
        for (int x = 0; x < roi.width; ++x) out[x] = in[x] * value;
    }
}

// p / 256 rounded to the nearest integer, ties to even, for p >= 0.
static inline uint32_t ScaleDown8(uint32_t p) {
    const uint32_t q = p >> 8;
    const uint32_t rest = p & 255;
    // Worked: p = 384 gives q 1 and rest 128, and q is odd, so the result is 2; p = 640 gives q 2
    // and rest 128, and q is even, so it stays 2; any rest above 128 rounds up.
    return q + ((rest + (q & 1)) > 128 ? 1u : 0u);
}

// Scales in place by value/256: 256 leaves every byte unchanged, 128 halves with ties to even, and
// negative values clear to 0; 255 * 65536 still fits in 32 bits.
void mul_const_scale8_8u_c3(uint8_t* data, int step, Size roi, int value) {
    // Beyond 65536 every non-zero product saturates anyway.
    const uint32_t c = static_cast<uint32_t>(std::clamp(value, 0, 65536));
    const int bytes = roi.width * 3;
    for (int r = 0; r < roi.height; ++r) {
        uint8_t* row = data + static_cast<ptrdiff_t>(step) * r;
        for (int i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(std::min<uint32_t>(255, ScaleDown8(row[i] * c)));
    }
}

void add_sat_8u_c3(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi) {
    const int bytes = roi.width * 3;
    for (int r = 0; r < roi.height; ++r) {
        const uint8_t* in = src + static_cast<ptrdiff_t>(srcStep) * r;
        uint8_t* out = dst + static_cast<ptrdiff_t>(dstStep) * r;
        // The sum is formed in int, so 200 + 100 caps at 255 instead of wrapping.
        for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(std::min(255, in[i] + out[i]));
    }
}

}  // namespace imaging
