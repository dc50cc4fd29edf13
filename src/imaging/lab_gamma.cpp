// 8-bit gamma curves and the L*a*b* conversion, and float to 8-bit.
#include <algorithm>
#include <array>
#include <cmath>

#include "imaging/imaging.h"

namespace imaging {
namespace {

using Lut = std::array<uint8_t, 256>;

// std::lround rounds half away from zero; the clamp then saturates out-of-range results to 0 or
// 255.
uint8_t round_byte(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

// Built once, on the first call, by a function-local static. Byte i maps to the BT.709 curve of i
// / 255: the linear segment 4.5 v below 0.018, the power 0.45 curve above; 0 stays 0 and 255 stays
// 255.
const Lut& forward_lut() {
    static const Lut lut = [] {
        Lut t{};
        for (int i = 0; i < 256; ++i) {
            const double v = i / 255.0;
            t[size_t(i)] = round_byte(255.0 * (v < 0.018 ? 4.5 * v : 1.099 * std::pow(v, 0.45) - 0.099));
        }
        return t;
    }();
    return lut;
}

// The threshold 0.081 is 4.5 * 0.018, the forward curve's value at its join, so both tables split
// at the same point.
const Lut& inverse_lut() {
    static const Lut lut = [] {
        Lut t{};
        for (int i = 0; i < 256; ++i) {
            const double v = i / 255.0;
            t[size_t(i)] = round_byte(255.0 * (v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1.0 / 0.45)));
        }
        return t;
    }();
    return lut;
}

// Every byte of each row goes through the same table, so RGB and BGR order give the same result.
void apply_lut(uint8_t* data, int step, Size roi, const Lut& lut) {
    if (!data) return;
    for (int y = 0; y < roi.height; ++y) {
        uint8_t* p = data + int64_t(y) * step;
        for (int i = 0; i < roi.width * 3; ++i) p[i] = lut[p[i]];
    }
}

// D65 white point.
constexpr float kXn = 0.950456f, kZn = 1.088754f;

// cbrt(0.008856) is about 0.206893, the threshold lab_f_inv uses, so the inverse switches segments
// at the same point.
float lab_f(float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 16.0f / 116.0f; }
float lab_f_inv(float t) { return t > 0.206893f ? t * t * t : (t - 16.0f / 116.0f) / 7.787f; }

}  // namespace

// Null pointers, a width below 1 or a channel count below 1 return without writing.
void convert_32f_8u(const float* src, int srcStep, uint8_t* dst, int dstStep, Size roi, int channels) {
    if (!src || !dst || roi.width < 1 || channels < 1) return;
    const int64_t n = int64_t(roi.width) * channels;
    for (int y = 0; y < roi.height; ++y) {
        const float* s = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(src) + int64_t(y) * srcStep);
        uint8_t* d = dst + int64_t(y) * dstStep;
        for (int64_t i = 0; i < n; ++i) {
            const float v = s[i];
            // The tests run in this order so that +infinity gives 255 and NaN fails both;
            // std::nearbyint follows the current rounding mode, by default ties to even, so 2.5
            // gives 2 and 0.4 gives 0.
            d[i] = v >= 255.0f ? 255 : (v > 0.0f ? uint8_t(std::nearbyint(v)) : 0);  // NaN gives 0
        }
    }
}

void gamma_forward_8u_c3(uint8_t* data, int step, Size roi) { apply_lut(data, step, roi, forward_lut()); }
void gamma_inverse_8u_c3(uint8_t* data, int step, Size roi) { apply_lut(data, step, roi, inverse_lut()); }

// Bytes are read as B, G, R and used as linear values: no gamma is removed first. White (255, 255,
// 255) gives X and Z near the white point, so fx = fy = fz = 1, L = 100, stored as 255, and a = b
// = 128.
void bgr_to_lab_8u(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi) {
    if (!src || !dst) return;
    for (int y = 0; y < roi.height; ++y) {
        const uint8_t* s = src + int64_t(y) * srcStep;
        uint8_t* d = dst + int64_t(y) * dstStep;
        for (int x = 0; x < roi.width; ++x, s += 3, d += 3) {
            const float b = s[0] / 255.0f, g = s[1] / 255.0f, r = s[2] / 255.0f;
            const float X = 0.412453f * r + 0.357580f * g + 0.180423f * b;
            const float Y = 0.212671f * r + 0.715160f * g + 0.072169f * b;
            const float Z = 0.019334f * r + 0.119193f * g + 0.950227f * b;
            const float fx = lab_f(X / kXn), fy = lab_f(Y), fz = lab_f(Z / kZn);
            // Below the threshold the linear segment 903.3 Y stands in for 116 f(Y) - 16.
            const float L = Y > 0.008856f ? 116.0f * fy - 16.0f : 903.3f * Y;
            d[0] = round_byte(L * 255.0 / 100.0);
            d[1] = round_byte(500.0f * (fx - fy) + 128.0f);
            d[2] = round_byte(200.0f * (fy - fz) + 128.0f);
        }
    }
}

// The threshold 7.9996 is 903.3 * 0.008856, the L that the forward conversion gives at its join;
// output is written B, G, R, and colours outside the RGB range saturate.
void lab_to_bgr_8u(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi) {
    if (!src || !dst) return;
    for (int y = 0; y < roi.height; ++y) {
        const uint8_t* s = src + int64_t(y) * srcStep;
        uint8_t* d = dst + int64_t(y) * dstStep;
        for (int x = 0; x < roi.width; ++x, s += 3, d += 3) {
            const float L = s[0] * 100.0f / 255.0f, a = float(s[1]) - 128.0f, bb = float(s[2]) - 128.0f;
            const float fy = (L + 16.0f) / 116.0f;
            const float Y = L > 7.9996f ? fy * fy * fy : L / 903.3f;
            const float X = kXn * lab_f_inv(fy + a / 500.0f), Z = kZn * lab_f_inv(fy - bb / 200.0f);
            const float r = 3.240479f * X - 1.537150f * Y - 0.498535f * Z;
            const float g = -0.969256f * X + 1.875992f * Y + 0.041556f * Z;
            const float b = 0.055648f * X - 0.204043f * Y + 1.057311f * Z;
            d[0] = round_byte(b * 255.0);
            d[1] = round_byte(g * 255.0);
            d[2] = round_byte(r * 255.0);
        }
    }
}

}  // namespace imaging
