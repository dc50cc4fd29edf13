// Dense warping and morphing of RGB images driven by control-point pairs.
//
// A warp buffer for a W x H image holds four W x H float maps, row-major in
// buffer-row order: the x displacement (columns), the y displacement
// (buffer rows), and two working maps that WarpTo fills with absolute
// source positions. A morph buffer is two warp buffers: the first maps the
// first point set onto the second, the second the reverse.
//
// These are methods of the image class, defined here beside the radial-basis
// interpolator they are built on, so the image layer does not depend on it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <utility>

#include "image/ippi_image.h"
#include "primitives/interpolator.h"

namespace {

// Floats in one W x H map, in 64 bits.
int64_t MapFloats(const TIppiImage& image) {
    return image.width > 0 && image.height > 0 ? int64_t(image.width) * image.height : 0;
}

// Bytes of `maps` W x H float maps, or -1 when that does not fit an int.
int BufferBytes(const TIppiImage& image, int maps) {
    const int64_t bytes = MapFloats(image) * 4 * maps;
    return bytes > INT_MAX ? -1 : static_cast<int>(bytes);
}

// Moves src's buffer and geometry into dst (releasing dst's old buffer) and
// leaves src empty: how results built in a temporary reach an image that
// was also an input.
void TakeOver(TIppiImage& dst, TIppiImage& src) {
    dst.FreeImage();
    std::swap(dst.data, src.data);
    std::swap(dst.origin, src.origin);
    dst.width = src.width;
    dst.height = src.height;
    dst.roiSize = src.roiSize;
    dst.step = src.step;
    dst.size = src.size;
    dst.mode = src.mode;
}

// Remaps an RGB image through absolute position maps into a fresh RGB
// image of the source's size; dst may be the source.
int RemapInto(TIppiImage& src, const float* xMap, const float* yMap, int mapStep, TIppiImage& dst) {
    TIppiImage result(TIM_RGB_8U);
    if (!result.AllocNew(src.width, src.height)) return imaging::kStatusSizeError;
    const imaging::Size size{src.width, src.height};
    const int status = imaging::remap_8u_c3(src.data, src.step, size, xMap, mapStep, yMap, mapStep, result.data,
                                            result.step, size);
    TakeOver(dst, result);
    return status;
}

}  // namespace

int TIppiImage::GetWarpBufSize() const { return BufferBytes(*this, 4); }

int TIppiImage::GetMorphBufSize() const { return BufferBytes(*this, 8); }

int TIppiImage::InitWarp(IppiPoint* from, IppiPoint* to, int count, float* buffer, int bufferSize) {
    const int64_t floats = MapFloats(*this);
    if (int64_t(bufferSize) < floats * 16 || buffer == nullptr || count < 0) return -1;
    if (count > 0 && (from == nullptr || to == nullptr)) return -1;
    TInterpolator interpolator;
    interpolator.AddCorners(static_cast<float>(width), static_cast<float>(height), 0, 0);
    for (int i = 0; i < count; ++i) {
        const float fx = static_cast<float>(from[i].x), fy = static_cast<float>(from[i].y);
        interpolator.Add(fx, fy, static_cast<float>(to[i].x) - fx, static_cast<float>(to[i].y) - fy);
    }
    interpolator.kernel = 0;
    interpolator.Calculate();
    float* xMap = buffer;
    float* yMap = buffer + floats;
    interpolator.PopFlow(&xMap, &yMap, width, height, true);
    return 0;
}

int TIppiImage::InitMorph(IppiPoint* from, IppiPoint* to, int count, float* buffer, int bufferSize) {
    const int64_t floats = MapFloats(*this);
    if (int64_t(bufferSize) < floats * 32 || buffer == nullptr) return -1;
    const int half = static_cast<int>(floats * 16);  // fits: bufferSize is at least twice as large
    if (InitWarp(from, to, count, buffer, half) != 0) return -1;
    return InitWarp(to, from, count, buffer + 4 * floats, half);
}

int TIppiImage::WarpTo(TIppiImage& dst, float factor, float* buffer) {
    if (mode != TIM_RGB_8U || !HasPixels() || buffer == nullptr) return -1;
    const int64_t floats = MapFloats(*this);
    const float* dx = buffer;
    const float* dy = buffer + floats;
    float* xs = buffer + 2 * floats;
    float* ys = buffer + 3 * floats;
    const int mapStep = width * static_cast<int>(sizeof(float));
    const imaging::Size roi{width, height};
    imaging::mul_const_32f_c1(dx, mapStep, xs, mapStep, roi, factor);
    imaging::mul_const_32f_c1(dy, mapStep, ys, mapStep, roi, factor);
    for (int row = 0; row < height; ++row) {
        float* px = xs + int64_t(row) * width;
        float* py = ys + int64_t(row) * width;
        for (int x = 0; x < width; ++x) {
            px[x] += static_cast<float>(x);
            py[x] += static_cast<float>(row);
        }
    }
    return RemapInto(*this, xs, ys, mapStep, dst) == imaging::kStatusOk ? 0 : -1;
}

int TIppiImage::MorphWith(TIppiImage& other, TIppiImage& dst, float t, float* buffer) {
    if (mode != TIM_RGB_8U || other.mode != TIM_RGB_8U || !HasPixels() || buffer == nullptr) return -1;
    // The buffer was built for this image's size; other must share it.
    if (other.width != width || other.height != height) return -1;
    const int64_t floats = MapFloats(*this);
    TIppiImage mine(TIM_RGB_8U);
    if (WarpTo(mine, t, buffer + 4 * floats) != 0) return -1;
    if (other.WarpTo(dst, 1 - t, buffer) != 0) return -1;

    const float scaled = std::nearbyint(t * 256.0f);
    const int e = scaled >= 256.0f ? 256 : (scaled <= -256.0f || !(scaled == scaled) ? -256 : static_cast<int>(scaled));
    const imaging::Size roi{width, height};
    imaging::mul_const_scale8_8u_c3(mine.data, mine.step, roi, e < 255 ? 255 - e : 0);
    imaging::mul_const_scale8_8u_c3(dst.data, dst.step, roi, e < 255 ? e : 255);
    imaging::add_sat_8u_c3(mine.data, mine.step, dst.data, dst.step, roi);
    return 0;
}

int WarpImageColor_ippi(TIppiImage& src, float* xMap, float* yMap, int mapStep, TIppiImage& dst) {
    if (src.mode != TIM_RGB_8U || !src.HasPixels()) return imaging::kStatusBadArgument;
    if (xMap == nullptr || yMap == nullptr || int64_t(mapStep) < int64_t(src.width) * 4) return imaging::kStatusBadArgument;
    return RemapInto(src, xMap, yMap, mapStep, dst);
}
