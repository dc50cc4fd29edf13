// Channel copies, shuffles and the 8-bit to float conversion. All are
// pixel-exact loops over the region; row padding is never touched.
#include <algorithm>

#include "imaging/imaging.h"

namespace imaging {

// Writes value into one channel (0 to 3) of each 4-byte pixel and leaves the other three bytes as
// they are; an out-of-range channel or a null dst does nothing. Steps in this file are always in
// bytes.
void set_channel_c4(uint8_t* dst, int step, Size roi, int channel, uint8_t value) {
    if (!dst || channel < 0 || channel > 3) return;
    for (int j = 0; j < roi.height; ++j) {
        uint8_t* row = dst + int64_t(j) * step + channel;
        for (int x = 0; x < roi.width; ++x) row[4 * x] = value;
    }
}

// Widens each byte to the same float value (200 gives 200.0f, not a value scaled to 0..1);
// channels only sets how many samples a row has, and __restrict requires that src and dst do not
// overlap.
void convert_8u_32f(const uint8_t* src, int srcStep, float* dst, int dstStep, Size roi, int channels) {
    if (!src || !dst || roi.width < 1) return;
    const int64_t n = int64_t(roi.width) * channels;
    for (int j = 0; j < roi.height; ++j) {
        const uint8_t* __restrict s = src + int64_t(j) * srcStep;
        float* __restrict d = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst) + int64_t(j) * dstStep);
        int64_t i = 0;
        // Fixed blocks of 16 give the compiler a loop it can vectorise; the loop after it takes
        // the last n mod 16 samples, e.g. 50 samples are 3 blocks and 2 singles.
        for (; i + 16 <= n; i += 16)
            for (int k = 0; k < 16; ++k) d[i + k] = float(s[i + k]);
        for (; i < n; ++i) d[i] = float(s[i]);
    }
}

void grey_to_rgb(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi) {
    if (!src || !dst) return;
    for (int j = 0; j < roi.height; ++j) {
        const uint8_t* s = src + int64_t(j) * srcStep;
        uint8_t* d = dst + int64_t(j) * dstStep;
        for (int x = 0; x < roi.width; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
    }
}

void grey_to_rgba(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi) {
    if (!src || !dst) return;
    for (int j = 0; j < roi.height; ++j) {
        const uint8_t* s = src + int64_t(j) * srcStep;
        uint8_t* d = dst + int64_t(j) * dstStep;
        for (int x = 0; x < roi.width; ++x) {
            d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = s[x];
            d[4 * x + 3] = 255;
        }
    }
}

// Copies only the colour bytes; the fourth byte of each destination pixel keeps whatever alpha it
// held, so set it first (for example with set_channel_c4 or grey_to_alpha) if it matters.
void rgb_to_rgba_keep_alpha(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi) {
    if (!src || !dst) return;
    for (int j = 0; j < roi.height; ++j) {
        const uint8_t* s = src + int64_t(j) * srcStep;
        uint8_t* d = dst + int64_t(j) * dstStep;
        for (int x = 0; x < roi.width; ++x) {
            d[4 * x] = s[3 * x];
            d[4 * x + 1] = s[3 * x + 1];
            d[4 * x + 2] = s[3 * x + 2];
        }
    }
}

void rgba_to_rgb(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi) {
    if (!src || !dst) return;
    for (int j = 0; j < roi.height; ++j) {
        const uint8_t* s = src + int64_t(j) * srcStep;
        uint8_t* d = dst + int64_t(j) * dstStep;
        for (int x = 0; x < roi.width; ++x) {
            d[3 * x] = s[4 * x];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x + 2];
        }
    }
}

// Fills only the alpha byte of each 4-byte destination pixel from the grey samples; the colour
// bytes are left untouched.
void grey_to_alpha(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi) {
    if (!src || !dst) return;
    for (int j = 0; j < roi.height; ++j) {
        const uint8_t* s = src + int64_t(j) * srcStep;
        uint8_t* d = dst + int64_t(j) * dstStep;
        for (int x = 0; x < roi.width; ++x) d[4 * x + 3] = s[x];
    }
}

// Exchanges the first and third byte of each 3-byte pixel, which turns RGB order into BGR and
// back.
void swap_rb_c3_inplace(uint8_t* data, int step, Size roi) {
    if (!data) return;
    for (int j = 0; j < roi.height; ++j) {
        uint8_t* d = data + int64_t(j) * step;
        for (int x = 0; x < roi.width; ++x) std::swap(d[3 * x], d[3 * x + 2]);
    }
}

void split_c4_32f(const float* src, int srcStep, float* const planes[4], int planeStep, Size roi) {
    if (!src || !planes) return;
    for (int j = 0; j < roi.height; ++j) {
        const float* s = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(src) + int64_t(j) * srcStep);
        for (int c = 0; c < 4; ++c) {
            // A null plane is skipped, so a caller can pull out only the channels it needs; all
            // four planes share planeStep.
            if (!planes[c]) continue;
            float* p = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(planes[c]) + int64_t(j) * planeStep);
            for (int x = 0; x < roi.width; ++x) p[x] = s[4 * x + c];
        }
    }
}

void merge_c3_zero_32f(const float* const planes[3], int planeStep, float* dst, int dstStep, Size roi) {
    if (!planes || !dst || !planes[0] || !planes[1] || !planes[2]) return;
    for (int j = 0; j < roi.height; ++j) {
        float* d = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst) + int64_t(j) * dstStep);
        for (int c = 0; c < 3; ++c) {
            const float* p =
                reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(planes[c]) + int64_t(j) * planeStep);
            for (int x = 0; x < roi.width; ++x) d[4 * x + c] = p[x];
        }
        // The fourth channel is always written as 0.0f and is not kept from dst.
        for (int x = 0; x < roi.width; ++x) d[4 * x + 3] = 0.0f;
    }
}

}  // namespace imaging
