// Exported functions of the image family: files and encoded data.
#include "frame/export_guard.h"
#include "frame/image_files.h"
#include "frame/parameters.h"
#include "zeva.h"

// Loads with the alpha flag false; ZEVA_LoadImageFromFileWithAlpha differs only in passing true.
extern "C" ZEVA_API int ZEVA_LoadImageFromFile(ZEVA_ImageHandle* handle, const char* path) {
    return zeva::exported_call([&] { return _ZEVA_LoadImageFromFile(handle, path, false); });
}

extern "C" ZEVA_API int ZEVA_LoadImageFromFileWithAlpha(ZEVA_ImageHandle* handle, const char* path) {
    return zeva::exported_call([&] { return _ZEVA_LoadImageFromFile(handle, path, true); });
}

// Makes exactly the same call as ZEVA_LoadImageFromPngBuffer, with alpha false, so the shared
// loader gets no hint of which format the bytes hold.
extern "C" ZEVA_API int ZEVA_LoadImageFromJpegBuffer(ZEVA_ImageHandle* handle, const unsigned char* data,
                                                     int length) {
    return zeva::exported_call([&] { return _ZEVA_LoadImageFromPngOrJpgBuffer(handle, data, length, false); });
}

extern "C" ZEVA_API int ZEVA_LoadImageFromPngBuffer(ZEVA_ImageHandle* handle, const unsigned char* data,
                                                    int length) {
    return zeva::exported_call([&] { return _ZEVA_LoadImageFromPngOrJpgBuffer(handle, data, length, false); });
}

extern "C" ZEVA_API int ZEVA_LoadImageFromPngBufferWithAlpha(ZEVA_ImageHandle* handle, const unsigned char* data,
                                                             int length) {
    return zeva::exported_call([&] { return _ZEVA_LoadImageFromPngOrJpgBuffer(handle, data, length, true); });
}

// Passes context 0, the value ZEVA_SetJpegCompressionQuality_C treats as the library-wide setting
// rather than a context entry.
extern "C" ZEVA_API int ZEVA_SaveImageToFile(ZEVA_ImageHandle handle, const char* path) {
    return zeva::exported_call([&] { return SaveImageToFile_C(handle, path, 0); });
}

extern "C" ZEVA_API int ZEVA_SaveImageToFile_C(ZEVA_ImageHandle handle, const char* path, int context) {
    return zeva::exported_call([&] { return SaveImageToFile_C(handle, path, context); });
}

extern "C" ZEVA_API int ZEVA_SetJpegCompressionQuality(int quality) {
    return zeva::exported_call([&] {
        // Both ends are accepted: 0 and 100 pass, while -1 or 101 return ZEVA_E_BAD_ARGUMENT
        // before anything is stored.
        if (quality < 0 || quality > 100) return ZEVA_E_BAD_ARGUMENT;
        set_JpegQuality(quality);
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_SetJpegCompressionQuality_C(int quality, int context) {
    return zeva::exported_call([&] {
        if (quality < 0 || quality > 100) return ZEVA_E_BAD_ARGUMENT;
        // Context 0 writes the library-wide quality, exactly as ZEVA_SetJpegCompressionQuality
        // does.
        if (context == 0) {
            set_JpegQuality(quality);
            return ZEVA_SUCCESS;
        }
        // Any other context sets JpegQuality on its parameter entry through WithContext; a false
        // result from WithContext is reported as ZEVA_E_BAD_ARGUMENT.
        return WithContext(context, [&](TParamsEntry& entry) { entry.JpegQuality = quality; }) ? ZEVA_SUCCESS
                                                                                               : ZEVA_E_BAD_ARGUMENT;
    });
}
