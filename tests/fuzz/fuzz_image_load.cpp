// Loading pictures through image handles, as a host does: from a file and
// from memory, with the EXIF orientation applied, so that the file checks,
// the format choice and the handle bookkeeping around the decoders are
// fuzzed too.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/decode_limits.h"
#include "zeva.h"

namespace {

std::string g_path;

void LoadAndFree(int status, ZEVA_ImageHandle handle) {
    (void)status;
    if (handle != UINT_MAX) ZEVA_FreeImage(handle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zeva::set_decode_byte_limit(int64_t(16) << 20);
    ZEVA_SetNumThreads(1);
    ZEVA_Initialize();
    // Shut down before the image table's own statics go, so the leak check
    // at exit sees only what a host's shutdown leaves behind.
    std::atexit([] {
        ZEVA_Finalize();
        std::remove(g_path.c_str());
    });
    g_path = "/tmp/zeva-fuzz-image-load-" + std::to_string(long(::getpid()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 22)) return 0;
    if (std::FILE* file = std::fopen(g_path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
        ZEVA_ImageHandle handle = UINT_MAX;
        LoadAndFree(ZEVA_LoadImageFromFile(&handle, g_path.c_str()), handle);
        handle = UINT_MAX;
        LoadAndFree(ZEVA_LoadImageFromFileWithAlpha(&handle, g_path.c_str()), handle);
    }
    ZEVA_ImageHandle handle = UINT_MAX;
    const bool png = size >= 1 && data[0] == 0x89;
    LoadAndFree(png ? ZEVA_LoadImageFromPngBuffer(&handle, data, int(size))
                    : ZEVA_LoadImageFromJpegBuffer(&handle, data, int(size)),
                handle);
    return 0;
}
