// Exported functions of the image table and raw pixel buffers: creating and
// freeing handles, the image's size, the cached grey copy, and images copied
// from and to host buffers.
#include <climits>
#include <cstring>
#include <memory>

#include "frame/export_guard.h"
#include "frame/image_table.h"
#include "frame/overlap.h"
#include "image/ippi_image.h"
#include "imaging/imaging.h"
#include "zeva.h"

extern "C" ZEVA_API int ZEVA_CreateEmptyImage(ZEVA_ImageHandle* handle) {
    return zeva::exported_call([&] { return zeva::CreateImageHandle(handle); });
}

extern "C" ZEVA_API int ZEVA_FreeImage(ZEVA_ImageHandle handle) {
    return zeva::exported_call([&] {
        zeva::FreeImageHandle(handle);
        return ZEVA_SUCCESS;
    });
}

namespace {

// Reads one field of a valid handle's image inside the reader section.
template <class Field>
int read_image_field(ZEVA_ImageHandle handle, int* result, Field field) {
    if (!result) return ZEVA_E_BAD_ARGUMENT;
    zeva::ImageTableReader reader;
    ippiImgStruct* slot = reader.find(handle);
    if (!slot) return ZEVA_E_BAD_ARGUMENT;
    *result = field(*slot->image);
    return ZEVA_SUCCESS;
}

}  // namespace

extern "C" ZEVA_API int ZEVA_GetImageWidth(ZEVA_ImageHandle handle, int* width) {
    return zeva::exported_call(
        [&] { return read_image_field(handle, width, [](const TIppiImage& image) { return image.width; }); });
}

extern "C" ZEVA_API int ZEVA_GetImageHeight(ZEVA_ImageHandle handle, int* height) {
    return zeva::exported_call(
        [&] { return read_image_field(handle, height, [](const TIppiImage& image) { return image.height; }); });
}

extern "C" ZEVA_API int ZEVA_CreateGrayscaleMode(ZEVA_ImageHandle handle) {
    return zeva::exported_call([&] {
        ippiImgStruct* slot = zeva::FindImage(handle);
        if (!slot) return ZEVA_E_BAD_ARGUMENT;
        zeva::GreyCopy(slot);
        return ZEVA_SUCCESS;
    });
}

// Raw pixel buffers of the interface: host rows run from the top of the
// picture down, the image class stores them bottom-up, so every copy maps
// host row y to picture row y of the image.
namespace {

// Any layout value other than GREY8 and RGBA32 means RGB24. The host may
// pass any int, so the value is read as an int, never as the enum.
ZEVA_PIXEL_LAYOUT normalised(const ZEVA_PIXEL_LAYOUT& layout) {
    static_assert(sizeof(ZEVA_PIXEL_LAYOUT) == sizeof(int), "the layout travels as an int");
    int code;
    std::memcpy(&code, &layout, sizeof code);
    if (code == ZEVA_LAYOUT_GREY8) return ZEVA_LAYOUT_GREY8;
    if (code == ZEVA_LAYOUT_RGBA32) return ZEVA_LAYOUT_RGBA32;
    return ZEVA_LAYOUT_RGB24;
}

// The helpers below take layouts that normalised() has already mapped.
int layout_bytes_per_pixel(ZEVA_PIXEL_LAYOUT layout) {
    switch (layout) {
        case ZEVA_LAYOUT_GREY8: return 1;
        case ZEVA_LAYOUT_RGBA32: return 4;
        default: return 3;
    }
}

// Host images keep alpha only when the host gives it; grey becomes RGB.
TIppiImageMode mode_for_layout(ZEVA_PIXEL_LAYOUT layout) {
    return layout == ZEVA_LAYOUT_RGBA32 ? TIM_RGBA_8U : TIM_RGB_8U;
}

// Bytes of a packed host buffer for the image in the layout (64-bit).
int64_t packed_size(const TIppiImage& image, ZEVA_PIXEL_LAYOUT layout) {
    return int64_t(image.width) * image.height * layout_bytes_per_pixel(layout);
}

// A host buffer must describe at least one pixel, rows that hold their
// pixels, and an image the class can allocate.
bool host_geometry_ok(int width, int height, int scanLine, ZEVA_PIXEL_LAYOUT layout) {
    if (width < 1 || height < 1) return false;
    if (int64_t(scanLine) < int64_t(width) * layout_bytes_per_pixel(layout)) return false;
    return ImageSizeAllowed(width, height, mode_for_layout(layout));
}

// Bytes of a host buffer from its first row's start to its last row's end.
// The geometry has been checked.
size_t host_bytes(int width, int height, int scanLine, ZEVA_PIXEL_LAYOUT layout) {
    return size_t(height - 1) * size_t(scanLine) + size_t(width) * size_t(layout_bytes_per_pixel(layout));
}

// Copies the host's buffer into image, which has the buffer's width,
// height and mode; the bytes past each row's pixels become zero, as in a
// freshly allocated image.
void copy_from_host(TIppiImage& image, const unsigned char* data, int scanLine, ZEVA_PIXEL_LAYOUT layout) {
    const imaging::Size row{image.width, 1};
    const size_t row_bytes = size_t(image.width) * size_t(BytesPerPixel(image.mode));
    const size_t padding = size_t(image.step) - row_bytes;
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* src = data + int64_t(y) * scanLine;
        uint8_t* dst = image.PictureRow(y);
        if (layout == ZEVA_LAYOUT_GREY8)
            imaging::grey_to_rgb(src, scanLine, dst, image.step, row);
        else
            std::memcpy(dst, src, row_bytes);
        if (padding) std::memset(dst + row_bytes, 0, padding);
    }
}

// Builds a new image holding a copy of the host's buffer, or null when the
// buffer cannot be allocated. The geometry has been checked.
std::unique_ptr<TIppiImage> image_from_host(const unsigned char* data, int width, int height, int scanLine,
                                            ZEVA_PIXEL_LAYOUT layout) {
    auto image = std::make_unique<TIppiImage>(mode_for_layout(layout));
    // Not zero-filled first: the copy writes every byte, padding included.
    if (!image->AllocFast(width, height)) return nullptr;
    copy_from_host(*image, data, scanLine, layout);
    return image;
}

// Writes picture row y of image into one packed host row in the layout.
// Returns false for a mode that has no host form.
bool write_host_row(const TIppiImage& image, int y, ZEVA_PIXEL_LAYOUT layout, unsigned char* dst) {
    const uint8_t* src = image.PictureRow(y);
    const int step = image.step;
    const imaging::Size row{image.width, 1};
    const int dstStep = image.width * layout_bytes_per_pixel(layout);
    switch (image.mode) {
        case TIM_RGBA_8U:
            if (layout == ZEVA_LAYOUT_RGBA32) std::memcpy(dst, src, size_t(image.width) * 4);
            else if (layout == ZEVA_LAYOUT_GREY8) imaging::rgb_to_grey_float(src, step, 4, dst, dstStep, row);
            else imaging::rgba_to_rgb(src, step, dst, dstStep, row);
            return true;
        case TIM_RGB_8U:
            if (layout == ZEVA_LAYOUT_RGBA32) {
                imaging::rgb_to_rgba_keep_alpha(src, step, dst, dstStep, row);
                imaging::set_channel_c4(dst, dstStep, row, 3, 255);
            } else if (layout == ZEVA_LAYOUT_GREY8) {
                imaging::rgb_to_grey_float(src, step, 3, dst, dstStep, row);
            } else {
                std::memcpy(dst, src, size_t(image.width) * 3);
            }
            return true;
        case TIM_GRAY_8U:
            if (layout == ZEVA_LAYOUT_RGBA32) imaging::grey_to_rgba(src, step, dst, dstStep, row);
            else if (layout == ZEVA_LAYOUT_GREY8) std::memcpy(dst, src, size_t(image.width));
            else imaging::grey_to_rgb(src, step, dst, dstStep, row);
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" ZEVA_API int ZEVA_LoadImageFromBuffer(ZEVA_ImageHandle* handle, const unsigned char* data, int width,
                                                 int height, int scanLine, ZEVA_PIXEL_LAYOUT layout) {
    return zeva::exported_call([&] {
        layout = normalised(layout);
        if (!handle || !data || !host_geometry_ok(width, height, scanLine, layout)) return ZEVA_E_BAD_ARGUMENT;
        std::unique_ptr<TIppiImage> image = image_from_host(data, width, height, scanLine, layout);
        if (!image) return ZEVA_E_GENERAL;
        return zeva::CreateImageHandle(handle, std::move(image));
    });
}

extern "C" ZEVA_API int ZEVA_AssignImageFromBuffer(ZEVA_ImageHandle handle, const unsigned char* data, int width,
                                                   int height, int scanLine, ZEVA_PIXEL_LAYOUT layout) {
    return zeva::exported_call([&] {
        layout = normalised(layout);
        if (!data || !host_geometry_ok(width, height, scanLine, layout)) return ZEVA_E_BAD_ARGUMENT;
        ippiImgStruct* slot = zeva::FindImage(handle);
        if (!slot) return ZEVA_E_BAD_ARGUMENT;
        // A handle whose buffer holds the picture (a video frame after
        // frame, say) takes it in place: no allocation, no page faults. Not
        // when the host's rows lie in that buffer (ZEVA_GetImageData's
        // pixels): rows written in place would overwrite rows not yet read.
        TIppiImage& current = *slot->image;
        if (current.mode == mode_for_layout(layout) && current.data && current.size > 0 &&
            !zeva::Overlap(data, host_bytes(width, height, scanLine, layout), current.data, size_t(current.size))) {
            zeva::DropGreyCopy(slot);
            if (current.ReuseBuffer(width, height)) {
                copy_from_host(current, data, scanLine, layout);
                return ZEVA_SUCCESS;
            }
        }
        // Else built aside and swapped in, so a failed allocation leaves the old image.
        std::unique_ptr<TIppiImage> image = image_from_host(data, width, height, scanLine, layout);
        if (!image) return ZEVA_E_GENERAL;
        zeva::ReplaceImage(slot, std::move(image));
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_GetImageBufferSize(ZEVA_ImageHandle handle, int* size, ZEVA_PIXEL_LAYOUT layout) {
    return zeva::exported_call([&] {
        layout = normalised(layout);
        if (!size) return ZEVA_E_BAD_ARGUMENT;
        ippiImgStruct* slot = zeva::FindImage(handle);
        if (!slot) return ZEVA_E_BAD_ARGUMENT;
        const int64_t bytes = packed_size(*slot->image, layout);
        // A size an int cannot carry is refused rather than wrapped.
        if (bytes > INT_MAX) return ZEVA_E_BAD_ARGUMENT;
        *size = int(bytes);
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_SaveImageToBuffer(ZEVA_ImageHandle handle, unsigned char* data, ZEVA_PIXEL_LAYOUT layout) {
    return zeva::exported_call([&] {
        layout = normalised(layout);
        if (!data) return ZEVA_E_BAD_ARGUMENT;
        ippiImgStruct* slot = zeva::FindImage(handle);
        if (!slot) return ZEVA_E_BAD_ARGUMENT;
        const TIppiImage& image = *slot->image;
        if (packed_size(image, layout) > INT_MAX) return ZEVA_E_BAD_ARGUMENT;
        if (!image.HasPixels()) return ZEVA_SUCCESS;
        // Rows packed into the image's own buffer (ZEVA_GetImageData's
        // pixels) would overwrite rows not yet read.
        if (zeva::Overlap(data, size_t(packed_size(image, layout)), image.data, size_t(image.size)))
            return ZEVA_E_BAD_ARGUMENT;
        const int64_t row_bytes = int64_t(image.width) * layout_bytes_per_pixel(layout);
        for (int y = 0; y < image.height; ++y)
            if (!write_host_row(image, y, layout, data + y * row_bytes)) return ZEVA_E_BAD_ARGUMENT;
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_GetImageData(ZEVA_ImageHandle handle, unsigned char** pixels, int* width, int* height,
                                          int* scanLine, ZEVA_PIXEL_LAYOUT* layout) {
    return zeva::exported_call([&] {
        if (!pixels || !width || !height || !scanLine || !layout) return ZEVA_E_BAD_ARGUMENT;
        // The outputs are written one after the other.
        if (zeva::ObjectsOverlap(pixels, width, height, scanLine, layout)) return ZEVA_E_BAD_ARGUMENT;
        zeva::ImageTableReader reader;
        ippiImgStruct* slot = reader.find(handle);
        if (!slot) return ZEVA_E_BAD_ARGUMENT;
        TIppiImage& image = *slot->image;
        *pixels = image.data;
        *width = image.width;
        *height = image.height;
        *scanLine = image.step;
        *layout = image.mode == TIM_RGBA_8U  ? ZEVA_LAYOUT_RGBA32
                  : image.mode == TIM_RGB_8U ? ZEVA_LAYOUT_RGB24
                                             : ZEVA_LAYOUT_GREY8;
        // The host may write through the pointer, so the grey copy goes; the
        // reader count is held until it has.
        zeva::DropGreyCopy(slot);
        return ZEVA_SUCCESS;
    });
}
