// A plug-in host that loads the library, uses it and unloads it, over and
// over: ZEVA_Finalize gives back what start-up and the calls built, the
// library really unloads, and the process does not grow from cycle to
// cycle. Built without the library: it is opened with dlopen.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "../host_children.h"
#include "zeva.h"

namespace {

// The sanitizers keep freed memory for a while and count none in mallinfo;
// under AddressSanitizer the leak check at exit sees what an unloaded
// library left behind.
constexpr bool kMeasure = !host_children::kSanitizerBuild;

// Bytes the process's allocator has handed out and not taken back.
size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

size_t ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

template <class F>
F Find(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

// One cycle; "" when it went as a host expects.
std::string LoadUseUnload() {
    void* library = dlopen(ZEVA_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::string("dlopen: ") + dlerror();
    auto initialize = Find<int (*)()>(library, "ZEVA_Initialize");
    auto finalize = Find<int (*)()>(library, "ZEVA_Finalize");
    auto load = Find<int (*)(ZEVA_ImageHandle*, const char*)>(library, "ZEVA_LoadImageFromFile");
    auto make = Find<int (*)(ZEVA_ImageHandle, ZEVA_FaceTemplate2*)>(library, "ZEVA_GetFaceTemplate");
    auto free_image = Find<int (*)(ZEVA_ImageHandle)>(library, "ZEVA_FreeImage");
    if (!initialize || !finalize || !load || !make || !free_image) return "a function is missing";
    std::string failure;
    ZEVA_ImageHandle image = 0;
    if (initialize() != ZEVA_SUCCESS) failure = "ZEVA_Initialize failed";
    else if (load(&image, host_children::Picture()) != ZEVA_SUCCESS) failure = "the picture did not load";
    if (failure.empty()) {
        int status = ZEVA_E_GENERAL;
        // On a thread that then ends, as a plug-in's worker would.
        std::thread([&] {
            ZEVA_FaceTemplate2 face{};
            status = make(image, &face);
        }).join();
        if (status != ZEVA_SUCCESS) failure = "no template";
        free_image(image);
    }
    if (finalize() != ZEVA_SUCCESS && failure.empty()) failure = "ZEVA_Finalize failed";
    dlclose(library);
    if (void* still = dlopen(ZEVA_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        if (failure.empty()) failure = "the library stayed loaded";
    }
    return failure;
}

TEST(UnloadCycles, TwentyLoadUseUnloadCyclesLeaveTheProcessFlat) {
    constexpr int kCycles = 20, kSettled = 3;
    size_t heapSettled = 0, residentSettled = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        const std::string failure = LoadUseUnload();
        ASSERT_EQ(failure, "") << "cycle " << cycle;
        if (cycle == kSettled) {
            heapSettled = HeapInUse();
            residentSettled = ResidentBytes();
        }
    }
    if (!kMeasure) return;  // the cycles ran; what they left is the leak check's
    // Before, each cycle kept its models and caches: about 29 MB.
    const double heapGrowth = (double(HeapInUse()) - double(heapSettled)) / 1048576.0;
    const double residentGrowth = (double(ResidentBytes()) - double(residentSettled)) / 1048576.0;
    std::printf("over %d cycles: heap in use %+.2f MB, resident %+.1f MB\n", kCycles - kSettled, heapGrowth,
                residentGrowth);
    EXPECT_LT(heapGrowth, 1.0);
    // Freed memory the allocator keeps for its threads' arenas comes and goes.
    EXPECT_LT(residentGrowth, 128.0);
}

}  // namespace
