// Thin wrappers applying one imaging-layer operation to a tightly packed
// buffer: Gaussian blur, RGB to and from L*a*b*, disc dilation and erosion.
// They return 0 whatever the layer reports; empty sizes do nothing.
#include "primitives/imaging_helpers.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/imaging.h"
#include "zeva.hpp"

namespace primitives {

// Worked cases: sigma 1 gives trunc(8) = 8, made 9 by the OR; sigma 0.3 gives 2, raised to 3;
// sigma 100 gives 800, capped to 511.
int blur_kernel_size(float sigma) {
    const float scaled = 8.0f * sigma;
    // Both comparisons are false for NaN, so a NaN, zero or negative sigma takes 0 here and then 3
    // on the next line.
    int k = scaled > 511.0f ? 511 : (scaled > 0.0f ? int(scaled) : 0);
    if (k < 4) k = 3;
    // The OR turns an even size into the next odd one (4 becomes 5) and leaves odd sizes,
    // including the cap of 511, as they are.
    return k | 1;
}

}  // namespace primitives

namespace {

// The byte count of a tightly packed w x h buffer is computed in size_t rather than int. Any
// non-positive side gives false, and every caller below then returns 0 without touching the data.
bool packed_size(int w, int h, int bytesPerPixel, size_t& bytes) {
    if (w <= 0 || h <= 0) return false;
    bytes = size_t(w) * size_t(h) * size_t(bytesPerPixel);
    return true;
}

void blur_float(const float* src, float* dst, int w, int h, float sigma) {
    // Both float planes are tightly packed, hence a row step of w * 4 bytes.
    imaging::gaussian_32f_c1_replicate(src, w * 4, dst, w * 4, {w, h}, primitives::blur_kernel_size(sigma), sigma);
}

int blur_8u(const unsigned char* src, int w, int h, float sigma, unsigned char* dst) {
    size_t n;
    if (!packed_size(w, h, 1, n)) return 0;
    // The 8-bit plane is widened to float, blurred at float precision and narrowed back into dst,
    // so both scratch vectors hold n floats.
    std::vector<float> in(n), out(n);
    imaging::convert_8u_32f(src, w, in.data(), w * 4, {w, h}, 1);
    blur_float(in.data(), out.data(), w, h, sigma);
    imaging::convert_32f_8u(out.data(), w * 4, dst, w, {w, h}, 1);
    return 0;
}

void swap_rb(unsigned char* data, int w, int h) { imaging::swap_rb_c3_inplace(data, w * 3, {w, h}); }

// The disc of radius trunc(radius): cells strictly closer than r to the centre.
int morphology(const unsigned char* src, int w, int h, float radius, unsigned char* dst, int channels, bool dilate) {
    size_t n;
    if (!packed_size(w, h, channels, n)) return 0;
    // A disc wider than twice the image covers it whole from any pixel.
    const float cap = 2.0f * float(w > h ? w : h) + 2.0f;
    // The radius is truncated toward zero after capping: 2.7 gives r 2 and side 5, and a negative
    // or NaN radius gives r 0.
    const int r = radius > 0 ? int(radius < cap ? radius : cap) : 0;
    const int side = 2 * r + 1;
    std::vector<uint8_t> mask(size_t(side) * size_t(side));
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) mask[size_t(i * side + j)] = (i - r) * (i - r) + (j - r) * (j - r) < r * r;
    // The anchor {r, r} puts the mask's centre on each pixel; the step is w * channels bytes
    // because rows are packed.
    imaging::morphology_8u(src, w * channels, dst, w * channels, {w, h}, channels, mask.data(), {side, side}, {r, r},
                           dilate);
    return 0;
}

}  // namespace

int GaussianBlur_8u_C1R(const unsigned char* src, int w, int h, float sigma, unsigned char* dst) {
    return blur_8u(src, w, h, sigma, dst);
}

int GaussianBlur_8u_C1R_I(unsigned char* srcDst, int w, int h, float sigma) {
    size_t n;
    if (!packed_size(w, h, 1, n)) return 0;
    // The blur writes into a separate n-byte buffer, which is then copied over the input.
    std::vector<unsigned char> out(n);
    blur_8u(srcDst, w, h, sigma, out.data());
    std::memcpy(srcDst, out.data(), n);
    return 0;
}

int GaussianBlur_32f_C1R(const float* src, int w, int h, float sigma, float* dst) {
    size_t n;
    if (!packed_size(w, h, 1, n)) return 0;
    blur_float(src, dst, w, h, sigma);
    return 0;
}

int GaussianBlur_32f_C1R_I(float* srcDst, int w, int h, float sigma) {
    size_t n;
    if (!packed_size(w, h, 1, n)) return 0;
    // The layer call gets distinct source and destination buffers; the result is then copied back
    // over all n floats.
    std::vector<float> out(n);
    blur_float(srcDst, out.data(), w, h, sigma);
    std::memcpy(srcDst, out.data(), n * sizeof(float));
    return 0;
}

int RGBToLab(const unsigned char* src, unsigned char* dst, int w, int h) {
    size_t n;
    if (!packed_size(w, h, 3, n)) return 0;
    // src is copied first because the channel swap and the gamma step work in place on a non-const
    // buffer. This also lets RGBToLabI pass one buffer as both src and dst.
    std::vector<unsigned char> bgr(src, src + n);
    swap_rb(bgr.data(), w, h);
    imaging::gamma_inverse_8u_c3(bgr.data(), w * 3, {w, h});
    imaging::bgr_to_lab_8u(bgr.data(), w * 3, dst, w * 3, {w, h});
    return 0;
}

int RGBToLabI(unsigned char* srcDst, int w, int h) { return RGBToLab(srcDst, srcDst, w, h); }

int LabToRGB(const unsigned char* src, unsigned char* dst, int w, int h) {
    size_t n;
    if (!packed_size(w, h, 3, n)) return 0;
    imaging::lab_to_bgr_8u(src, w * 3, dst, w * 3, {w, h});  // pixel by pixel: dst may be src
    imaging::gamma_forward_8u_c3(dst, w * 3, {w, h});
    // The steps run in the reverse order of RGBToLab: Lab to BGR, forward gamma, then the swap
    // back to RGB order.
    swap_rb(dst, w, h);
    return 0;
}

int LabToRGBI(unsigned char* srcDst, int w, int h) { return LabToRGB(srcDst, srcDst, w, h); }

// The four wrappers differ only in channel count (1 or 3) and in the dilate flag passed to
// morphology.
int Dilate_8u_C1R(const unsigned char* src, int w, int h, float radius, unsigned char* dst) {
    return morphology(src, w, h, radius, dst, 1, true);
}
int Dilate_8u_C3R(const unsigned char* src, int w, int h, float radius, unsigned char* dst) {
    return morphology(src, w, h, radius, dst, 3, true);
}
int Erode_8u_C1R(const unsigned char* src, int w, int h, float radius, unsigned char* dst) {
    return morphology(src, w, h, radius, dst, 1, false);
}
int Erode_8u_C3R(const unsigned char* src, int w, int h, float radius, unsigned char* dst) {
    return morphology(src, w, h, radius, dst, 3, false);
}
