// Loading pictures through image handles, as a host does: from a file and
// from memory, with the EXIF orientation applied, so that the file checks,
// the format choice and the handle bookkeeping around the decoders are
// fuzzed too.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input_file.h"
#include "image/decode_limits.h"
#include "zeva.h"

namespace {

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
    std::atexit([] { ZEVA_Finalize(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 22)) return 0;
    static FuzzInputFile file;
    if (file.Write(data, size)) {
        ZEVA_ImageHandle handle = UINT_MAX;
        LoadAndFree(ZEVA_LoadImageFromFile(&handle, file.Path()), handle);
        handle = UINT_MAX;
        LoadAndFree(ZEVA_LoadImageFromFileWithAlpha(&handle, file.Path()), handle);
    }
    ZEVA_ImageHandle handle = UINT_MAX;
    const bool png = size >= 1 && data[0] == 0x89;
    LoadAndFree(png ? ZEVA_LoadImageFromPngBuffer(&handle, data, int(size))
                    : ZEVA_LoadImageFromJpegBuffer(&handle, data, int(size)),
                handle);
    return 0;
}
