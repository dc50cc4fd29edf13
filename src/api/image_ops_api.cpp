// Exported image operations: copies, rectangles, resizing, rotation,
// mirroring and the colour-matched paste.
//
// Every operation that writes a destination handle builds its result in a
// fresh image and then puts it into the destination's slot (dropping the
// grey copy). So the source (or background) may be the destination handle
// itself, and a refused call leaves the destination as it was.
#include <cmath>
#include <cstdint>
#include <memory>

#include "frame/export_guard.h"
#include "frame/image_table.h"
#include "image/ippi_image.h"
#include "zeva.h"

namespace {

using ImagePtr = std::unique_ptr<TIppiImage>;

// Looks the source and the destination up; runs op(source, result) into a
// fresh image and, when op returns ZEVA_SUCCESS, makes that image the
// destination's.
template <class Op>
int IntoDestination(ZEVA_ImageHandle source, ZEVA_ImageHandle destination, Op op) {
    const ZEVA_ImageHandle handles[2] = {source, destination};
    ippiImgStruct* slots[2];
    if (!zeva::FindImages(handles, slots, 2)) return ZEVA_E_BAD_ARGUMENT;
    ImagePtr result(new TIppiImage(slots[0]->image->mode));
    const int status = op(*slots[0]->image, *result);
    if (status != ZEVA_SUCCESS) return status;
    // No buffer from a source with pixels: memory was short. An empty
    // source may give an empty result.
    if (!result->data && slots[0]->image->HasPixels()) return ZEVA_E_GENERAL;
    zeva::ReplaceImage(slots[1], std::move(result));
    return ZEVA_SUCCESS;
}

// Whether an image of w x h pixels (64-bit) of the mode can be held.
bool Allowed(int64_t w, int64_t h, TIppiImageMode mode) {
    return w >= 0 && h >= 0 && w <= INT32_MAX && h <= INT32_MAX && ImageSizeAllowed(int(w), int(h), mode);
}

// The rectangle (x1, y1)-(x2, y2), corners included: corners in order and a
// destination that can be allocated.
bool RectangleAllowed(int x1, int y1, int x2, int y2, TIppiImageMode mode) {
    if (x2 < x1 || y2 < y1) return false;
    return Allowed(int64_t(x2) - x1 + 1, int64_t(y2) - y1 + 1, mode);
}

// A scale factor: finite and above 0.
bool FactorAllowed(double f) { return std::isfinite(f) && f > 0; }

// A resize of src to w x h: allocatable, and leaving pixels when src has
// some (a factor so small that nothing remains is a bad argument).
bool ResizeAllowed(const TIppiImage& src, int64_t w, int64_t h) {
    if (src.HasPixels() && (w == 0 || h == 0)) return false;
    return Allowed(w, h, src.mode);
}

// The side a resize gives: floor(side * (factor - 2e-16)).
int64_t ResizedSide(int side, double factor) {
    const double v = std::floor(double(side) * (factor - 2e-16));
    return v < 0 ? 0 : (v > double(INT32_MAX) ? int64_t(INT32_MAX) + 1 : int64_t(v));
}

int CopyRectangle(ZEVA_ImageHandle source, int x1, int y1, int x2, int y2, ZEVA_ImageHandle destination,
                  bool replicate) {
    return IntoDestination(source, destination, [&](TIppiImage& src, TIppiImage& dst) {
        if (!RectangleAllowed(x1, y1, x2, y2, src.mode)) return ZEVA_E_BAD_ARGUMENT;
        // A rectangle that misses the source leaves the destination blank,
        // which is the result asked for; the copy's status is not an error.
        if (replicate)
            src.CopyToReplicateBorder(dst, x1, y1, x2, y2, false);
        else
            src.CopyTo(dst, x1, y1, x2, y2, false);
        return ZEVA_SUCCESS;
    });
}

int Mirror(ZEVA_ImageHandle handle, bool leftRight) {
    ippiImgStruct* slot = zeva::FindImageForWriting(handle);
    if (!slot) return ZEVA_E_BAD_ARGUMENT;
    TIppiImage& image = *slot->image;
    if (!image.HasPixels()) return ZEVA_SUCCESS;
    const int channels = image.mode == TIM_RGBA_8U ? 4 : image.mode == TIM_RGB_8U ? 3 : 1;
    imaging::mirror_inplace_8u(image.data, image.step, imaging::Size{image.width, image.height}, channels,
                               leftRight ? imaging::Axis::Vertical : imaging::Axis::Horizontal);
    return ZEVA_SUCCESS;
}

}  // namespace

extern "C" ZEVA_API int ZEVA_CopyImage(ZEVA_ImageHandle source, ZEVA_ImageHandle destination) {
    return zeva::exported_call([&] {
        return IntoDestination(source, destination, [](TIppiImage& src, TIppiImage& dst) {
            dst.Assign(src);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_CopyRect(ZEVA_ImageHandle source, int x1, int y1, int x2, int y2,
                                      ZEVA_ImageHandle destination) {
    return zeva::exported_call([&] { return CopyRectangle(source, x1, y1, x2, y2, destination, false); });
}

extern "C" ZEVA_API int ZEVA_CopyRectReplicateBorder(ZEVA_ImageHandle source, int x1, int y1, int x2, int y2,
                                                     ZEVA_ImageHandle destination) {
    return zeva::exported_call([&] { return CopyRectangle(source, x1, y1, x2, y2, destination, true); });
}

extern "C" ZEVA_API int ZEVA_ResizeImage(ZEVA_ImageHandle source, ZEVA_ImageHandle destination, double scale) {
    return zeva::exported_call([&] {
        return IntoDestination(source, destination, [&](TIppiImage& src, TIppiImage& dst) {
            if (!FactorAllowed(scale)) return ZEVA_E_BAD_ARGUMENT;
            if (scale != 1.0 && !ResizeAllowed(src, ResizedSide(src.width, scale), ResizedSide(src.height, scale)))
                return ZEVA_E_BAD_ARGUMENT;
            src.Resize(dst, scale, false);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_ResizeImageXY(ZEVA_ImageHandle source, ZEVA_ImageHandle destination, double scaleX,
                                           double scaleY) {
    return zeva::exported_call([&] {
        return IntoDestination(source, destination, [&](TIppiImage& src, TIppiImage& dst) {
            if (!FactorAllowed(scaleX) || !FactorAllowed(scaleY)) return ZEVA_E_BAD_ARGUMENT;
            if (!ResizeAllowed(src, ResizedSide(src.width, scaleX), ResizedSide(src.height, scaleY)))
                return ZEVA_E_BAD_ARGUMENT;
            src.Resize(dst, scaleX, scaleY);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_RotateImage(ZEVA_ImageHandle source, ZEVA_ImageHandle destination, double angle) {
    return zeva::exported_call([&] {
        return IntoDestination(source, destination, [&](TIppiImage& src, TIppiImage& dst) {
            if (!std::isfinite(angle)) return ZEVA_E_BAD_ARGUMENT;
            src.Rotate(dst, angle);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_RotateImageCenter(ZEVA_ImageHandle source, ZEVA_ImageHandle destination, double angle,
                                               double x, double y) {
    return zeva::exported_call([&] {
        return IntoDestination(source, destination, [&](TIppiImage& src, TIppiImage& dst) {
            if (!std::isfinite(angle) || !std::isfinite(x) || !std::isfinite(y)) return ZEVA_E_BAD_ARGUMENT;
            src.RotateCenter(dst, angle, x, y);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_RotateImage90(ZEVA_ImageHandle source, int multiplier, ZEVA_ImageHandle destination) {
    return zeva::exported_call([&] {
        return IntoDestination(source, destination, [&](TIppiImage& src, TIppiImage& dst) {
            const bool across = (multiplier & 1) != 0;  // a quarter turn swaps width and height
            if (!Allowed(across ? src.height : src.width, across ? src.width : src.height, src.mode))
                return ZEVA_E_BAD_ARGUMENT;
            src.Rotate90(dst, multiplier);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_MirrorImage(ZEVA_ImageHandle handle, bool leftRight) {
    return zeva::exported_call([&] { return Mirror(handle, leftRight); });
}

extern "C" ZEVA_API int ZEVA_MirrorImage_uchar(ZEVA_ImageHandle handle, unsigned char leftRight) {
    return zeva::exported_call([&] { return Mirror(handle, leftRight != 0); });
}

extern "C" ZEVA_API int ZEVA_PutImageAdjustColors(ZEVA_ImageHandle source, int x, int y, ZEVA_ImageHandle background,
                                                  ZEVA_ImageHandle destination) {
    return zeva::exported_call([&] {
        const ZEVA_ImageHandle handles[3] = {source, background, destination};
        ippiImgStruct* slots[3];
        if (!zeva::FindImages(handles, slots, 3)) return ZEVA_E_BAD_ARGUMENT;
        TIppiImage& overlay = *slots[0]->image;
        TIppiImage& back = *slots[1]->image;
        if (overlay.mode != TIM_RGBA_8U || back.mode != TIM_RGBA_8U) return ZEVA_E_BAD_ARGUMENT;
        // The covered region's corners must be representable.
        if (int64_t(x) + overlay.width - 1 > INT32_MAX || int64_t(y) + overlay.height - 1 > INT32_MAX)
            return ZEVA_E_BAD_ARGUMENT;

        ImagePtr result(new TIppiImage(TIM_RGBA_8U));
        result->Assign(back);
        if (!result->data) return ZEVA_E_GENERAL;
        if (overlay.HasPixels()) {
            // The background under the overlay (zero outside it), the
            // overlay's colours matched to it, then composited.
            TIppiImage region(TIM_RGBA_8U), adjusted(TIM_RGBA_8U);
            const int x2 = int(int64_t(x) + overlay.width - 1), y2 = int(int64_t(y) + overlay.height - 1);
            back.CopyTo(region, x, y, x2, y2, false);
            adjusted.Assign(overlay);
            if (!region.data || !adjusted.data) return ZEVA_E_GENERAL;
            if (adjusted.AdjustLevelsWithAlpha(region) != 0) return ZEVA_E_GENERAL;
            adjusted.PutOver(back, *result, x, y);
        }
        zeva::ReplaceImage(slots[2], std::move(result));
        return ZEVA_SUCCESS;
    });
}
