// Geometry of the image class: scaling, free rotation and quarter turns.
// Factors, angles and centres are checked before anything is allocated;
// a refused call leaves the destination empty and returns non-zero.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "image/ippi_image.h"

using imaging::Size;

namespace {

// Gives the number of channels in a pixel for each mode, whatever the sample width, so an RGB
// image counts 3 in both its 8-bit and float modes. Any mode value outside the six listed gives 0.
int Channels(TIppiImageMode mode) {
    switch (mode) {
        case TIM_GRAY_8U:
        case TIM_GRAY_32F: return 1;
        case TIM_RGB_8U:
        case TIM_RGB_32F: return 3;
        case TIM_RGBA_8U:
        case TIM_RGBA_32F: return 4;
    }
    return 0;
}

bool IsFloat(TIppiImageMode mode) { return mode == TIM_GRAY_32F || mode == TIM_RGB_32F || mode == TIM_RGBA_32F; }

// Leaves dst without a buffer and with no size, in the source's mode.
void MakeEmpty(TIppiImage& dst, TIppiImageMode mode) {
    dst.FreeImage();
    dst.mode = mode;
    dst.AllocFast(-1, -1);  // refused: clears every size field
}

// The destination keeps the source's size and mode, and any corners rotated in from outside the
// source are left to rotate_8u. The centre (cx, cy) is in buffer coordinates. A refused call still
// leaves dst emptied in the source's mode.
int RotateAbout(TIppiImage& src, TIppiImage& dst, double angle, double cx, double cy) {
    // dst is freed and reallocated before src is read, so rotating an image into itself is refused
    // at once.
    if (&src == &dst) return imaging::kStatusBadArgument;
    if (!std::isfinite(angle) || !std::isfinite(cx) || !std::isfinite(cy)) {
        MakeEmpty(dst, src.mode);
        return imaging::kStatusBadArgument;
    }
    if (!src.data) {
        MakeEmpty(dst, src.mode);
        return imaging::kStatusSizeError;
    }
    dst.FreeImage();
    dst.mode = src.mode;
    if (!dst.AllocNew(src.width, src.height)) return imaging::kStatusSizeError;
    if (IsFloat(src.mode)) return imaging::kStatusOk;  // float pixels are not rotated
    return imaging::rotate_8u(src.data, src.step, dst.data, dst.step, Size{src.width, src.height}, angle, cx, cy,
                              Channels(src.mode));
}

// Quarter turns of pixels of B bytes; dst has the turned size. Destination
// pixel (X, Y) in picture coordinates takes source pixel (x, y):
// n = 1: (Y, H-1-X); n = 2: (W-1-X, H-1-Y); n = 3: (W-1-Y, X).
template <int B>
void TurnPixels(const TIppiImage& src, TIppiImage& dst, int n) {
    const int W = src.width, H = src.height, DW = dst.width, DH = dst.height;
    constexpr int kBlock = 32;
    // The destination is walked in 32 by 32 tiles, which keeps the source rows one tile reads from
    // few. For odd n, a row of the destination comes from a column of the source.
    for (int Y0 = 0; Y0 < DH; Y0 += kBlock)
        for (int X0 = 0; X0 < DW; X0 += kBlock) {
            const int Y1 = std::min(DH, Y0 + kBlock), X1 = std::min(DW, X0 + kBlock);
            for (int Y = Y0; Y < Y1; ++Y) {
                // Rows are stored bottom-up: picture row Y lies at buffer row DH-1-Y. The source
                // is addressed the same way, through H-1-y.
                uint8_t* d = dst.data + int64_t(DH - 1 - Y) * dst.step;
                for (int X = X0; X < X1; ++X) {
                    int x, y;
                    // Example for n = 1 with a 4 by 2 source: dst is 2 by 4, and its picture pixel
                    // (0, 0) takes source x = 0, y = H-1-0 = 1.
                    if (n == 1) {
                        x = Y;
                        y = H - 1 - X;
                    } else if (n == 2) {
                        x = W - 1 - X;
                        y = H - 1 - Y;
                    } else {
                        x = W - 1 - Y;
                        y = X;
                    }
                    std::memcpy(d + int64_t(X) * B, src.data + int64_t(H - 1 - y) * src.step + int64_t(x) * B, B);
                }
            }
        }
}

}  // namespace

// Floor mode floors the product after nudging the factor down by 2e-16. The other mode rounds to
// nearest with ties to even, so 101 at 0.5 gives 50. NaN, negative or beyond INT_MAX results give
// -1.
int64_t ScaledLength(int length, double factor, bool floorResize) {
    const double v = floorResize ? std::floor(double(length) * (factor - 2e-16)) : std::nearbyint(double(length) * factor);
    if (!(v >= 0) || v > double(INT_MAX)) return -1;
    return int64_t(v);
}

// Uses one factor on both axes and keeps the same interpolation.
int TIppiImage::Resize(TIppiImage& dst, double factor, int reserved, int interpolation) {
    return Resize(dst, factor, factor, reserved, interpolation);
}

int TIppiImage::Resize(TIppiImage& dst, double factorX, double factorY, int /*reserved*/, int interpolation) {
    if (&dst == this) return imaging::kStatusBadArgument;
    if (!std::isfinite(factorX) || !std::isfinite(factorY) || factorX <= 0 || factorY <= 0 ||
        (interpolation != imaging::kInterLinear && interpolation != imaging::kInterSuper &&
         interpolation != imaging::kInterLanczos)) {
        MakeEmpty(dst, mode);
        return imaging::kStatusBadArgument;
    }
    const int64_t dw = ScaledLength(width, factorX, dst.floorResize);
    const int64_t dh = ScaledLength(height, factorY, dst.floorResize);
    if (dw < 0 || dh < 0) {
        MakeEmpty(dst, mode);
        return imaging::kStatusBadArgument;
    }
    // dst is freed only after the factors and the target size have passed. Each refusal before
    // that point goes through MakeEmpty.
    if (!data || !ImageSizeAllowed(int(dw), int(dh), mode)) {
        MakeEmpty(dst, mode);
        return imaging::kStatusSizeError;
    }
    dst.FreeImage();
    dst.mode = mode;
    if (!dst.AllocFast(int(dw), int(dh))) return imaging::kStatusSizeError;
    if (dw == 0 || dh == 0 || width == 0 || height == 0) return imaging::kStatusSizeError;  // nothing visible

    const Size srcSize{width, height}, dstSize{int(dw), int(dh)};
    const int status =
        IsFloat(mode) ? imaging::resize_32f(reinterpret_cast<const float*>(data), step, srcSize,
                                            reinterpret_cast<float*>(dst.data), dst.step, dstSize, factorX, factorY,
                                            interpolation, Channels(mode))
                      : imaging::resize_8u(data, step, srcSize, dst.data, dst.step, dstSize, factorX, factorY,
                                           interpolation, Channels(mode));
    if (status != imaging::kStatusOk) std::memset(dst.data, 0, size_t(dst.size));  // never expose stale memory
    return status;
}

int TIppiImage::Resize(TIppiImage& dst, double factor, bool linear) {
    if (factor == 1.0) {
        if (&dst == this) return imaging::kStatusBadArgument;
        dst.FreeImage();
        dst.mode = mode;
        if (!dst.AllocNew(width, height)) return imaging::kStatusSizeError;
        return CopyTo(dst, 0, 0, width - 1, height - 1, true);
    }
    const int interpolation = linear ? imaging::kInterLinear
                                     : (factor >= 1 ? imaging::kInterLanczos : imaging::kInterSuper);
    return Resize(dst, factor, 0, interpolation);
}

int TIppiImage::Resize(TIppiImage& dst, double factorX, double factorY) {
    // Lanczos is chosen when either axis grows, so factors 0.5 and 2 use Lanczos on both axes.
    const int interpolation = (factorX >= 1 || factorY >= 1) ? imaging::kInterLanczos : imaging::kInterSuper;
    return Resize(dst, factorX, factorY, 0, interpolation);
}

int TIppiImage::Rotate(TIppiImage& dst, double angle) {
    // The centre uses integer halves, so a width of 5 gives cx = 2.0.
    return RotateAbout(*this, dst, angle, double(width / 2), double(height / 2));
}

int TIppiImage::RotateCenter(TIppiImage& dst, double angle, double x, double y) {
    // y is turned from a picture row into a buffer row: with height 10, y = 2 becomes 7.
    return RotateAbout(*this, dst, angle, x, double(height - 1) - y);
}

int TIppiImage::Rotate90(TIppiImage& dst, int quarterTurns) {
    if (&dst == this) return imaging::kStatusBadArgument;
    // The mask also folds negative counts, so -1 & 3 = 3 and becomes three quarter turns.
    const int n = quarterTurns & 3;
    if (!data) {
        MakeEmpty(dst, mode);
        return imaging::kStatusSizeError;
    }
    dst.FreeImage();
    dst.mode = mode;
    if (n == 0) {
        if (!dst.AllocNew(width, height)) return imaging::kStatusSizeError;
        return CopyTo(dst, 0, 0, width - 1, height - 1, true);
    }
    // Odd turns swap the sides: 640 by 480 turned once gives 480 by 640.
    const bool swapSides = n != 2;
    if (!dst.AllocFast(swapSides ? height : width, swapSides ? width : height)) return imaging::kStatusSizeError;
    // The pixel's byte size picks a fixed-width copy, so one instantiation covers every mode with
    // that size.
    switch (BytesPerPixel(mode)) {
        case 1: TurnPixels<1>(*this, dst, n); break;
        case 3: TurnPixels<3>(*this, dst, n); break;
        case 4: TurnPixels<4>(*this, dst, n); break;
        case 12: TurnPixels<12>(*this, dst, n); break;
        case 16: TurnPixels<16>(*this, dst, n); break;
        default: break;
    }
    return imaging::kStatusOk;
}
