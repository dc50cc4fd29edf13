// Exported functions of the image table: creating and freeing handles, the
// image's size, and the cached grey copy.
#include "frame/export_guard.h"
#include "frame/image_table.h"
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
