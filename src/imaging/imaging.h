// The imaging layer: the pixel operations the image class and the
// interface are built on. Every operation works in buffer coordinates
// (buffer row 0 is the bottom of the picture), with explicit row steps in
// bytes and a region (roi) of width x height pixels. 8-bit results
// saturate to 0..255. Operations that can refuse their arguments return 0
// on success and a negative value otherwise, writing nothing.
#pragma once

#include <cstdint>
#include <functional>

namespace imaging {

struct Size {
    int width;
    int height;
};

// Integer point in picture coordinates (y from the top row).
struct IppiPoint {
    int x;
    int y;
};

constexpr int kStatusOk = 0;
constexpr int kStatusSizeError = -6;   // a size below one pixel, or a block that does not fit
constexpr int kStatusBadArgument = -8; // a factor, angle or code that cannot be used

// Interpolation codes of resize.
constexpr int kInterLinear = 2;
constexpr int kInterSuper = 8;    // area average; only when both factors are below 1
constexpr int kInterLanczos = 16; // 3 lobes

// ---- copies with borders (8-bit, 1, 3 or 4 channels)
// Copies the src block (srcRoi) into dst (dstRoi) at column `left`,
// buffer row `top`; all other dst pixels become 0 (every channel) or, for
// the replicated form, the nearest pixel of the block. Refuses blocks below
// one pixel and blocks that do not fit in dst.
int copy_const_border_8u(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep, Size dstRoi,
                         int top, int left, int channels);
int copy_replicate_border_8u(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep, Size dstRoi,
                             int top, int left, int channels);
// The same two copies for pixels of any size from 1 to 16 bytes (the image
// class uses them for its float modes).
int copy_const_border_px(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep, Size dstRoi,
                         int top, int left, int pixelBytes);
int copy_replicate_border_px(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep, Size dstRoi,
                             int top, int left, int pixelBytes);

// ---- channels
// Sets one channel of a 4-channel 8-bit image to value over roi.
void set_channel_c4(uint8_t* dst, int step, Size roi, int channel, uint8_t value);
// The library's one grey formula, in fixed point: (1225 R + 2404 G + 467 B) >> 12.
// Every grey picture (decoders, caches, detection) is made by it.
inline uint8_t grey_fixed(unsigned r, unsigned g, unsigned b) {
    return static_cast<uint8_t>((1225u * r + 2404u * g + 467u * b) >> 12);
}
// RGB or RGBA (srcChannels 3 or 4) to grey with grey_fixed.
void rgb_to_grey_fixed(const uint8_t* src, int srcStep, int srcChannels, uint8_t* dst, int dstStep, Size roi);
// RGB or RGBA to grey: round(0.299 R + 0.587 G + 0.114 B).
void rgb_to_grey_float(const uint8_t* src, int srcStep, int srcChannels, uint8_t* dst, int dstStep, Size roi);
// 8-bit to float, value preserved, channels 1, 3 or 4.
void convert_8u_32f(const uint8_t* src, int srcStep, float* dst, int dstStep, Size roi, int channels);
// Grey to RGB (duplicated) and to RGBA (duplicated, alpha 255).
void grey_to_rgb(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi);
void grey_to_rgba(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi);
// RGB into the colour channels of RGBA, leaving dst's alpha as it is.
void rgb_to_rgba_keep_alpha(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi);
// RGBA to RGB, dropping alpha.
void rgba_to_rgb(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi);
// Grey into the alpha channel of RGBA over roi.
void grey_to_alpha(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi);
// Swaps R and B of a 3-channel image in place.
void swap_rb_c3_inplace(uint8_t* data, int step, Size roi);
// Splits a 4-channel float image into 4 planes, and merges 3 planes plus a
// zero plane into a 4-channel float image.
void split_c4_32f(const float* src, int srcStep, float* const planes[4], int planeStep, Size roi);
void merge_c3_zero_32f(const float* const planes[3], int planeStep, float* dst, int dstStep, Size roi);

// ---- mirroring and transposition (8-bit, 1, 3 or 4 channels)
enum class Axis {
    Horizontal,  // reverses the row order
    Vertical,    // reverses the pixel order within each row
    Both
};
void mirror_inplace_8u(uint8_t* data, int step, Size roi, int channels, Axis axis);
// dst(x, y) = src(y, x); dst is srcRoi.height wide and srcRoi.width high.
void transpose_8u(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep, int channels);

// ---- resize (8-bit or float, 1, 3 or 4 channels)
// Maps by the given factors from the buffer origin (src = dst / f), not by
// the size ratio; clamps at the source edges and writes every dst pixel.
// Refuses non-finite or non-positive factors and unknown codes.
int resize_8u(const uint8_t* src, int srcStep, Size srcSize, uint8_t* dst, int dstStep, Size dstSize, double fx,
              double fy, int interpolation, int channels);
int resize_32f(const float* src, int srcStep, Size srcSize, float* dst, int dstStep, Size dstSize, double fx,
               double fy, int interpolation, int channels);
// resize_8u with the destination rows split into `bands` horizontal bands
// (at most one a row): run(count, band) must call band(b) once for every b
// below count, on any threads; the bytes are those of resize_8u. One band
// runs on the calling thread without `run`.
using BandRunner = std::function<void(int count, const std::function<void(int)>& band)>;
int resize_8u_in_bands(const uint8_t* src, int srcStep, Size srcSize, uint8_t* dst, int dstStep, Size dstSize,
                       double fx, double fy, int interpolation, int channels, int bands, const BandRunner& run);

// ---- rotation about a centre (8-bit, 1, 3 or 4 channels)
// Same size in and out; the centre is in buffer coordinates; a positive
// angle (degrees) turns the picture clockwise. Bilinear with smoothed
// edges: dst pixels whose source lies outside keep their value, edge
// pixels are blended with it by coverage.
int rotate_8u(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size size, double angleDegrees, double cx,
              double cy, int channels);

// ---- filters and arithmetic (colour operations)
// Gaussian filter of odd kernel size, constant border 0 (pixels outside
// count as 0). A sigma of 0 or less is the identity. src may equal dst.
int gaussian_32f_c1(const float* src, int srcStep, float* dst, int dstStep, Size roi, int kernelSize, float sigma);
// Porter-Duff OVER of two RGBA images into dst over roi: with a and b the
// overlay's and the background's alpha / 255, colour = a * overlay +
// (1 - a) * b * background, alpha = a + (1 - a) * b, rounded to nearest.
// dst may be the background.
int alpha_over_8u_c4(const uint8_t* overlay, int overlayStep, const uint8_t* background, int backgroundStep,
                     uint8_t* dst, int dstStep, Size roi);
void mul_const_32f_c1(const float* src, int srcStep, float* dst, int dstStep, Size roi, float value);
// dst(x, row) = src(xMap, yMap) bilinear, absolute buffer coordinates;
// positions outside 0..width-1 x 0..height-1 (or NaN) leave dst unchanged.
int remap_8u_c3(const uint8_t* src, int srcStep, Size srcSize, const float* xMap, int xMapStep, const float* yMap,
                int yMapStep, uint8_t* dst, int dstStep, Size dstRoi);
// v * value / 256, rounded half to even and saturated, in place.
void mul_const_scale8_8u_c3(uint8_t* data, int step, Size roi, int value);
// dst = min(255, src + dst).
void add_sat_8u_c3(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi);
// Bilinear resize of a one-channel float image anchored at the origin:
// source sample (i, j) lands on destination pixel (i * dw / sw, j * dh / sh),
// and destination pixels past the last sample take its value.
void resize_bilinear_32f_c1(const float* src, int srcStep, Size srcSize, float* dst, int dstStep, Size dstSize);

// ---- operations of the exported imaging helpers
// Gaussian filter of odd kernel size with replicated border pixels. A sigma
// of 0 or less is the identity. src may equal dst.
int gaussian_32f_c1_replicate(const float* src, int srcStep, float* dst, int dstStep, Size roi, int kernelSize,
                              float sigma);
// Float to 8-bit, rounded to nearest (ties to even) and saturated; steps in bytes.
void convert_32f_8u(const float* src, int srcStep, uint8_t* dst, int dstStep, Size roi, int channels);
// Gamma of 8-bit RGB/BGR values in place (ITU-R BT.709 curve): the forward
// form turns linear values into gamma-corrected ones, the inverse form back.
void gamma_forward_8u_c3(uint8_t* data, int step, Size roi);
void gamma_inverse_8u_c3(uint8_t* data, int step, Size roi);
// Linear BGR to CIE L*a*b* (D65) and back, 8-bit: L = L* * 255 / 100,
// a = a* + 128, b = b* + 128, rounded and saturated.
void bgr_to_lab_8u(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi);
void lab_to_bgr_8u(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi);
// Dilation (maximum) or erosion (minimum) over the 1s of a maskSize.width x
// maskSize.height byte mask anchored at `anchor`, per channel (1 or 3), with
// replicated borders. A mask without 1s copies. src and dst must differ.
int morphology_8u(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi, int channels,
                  const uint8_t* mask, Size maskSize, IppiPoint anchor, bool dilate);

}  // namespace imaging
