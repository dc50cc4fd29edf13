// The image class's core: row layout, allocation, and the whole-image and
// rectangle copies with their conversions.
#include "image/ippi_image.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "pool/large_buffers.h"
#include "pool/parallel_for.h"

using imaging::Size;

int BytesPerPixel(TIppiImageMode mode) {
    switch (mode) {
        case TIM_GRAY_8U: return 1;
        case TIM_RGB_8U: return 3;
        case TIM_RGBA_8U: return 4;
        case TIM_GRAY_32F: return 4;
        case TIM_RGB_32F: return 12;
        case TIM_RGBA_32F: return 16;
    }
    return 0;
}

int64_t ImageStep(int width, TIppiImageMode mode) {
    return 4 * ((int64_t(width) + 31) / 4) * BytesPerPixel(mode);
}

bool ImageSizeAllowed(int width, int height, TIppiImageMode mode) {
    if (width < 0 || height < 0 || BytesPerPixel(mode) == 0) return false;
    const int64_t step = ImageStep(width, mode);
    return step < kMaxImageBytes && step * height < kMaxImageBytes;
}

namespace {

// Channels the 8-bit kit operations take for a mode, 0 for the float modes.
int Channels8u(TIppiImageMode mode) {
    switch (mode) {
        case TIM_GRAY_8U: return 1;
        case TIM_RGB_8U: return 3;
        case TIM_RGBA_8U: return 4;
        default: return 0;
    }
}

// Sets the size fields for width x height; an image whose size is refused
// gets all sizes 0, so that no loop over it can run.
bool SetSizes(TIppiImage& image, int width, int height) {
    if (!ImageSizeAllowed(width, height, image.mode)) {
        image.width = image.height = 0;
        image.roiSize = {0, 0};
        image.step = image.size = 0;
        return false;
    }
    image.width = width;
    image.height = height;
    image.roiSize = {width, height};
    image.step = int32_t(ImageStep(width, image.mode));
    image.size = int32_t(int64_t(image.step) * height);
    return true;
}

void ClearSizes(TIppiImage& image) { SetSizes(image, -1, -1); }

// A buffer whose row padding is zero and whose pixels are left for the
// caller to write, every one of them: a fresh picture is written once,
// not cleared first.
bool AllocForOverwrite(TIppiImage& image, int w, int h) {
    if (!image.AllocFast(w, h)) return false;
    const size_t used = size_t(image.width) * size_t(BytesPerPixel(image.mode));
    for (int y = 0; y < image.height; ++y)
        std::memset(image.data + int64_t(y) * image.step + used, 0, size_t(image.step) - used);
    return true;
}

// What CopyFrom does for a destination of mode `to` and a source of mode
// `from`; every kind but None writes every pixel.
enum class Conversion { None, Copy, Grey, ToFloat };

Conversion ConversionOf(TIppiImageMode to, TIppiImageMode from) {
    if (to == from) return Channels8u(to) ? Conversion::Copy : Conversion::None;
    if (to == TIM_GRAY_8U && (from == TIM_RGB_8U || from == TIM_RGBA_8U)) return Conversion::Grey;
    if ((to == TIM_GRAY_32F && from == TIM_GRAY_8U) || (to == TIM_RGB_32F && from == TIM_RGB_8U) ||
        (to == TIM_RGBA_32F && from == TIM_RGBA_8U))
        return Conversion::ToFloat;
    return Conversion::None;
}

// The shared body of CopyTo and CopyToReplicateBorder.
int CopyRect(TIppiImage& src, TIppiImage& dst, int x1, int y1, int x2, int y2, bool intoExisting, bool replicate) {
    if (&src == &dst) return imaging::kStatusBadArgument;
    const int64_t rectW = int64_t(x2) - x1 + 1, rectH = int64_t(y2) - y1 + 1;
    if (rectW < 1 || rectH < 1 || rectW > INT_MAX || rectH > INT_MAX) {
        if (!intoExisting) {
            dst.FreeImage();
            dst.mode = src.mode;
            ClearSizes(dst);
        }
        return imaging::kStatusSizeError;
    }
    if (!intoExisting) {
        dst.FreeImage();
        dst.mode = src.mode;
        if (!dst.AllocNew(int(rectW), int(rectH))) return imaging::kStatusSizeError;
    } else if (dst.mode != src.mode || !dst.data) {
        return imaging::kStatusBadArgument;
    }
    if (!src.data) return imaging::kStatusSizeError;

    const int64_t W = src.width, H = src.height;
    const int64_t left = x1 < 0 ? -int64_t(x1) : 0;
    const int64_t firstColumn = std::max<int64_t>(x1, 0);
    const int64_t copiedW = x2 < W ? rectW - left : W - firstColumn;
    const int64_t bottom = y2 < H ? 0 : y2 - H + 1;
    const int64_t copiedH = y2 < H ? rectH + std::min<int64_t>(y1, 0) : H - std::max<int64_t>(y1, 0);
    // A rectangle that misses the source leaves the destination as allocated.
    if (copiedW < 1 || copiedH < 1) return imaging::kStatusSizeError;

    const int64_t firstRow = y2 < H ? H - 1 - y2 : 0;
    const int pixelBytes = BytesPerPixel(src.mode);
    const uint8_t* from = src.data + firstRow * src.step + firstColumn * pixelBytes;
    const Size block{int(copiedW), int(copiedH)};
    const Size dstRoi{dst.roiSize.width, dst.roiSize.height};
    return replicate ? imaging::copy_replicate_border_px(from, src.step, block, dst.data, dst.step, dstRoi,
                                                         int(bottom), int(left), pixelBytes)
                     : imaging::copy_const_border_px(from, src.step, block, dst.data, dst.step, dstRoi,
                                                     int(bottom), int(left), pixelBytes);
}

// The grey conversion of a large picture (a host's photo before its first
// detection) in bands of rows on the pool. The caller may hold a lock that
// other loops' work takes (the handle's slot mutex): the loop waits for its
// own bands only.
constexpr int kGreyBandRows = 64;
constexpr int64_t kGreyPoolPixels = int64_t(1) << 20;

void ConvertToGrey(const TIppiImage& src, TIppiImage& grey) {
    const int bands = (grey.height + kGreyBandRows - 1) / kGreyBandRows;
    if (int64_t(grey.width) * grey.height < kGreyPoolPixels || bands < 2) {
        imaging::rgb_to_grey_fixed(src.data, src.step, Channels8u(src.mode), grey.data, grey.step,
                                   Size{grey.width, grey.height});
        return;
    }
    struct _TaskRunner_ : mt_Task {
        const TIppiImage& src;
        TIppiImage& grey;
        _TaskRunner_(const TIppiImage& s, TIppiImage& g) : src(s), grey(g) {}
        void run(int band) override {
            const int first = band * kGreyBandRows, rows = std::min(kGreyBandRows, grey.height - first);
            imaging::rgb_to_grey_fixed(src.data + int64_t(first) * src.step, src.step, Channels8u(src.mode),
                                       grey.data + int64_t(first) * grey.step, grey.step, Size{grey.width, rows});
        }
    } runner(src, grey);
    OwnLoopsOnly ownLoops;
    runner.execute(0, bands);
}

}  // namespace

TIppiImage::~TIppiImage() { large_buffers::release(data); }

void TIppiImage::FreeImage() {
    large_buffers::release(data);
    data = origin = nullptr;
}

bool TIppiImage::AllocNew(int w, int h) {
    FreeImage();
    if (!SetSizes(*this, w, h)) return false;
    data = static_cast<uint8_t*>(large_buffers::allocate_zeroed(size_t(std::max<int32_t>(size, 1))));
    if (!data) {
        ClearSizes(*this);
        return false;
    }
    origin = data;
    if (mode == TIM_RGBA_8U) imaging::set_channel_c4(data, step, Size{width, height}, 3, 255);
    return true;
}

uint8_t* TIppiImage::AllocFast(int w, int h) {
    FreeImage();
    if (!SetSizes(*this, w, h)) return nullptr;
    data = static_cast<uint8_t*>(large_buffers::allocate(size_t(std::max<int32_t>(size, 1))));
    if (!data) {
        ClearSizes(*this);
        return nullptr;
    }
    origin = data;
    return data;
}

bool TIppiImage::ReuseBuffer(int w, int h) {
    if (!data || w < 1 || h < 1 || !ImageSizeAllowed(w, h, mode)) return false;
    const int64_t bytes = ImageStep(w, mode) * h;
    if (bytes > size || bytes * 2 < size) return false;
    const int32_t held = size;
    if (!SetSizes(*this, w, h)) return false;
    // The bytes past the new rows are not used again before the buffer is
    // freed (a later picture is taken in place only into `size` bytes).
    large_buffers::shrink(data, size_t(held), size_t(size));
    return true;
}

int TIppiImage::CopyTo(TIppiImage& dst, int x1, int y1, int x2, int y2, bool intoExisting) {
    return CopyRect(*this, dst, x1, y1, x2, y2, intoExisting, false);
}

int TIppiImage::CopyToReplicateBorder(TIppiImage& dst, int x1, int y1, int x2, int y2, bool intoExisting) {
    return CopyRect(*this, dst, x1, y1, x2, y2, intoExisting, true);
}

void TIppiImage::Assign(TIppiImage& src) {
    if (&src == this) return;
    FreeImage();
    mode = src.mode;
    if (!AllocNew(src.width, src.height)) return;
    src.CopyTo(*this, 0, 0, width - 1, height - 1, true);
}

void TIppiImage::CopyFrom(TIppiImage& src) {
    if (&src == this) return;
    FreeImage();
    const Conversion kind = src.data ? ConversionOf(mode, src.mode) : Conversion::None;
    if (!(kind != Conversion::None ? AllocForOverwrite(*this, src.width, src.height) : AllocNew(src.width, src.height)))
        return;
    const Size roi{width, height};
    if (kind == Conversion::Copy) {
        src.CopyTo(*this, 0, 0, width - 1, height - 1, true);
    } else if (kind == Conversion::Grey) {
        ConvertToGrey(src, *this);
    } else if (kind == Conversion::ToFloat) {
        imaging::convert_8u_32f(src.data, src.step, reinterpret_cast<float*>(data), step, roi, Channels8u(src.mode));
    }
    // Any other pair of modes has no conversion: the image stays as allocated.
}
