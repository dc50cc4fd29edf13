// Plug-in hosts that use the library over and over: ZEVA_Finalize gives
// back what start-up and the calls built, whichever thread made the calls,
// the library really unloads at dlclose, and the process does not grow
// from cycle to cycle, with the library unloaded each time or kept loaded.
// Each kind of host runs in a child of its own, with the C library's
// allocator as hosts have it. Built without the library: it is opened with
// dlopen.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../host_children.h"
#include "zeva.h"

struct FFTbuf;

namespace {

constexpr const char* kChildVariable = "ZEVA_TEST_UNLOAD_HOST";
constexpr const char* kTestName = "UnloadCycles.HostsThatUseTheLibraryOverAndOverStayFlat";
// Fewer under the sanitizers, which measure nothing (see kMeasure) and
// whose leak check sees a loss in any cycle; three under ThreadSanitizer,
// where a cycle takes seconds (a race shows in the first cycle or in those
// after a ZEVA_Finalize or an unload), so that the test stays well inside
// its time on a loaded machine.
constexpr int kCycles = host_children::kThreadSanitizer ? 3 : host_children::kSanitizerBuild ? 6 : 20;
// Growth allowed from the end of the first cycle to the end of the last.
constexpr double kMaxResidentGrowthMB = 50.0, kMaxHeapGrowthMB = 1.0;

// The sanitizers keep freed memory for a while and count none in mallinfo;
// under AddressSanitizer the leak check at the child's exit sees what an
// unloaded library left behind.
constexpr bool kMeasure = !host_children::kSanitizerBuild;

// Bytes the process's allocator has handed out and not taken back.
double HeapInUseMB() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / 1048576.0;
}

double ResidentMB() { return double(host_children::ResidentBytes()) / 1048576.0; }

// A detection model file named by a path of over 100 characters, so that a
// copy of the name the library failed to give back shows in the leak check.
std::string LongModelPath() {
    std::string path = ZEVA_SOURCE_DIR "/data/";
    while (path.size() < 100) path += "./";
    return path + "face_detector.zmodel";
}

// The functions a host uses, found in one loaded copy of the library.
struct Library {
    void* handle = nullptr;
    int (*initialize)() = nullptr;
    int (*finalize)() = nullptr;
    int (*set_parameter)(const char*, const char*) = nullptr;
    int (*load)(ZEVA_ImageHandle*, const char*) = nullptr;
    int (*detect)(ZEVA_ImageHandle, TFacePosition*) = nullptr;
    int (*make_template)(ZEVA_ImageHandle, ZEVA_FaceTemplate2*) = nullptr;
    int (*free_image)(ZEVA_ImageHandle) = nullptr;
    // The C++ family's FFT (C++ names).
    int (*fft_init)(int, int, FFTbuf**) = nullptr;
    int (*fft_forward)(float*, int, FFTbuf*) = nullptr;
    int (*fft_free)(FFTbuf**) = nullptr;

    // "" when every function was found.
    std::string Open() {
        handle = dlopen(ZEVA_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return std::string("dlopen: ") + dlerror();
        bool all = true;
        auto find = [&](auto& f, const char* name) {
            f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(handle, name));
            all = all && f;
        };
        find(initialize, "ZEVA_Initialize");
        find(finalize, "ZEVA_Finalize");
        find(set_parameter, "ZEVA_SetParameter");
        find(load, "ZEVA_LoadImageFromFile");
        find(detect, "ZEVA_DetectFace");
        find(make_template, "ZEVA_GetFaceTemplate");
        find(free_image, "ZEVA_FreeImage");
        find(fft_init, "_Z12FFTInitAllociiPP6FFTbuf");
        find(fft_forward, "_Z14FFTFwd_RToPackPfiP6FFTbuf");
        find(fft_free, "_Z7FFTFreePP6FFTbuf");
        return all ? "" : "a function is missing";
    }
};

// What a host does with the library between ZEVA_Initialize and
// ZEVA_Finalize: a detection model file, a picture, its face and template,
// and an FFT. "" when it went as a host expects.
std::string Use(const Library& z) {
    if (z.set_parameter("FaceDetectionModel", LongModelPath().c_str()) != ZEVA_SUCCESS)
        return "the model file was refused";
    if (z.set_parameter("FaceDetectionModel", "default") != ZEVA_SUCCESS) return "the built-in model was refused";
    ZEVA_ImageHandle image = 0;
    if (z.load(&image, host_children::Picture()) != ZEVA_SUCCESS) return "the picture did not load";
    std::string failure;
    TFacePosition face{};
    ZEVA_FaceTemplate2 face_template{};
    if (z.detect(image, &face) != ZEVA_SUCCESS)
        failure = "no face";
    else if (z.make_template(image, &face_template) != ZEVA_SUCCESS)
        failure = "no template";
    z.free_image(image);
    FFTbuf* fft = nullptr;
    std::vector<float> data(256 * 256, 1.0f);
    if (z.fft_init(256, 256, &fft) != 0 || z.fft_forward(data.data(), 256 * int(sizeof(float)), fft) != 0)
        failure = failure.empty() ? "no FFT" : failure;
    z.fft_free(&fft);
    return failure;
}

// One Initialize, use, Finalize cycle, the use on the main thread or on a
// thread that then ends (as a plug-in's worker would).
std::string InitializeUseFinalize(const Library& z, bool onMainThread) {
    if (z.initialize() != ZEVA_SUCCESS) return "ZEVA_Initialize failed";
    std::string failure;
    if (onMainThread)
        failure = Use(z);
    else
        std::thread([&] { failure = Use(z); }).join();
    if (z.finalize() != ZEVA_SUCCESS && failure.empty()) failure = "ZEVA_Finalize failed";
    return failure;
}

bool LibraryMapped();

// A host of the C++ families alone (no ZEVA_Initialize, no ZEVA_Finalize):
// a thread of its own makes an FFT and lives on while the library is
// unloaded, then ends. Nothing of the library may run as it ends. The
// tables and buffers it made stay until exit, as the README says.
std::string FamiliesOnAThreadThatOutlivesTheLibrary() {
    Library z;
    std::string failure = z.Open();
    if (!failure.empty()) return failure;
    std::mutex m;
    std::condition_variable cv;
    bool used = false, unloaded = false;
    std::thread host([&] {
        FFTbuf* fft = nullptr;
        std::vector<float> data(256 * 256, 1.0f);
        if (z.fft_init(256, 256, &fft) != 0 || z.fft_forward(data.data(), 256 * int(sizeof(float)), fft) != 0)
            failure = "no FFT";
        z.fft_free(&fft);
        std::unique_lock<std::mutex> lock(m);
        used = true;
        cv.notify_all();
        cv.wait(lock, [&] { return unloaded; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return used; });
    }
    dlclose(z.handle);
    if (failure.empty() && LibraryMapped()) failure = "the library stayed mapped after dlclose";
    {
        std::lock_guard<std::mutex> lock(m);
        unloaded = true;
        cv.notify_all();
    }
    host.join();  // the thread ends after the unload
    return failure;
}

bool LibraryMapped() {
    void* still = dlopen(ZEVA_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (still) dlclose(still);
    return still != nullptr;
}

// The child's side: `host` is "main" or "ending" (the thread that makes
// the calls), then ",unload" (dlopen and dlclose each cycle) or ",kept"
// (one dlopen for all), or "families,unload" (the C++ families alone, see
// above). Prints what the cycles left on stderr (the child's
// standard output is dropped) and exits 0 when the cycles went as a host
// expects.
[[noreturn]] void RunAsChild(const std::string& host) {
    if (host == "families,unload") {
        std::vector<std::string> failures;
        for (int cycle = 1; cycle <= kCycles && failures.empty(); ++cycle) {
            const std::string failure = FamiliesOnAThreadThatOutlivesTheLibrary();
            if (!failure.empty()) failures.push_back("cycle " + std::to_string(cycle) + ": " + failure);
        }
        for (const std::string& f : failures) std::fprintf(stderr, "%s: %s\n", host.c_str(), f.c_str());
        std::fflush(stderr);
        // What the unloaded copies kept is no leak to report here.
        std::_Exit(failures.empty() ? 0 : 1);
    }
    const bool onMainThread = host.rfind("main", 0) == 0, unload = host.find(",unload") != std::string::npos;
    std::vector<std::string> failures;
    Library kept;
    if (!unload) {
        const std::string failure = kept.Open();
        if (!failure.empty()) failures.push_back(failure);
    }
    double heapFirst = 0, residentFirst = 0;
    for (int cycle = 1; cycle <= kCycles && failures.empty(); ++cycle) {
        Library z = kept;
        std::string failure = unload ? z.Open() : "";
        if (failure.empty()) failure = InitializeUseFinalize(z, onMainThread);
        if (unload && z.handle) {
            dlclose(z.handle);
            if (failure.empty() && LibraryMapped()) failure = "the library stayed mapped after dlclose";
        }
        if (!failure.empty()) failures.push_back("cycle " + std::to_string(cycle) + ": " + failure);
        if (cycle == 1) heapFirst = HeapInUseMB(), residentFirst = ResidentMB();
    }
    if (failures.empty() && kMeasure) {
        const double heap = HeapInUseMB() - heapFirst, resident = ResidentMB() - residentFirst;
        std::fprintf(stderr, "%s: cycles 2-%d: heap in use %+.2f MB, resident %+.1f MB (%.1f MB after the first)\n",
                     host.c_str(), kCycles, heap, resident, residentFirst);
        if (heap > kMaxHeapGrowthMB) failures.push_back("the heap in use grew by " + std::to_string(heap) + " MB");
        if (resident > kMaxResidentGrowthMB)
            failures.push_back("the resident memory grew by " + std::to_string(resident) + " MB");
    }
    for (const std::string& f : failures) std::fprintf(stderr, "%s: %s\n", host.c_str(), f.c_str());
    std::fflush(stderr);
    std::exit(failures.empty() ? 0 : 1);
}

TEST(UnloadCycles, HostsThatUseTheLibraryOverAndOverStayFlat) {
    if (const char* host = std::getenv(kChildVariable)) RunAsChild(host);
    const std::vector<std::string> hosts = {"main,unload", "main,kept", "ending,unload", "ending,kept",
                                            "families,unload"};
    // One at a time where each measures its own resident memory; side by
    // side under the sanitizers, which measure nothing.
    const size_t atOnce = kMeasure ? 1 : hosts.size();
    const std::vector<std::string> failures = host_children::RunTestChildren(
        kTestName, kChildVariable, hosts, atOnce, host_children::LargeBlocks::AsHostsHave);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << hosts.size()
                                  << " kinds of host failed (their lines above), first: " << failures[0];
}

}  // namespace
