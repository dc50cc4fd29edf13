// libFuzzer target: tracker memory images from a buffer of known length.
// Whatever loads must save, and its saved image must load and save again to
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zeva.h"

namespace {

bool save(ZEVA_TrackerHandle h, std::vector<uint8_t>& bytes) {
    int64_t size = 0;
    if (ZEVA_GetTrackerMemoryBufferSize(h, &size) != ZEVA_SUCCESS) return false;
    bytes.assign(size_t(size), 0);
    return ZEVA_SaveTrackerMemoryToBuffer(h, bytes.data(), size) == ZEVA_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        ZEVA_Initialize();
        std::atexit([] {
            ZEVA_InitFeeder();
            ZEVA_Finalize();
        });
        return true;
    }();
    (void)ready;
    static const uint8_t none = 0;
    ZEVA_TrackerHandle h = 0xdeadbeef;
    if (ZEVA_LoadTrackerMemoryFromBufferEx(&h, size ? data : &none, int64_t(size)) != ZEVA_SUCCESS) {
        if (h != 0xdeadbeef) __builtin_trap();  // written on failure
        return 0;
    }
    std::vector<uint8_t> first, second;
    if (!save(h, first)) __builtin_trap();
    ZEVA_FreeTracker(h);
    if (ZEVA_LoadTrackerMemoryFromBufferEx(&h, first.data(), int64_t(first.size())) != ZEVA_SUCCESS) __builtin_trap();
    if (!save(h, second) || second != first) __builtin_trap();
    ZEVA_FreeTracker(h);
    return 0;
}
