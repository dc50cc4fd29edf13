// What the library's kept pages cost a host over time, and what a freed
// picture leaves for the next one, each scenario in a child process of its
// own (the library fresh, its figures its own):
//  - BusyAfterLargePicture: a host with the library at rest loads one
//    8192 x 8192 RGB picture and frees it, then loads, detects and frees a
//    smaller picture every 200 ms
//    (or only calls ZEVA_GetVersionInfo). Reports resident memory above its
//    level before the large picture, right after the free and at 2, 4 and
//    6 s (30 s with --long). Goal: at most +16 MiB at 4 s and 6 s.
//  - DetectorIdle: five detections at "InternalResizeWidth" 2048 on a
//    4000 x 3000 picture, the picture freed, 3 s idle and one call:
//    resident memory above the host's own, with the library at rest before
//    the picture (its models and start-up work, after 2.5 s idle), after
//    the free, after 3 s and a call, and after ZEVA_Finalize.
//  - AddressSpaceLimit: under an address-space limit (as `ulimit -v`), a
//    large picture made and freed, then a larger one that fits the limit on
//    its own (or a copy of a picture): the status, and the address space
//    right after the free.
//  - AddressSpaceSequence: pictures made and freed in turn under an
//    address-space limit above the library at rest, the freed ones among
//    those still held: how many makes failed (the heap fails none of
//    them), and the address space at the end.
//  - WritableAfterBurst: 40 pictures of 8 MiB loaded, all freed but the
//    last, then 3 s idle and a call: the writable private memory the
//    process holds above its level before (what strict overcommit,
//    vm.overcommit_memory = 2, charges), beside the picture still held.
//
// Only the C interface is used, so the same file builds against any tree's
// libzeva.so for a comparison in one run:
//   g++ -O2 -std=c++17 -I<tree>/include -Ibench bench/bench_kept_pages.cpp -o <tree>/build/bench_kept_pages
//       -DZEVA_SHARED_DIR='"/path/to/shared"' -L<tree>/build -Wl,-rpath,<tree>/build
//       -lzeva -lbenchmark -lpthread
//   (one line)
// Run by hand from the build folder: ./bench_kept_pages [--long]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "child_scenarios.h"
#include "group5_photo.h"
#include "zeva.h"

namespace {

bool g_long = false;

// A w x h picture made by the library (a copy of a corner of a small one,
// zero beyond it), without a host buffer of that size.
int make_picture(ZEVA_ImageHandle* out, int w, int h) {
    ZEVA_ImageHandle small = 0;
    std::vector<unsigned char> rgb(64 * 64 * 3, 128);
    int r = ZEVA_LoadImageFromBuffer(&small, rgb.data(), 64, 64, 64 * 3, ZEVA_LAYOUT_RGB24);
    if (r == ZEVA_SUCCESS) r = ZEVA_CreateEmptyImage(out);
    if (r == ZEVA_SUCCESS) r = ZEVA_CopyRect(small, 0, 0, w - 1, h - 1, *out);
    ZEVA_FreeImage(small);
    return r;
}

enum class Loop { detect, version };

void busy_after_large_picture(double* f, int w, int h, Loop loop) {
    ZEVA_Initialize();
    const std::vector<unsigned char> small = group5_rgb(w, h);
    if (small.empty()) _exit(2);
    auto step = [&] {
        if (loop == Loop::version) {
            const char* text = nullptr;
            ZEVA_GetVersionInfo(&text);
            return;
        }
        ZEVA_ImageHandle image = 0;
        ZEVA_LoadImageFromBuffer(&image, small.data(), w, h, w * 3, ZEVA_LAYOUT_RGB24);
        TFacePosition face{};
        ZEVA_DetectFace(image, &face);
        ZEVA_FreeImage(image);
    };
    // The library at rest (its start-up work done, nothing kept), then the
    // large picture first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const char* text = nullptr;
    ZEVA_GetVersionInfo(&text);
    const double before = mib("VmRSS");
    {
        constexpr int kSide = 8192;
        std::vector<unsigned char> large(size_t(kSide) * kSide * 3, 77);
        ZEVA_ImageHandle image = 0;
        ZEVA_LoadImageFromBuffer(&image, large.data(), kSide, kSide, kSide * 3, ZEVA_LAYOUT_RGB24);
        std::vector<unsigned char>().swap(large);  // the host's own copy goes first
        ZEVA_FreeImage(image);
    }
    const auto freed = std::chrono::steady_clock::now();
    f[0] = mib("VmRSS") - before;
    const int marks[] = {2, 4, 6, 30};
    const int count = g_long ? 4 : 3;
    auto next = freed;
    for (int m = 0; m < count; ++m) {
        while (next + std::chrono::milliseconds(200) <= freed + std::chrono::seconds(marks[m])) {
            next += std::chrono::milliseconds(200);
            sleep_until(next);
            step();
        }
        sleep_until(freed + std::chrono::seconds(marks[m]));
        f[1 + m] = mib("VmRSS") - before;
    }
    f[5] = before;
    ZEVA_Finalize();
}

void BM_BusyAfterLargePicture(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const Loop loop = state.range(2) ? Loop::version : Loop::detect;
    in_child(state, {"MiB_after_free", "MiB_2s", "MiB_4s", "MiB_6s", "MiB_30s", "MiB_rss_before"},
             [&](double* f) { busy_after_large_picture(f, w, h, loop); });
}
BENCHMARK(BM_BusyAfterLargePicture)
    ->ArgNames({"w", "h", "version_only"})
    ->Args({1000, 1000, 0})
    ->Args({1024, 683, 0})
    ->Args({1000, 1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void detector_idle(double* f) {
    ZEVA_Initialize();
    const std::vector<unsigned char> rgb = group5_rgb(4000, 3000);
    ZEVA_Finalize();
    if (rgb.empty()) _exit(2);
    const double before = mib("VmRSS");  // the host alone
    ZEVA_Initialize();
    ZEVA_SetParameter("InternalResizeWidth", "2048");
    // The library at rest: its models and start-up work, 2.5 s idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const char* text = nullptr;
    ZEVA_GetVersionInfo(&text);
    f[0] = mib("VmRSS") - before;
    ZEVA_ImageHandle image = 0;
    ZEVA_LoadImageFromBuffer(&image, rgb.data(), 4000, 3000, 4000 * 3, ZEVA_LAYOUT_RGB24);
    for (int i = 0; i < 5; ++i) {
        TFacePosition face{};
        ZEVA_DetectFace(image, &face);
    }
    ZEVA_FreeImage(image);
    f[1] = mib("VmRSS") - before;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ZEVA_GetVersionInfo(&text);
    f[2] = mib("VmRSS") - before;
    ZEVA_Finalize();
    f[3] = mib("VmRSS") - before;
}

void BM_DetectorIdle(benchmark::State& state) {
    in_child(state, {"MiB_at_rest", "MiB_after_free", "MiB_3s_and_a_call", "MiB_after_finalize"}, detector_idle);
}
BENCHMARK(BM_DetectorIdle)->Iterations(1)->Unit(benchmark::kSecond);

// Makes a first x first picture and frees it, then a second x second one
// (copy: a copy of a first x first picture instead), under a limit of
// `limit_kib` of address space. Figures: the second status, the address
// space in MiB right after the free.
void address_space_limit(double* f, int first, int second, bool copy, long limit_kib) {
    const rlimit limit{rlim_t(limit_kib) * 1024, rlim_t(limit_kib) * 1024};
    setrlimit(RLIMIT_AS, &limit);
    ZEVA_Initialize();
    ZEVA_ImageHandle a = 0, b = 0;
    const int made = make_picture(&a, first, first);
    ZEVA_FreeImage(a);
    f[1] = mib("VmSize");
    int status = made;
    if (made == ZEVA_SUCCESS) {
        if (!copy) {
            status = make_picture(&b, second, second);
        } else {
            status = make_picture(&a, second, second);
            ZEVA_ImageHandle c = 0;
            if (status == ZEVA_SUCCESS) status = ZEVA_CreateEmptyImage(&c);
            if (status == ZEVA_SUCCESS) status = ZEVA_CopyImage(a, c);
            ZEVA_FreeImage(c);
            ZEVA_FreeImage(a);
        }
    }
    f[0] = status;
    ZEVA_FreeImage(b);
    ZEVA_Finalize();
}

void BM_AddressSpaceLimit(benchmark::State& state) {
    const int first = int(state.range(0)), second = int(state.range(1));
    const bool copy = state.range(2) != 0;
    const long limit = long(state.range(3));
    in_child(state, {"status", "MiB_address_space_after_free"},
             [&](double* f) { address_space_limit(f, first, second, copy, limit); });
}
BENCHMARK(BM_AddressSpaceLimit)
    ->ArgNames({"first", "second", "copy", "ulimit_v"})
    ->Args({17000, 18300, 0, 2000000})
    ->Args({14000, 15000, 1, 2000000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Pictures made ('m', w x h) and freed ('f', the one made at step w) in
// turn under an address-space limit of `above_mib` above the address space
// of the library at rest (after a detection). Figures: how many makes
// failed, which (bit i: step i), the address space in MiB above that at
// the end.
struct Step {
    char what;
    int w, h;
};
const std::vector<Step> kSequences[] = {
    {{'m', 8000, 8700}, {'m', 3000, 4600}, {'f', 0, 0}, {'m', 9000, 8900}},
    {{'m', 6000, 6000},
     {'m', 2000, 2000},
     {'m', 6000, 6000},
     {'m', 2000, 2000},
     {'f', 0, 0},
     {'f', 2, 0},
     {'m', 9000, 9000},
     {'m', 1500, 1500},
     {'f', 6, 0},
     {'m', 7000, 7000}},
};

void address_space_sequence(double* f, int sequence, long above_mib) {
    ZEVA_Initialize();
    {  // the library at rest after a detection
        const std::vector<unsigned char> rgb = group5_rgb(1000, 1000);
        ZEVA_ImageHandle h = 0;
        ZEVA_LoadImageFromBuffer(&h, rgb.data(), 1000, 1000, 1000 * 3, ZEVA_LAYOUT_RGB24);
        TFacePosition face{};
        ZEVA_DetectFace(h, &face);
        ZEVA_FreeImage(h);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double rest = mib("VmSize");
    const rlim_t bytes = rlim_t((rest + double(above_mib)) * 1024 * 1024);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
    const std::vector<Step>& steps = kSequences[sequence];
    std::vector<ZEVA_ImageHandle> made(steps.size(), 0);
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].what == 'f') {
            ZEVA_FreeImage(made[size_t(steps[i].w)]);
        } else if (make_picture(&made[i], steps[i].w, steps[i].h) != ZEVA_SUCCESS) {
            f[0] += 1;
            f[1] += double(1 << i);
        }
    }
    f[2] = mib("VmSize") - rest;
    ZEVA_Finalize();
}

void BM_AddressSpaceSequence(benchmark::State& state) {
    in_child(state, {"failed", "failed_steps", "MiB_address_space_at_end"},
             [&](double* f) { address_space_sequence(f, int(state.range(0)), long(state.range(1))); });
}
// The limits: what the pictures hold at the sequence's peak (269 and
// 261 MiB) with 40 and 1 MiB to spare.
BENCHMARK(BM_AddressSpaceSequence)
    ->ArgNames({"sequence", "above_mib"})
    ->Args({0, 310})
    ->Args({1, 262})
    ->Args({1, 310})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void writable_after_burst(double* f) {
    ZEVA_Initialize();
    constexpr int kPictures = 40, kSide = 1672;  // 8 MiB of RGB each
    std::vector<unsigned char> rgb(size_t(kSide) * kSide * 3, 99);
    const double before = mib("VmData");
    std::vector<ZEVA_ImageHandle> images(kPictures);
    for (ZEVA_ImageHandle& h : images)
        ZEVA_LoadImageFromBuffer(&h, rgb.data(), kSide, kSide, kSide * 3, ZEVA_LAYOUT_RGB24);
    f[0] = mib("VmData") - before;
    for (int i = 0; i + 1 < kPictures; ++i) ZEVA_FreeImage(images[size_t(i)]);
    f[1] = mib("VmData") - before;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const char* text = nullptr;
    ZEVA_GetVersionInfo(&text);
    f[2] = mib("VmData") - before;
    f[3] = double(rgb.size()) / (1 << 20);
    ZEVA_FreeImage(images.back());
    ZEVA_Finalize();
}

void BM_WritableAfterBurst(benchmark::State& state) {
    in_child(state, {"MiB_writable_burst", "MiB_writable_after_frees", "MiB_writable_2500ms", "MiB_picture_held"},
             writable_after_burst);
}
BENCHMARK(BM_WritableAfterBurst)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--long") == 0) {
            g_long = true;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
