// A host that hands a new 12-megapixel picture to every call (a photo
// library, a camera at full resolution): ZEVA_LoadImageFromBuffer +
// ZEVA_DetectMultipleFaces + ZEVA_FreeImage on each call, against the same
// detection on a handle kept between calls plus one copy of the picture's
// bytes into memory already written (what the fresh picture cannot avoid).
// Also a 12 MP JPEG decoded into a new handle on each call. Each reports
// the page faults of one call (getrusage, minor and major).
// Goal: faults per fresh call at most 1/20 of the 8,851 of a build that
// faults page by page, and its time at most 1.3 times the kept handle's.
//
// Run by hand from the build folder: taskset -c 4-7 ./bench_fresh_picture
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_threads.h"
#include "group5_photo.h"
#include "zeva.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;  // 12 MP, RGB24: 36 MB

long page_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

// group5.jpg (five faces) scaled to 4000 x 3000, as host RGB rows and as a
// JPEG file's bytes.
struct Photo {
    std::vector<unsigned char> rgb;
    std::vector<unsigned char> jpeg;
    bool ok = false;
    Photo() {
        ZEVA_Initialize();
        ZEVA_ImageHandle large = 0;
        if (group5_scaled(kWidth, kHeight, &large)) {
            rgb.resize(size_t(kWidth) * kHeight * 3);
            const std::string file = "/tmp/zeva_bench_fresh_picture_" + std::to_string(getpid()) + ".jpg";
            ok = ZEVA_SaveImageToBuffer(large, rgb.data(), ZEVA_LAYOUT_RGB24) == 0 &&
                 ZEVA_SaveImageToFile(large, file.c_str()) == ZEVA_SUCCESS;
            std::ifstream in(file, std::ios::binary);
            jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            std::remove(file.c_str());
            ok = ok && !jpeg.empty();
            ZEVA_FreeImage(large);
        }
        ZEVA_Finalize();
    }
};

const Photo& photo() {
    static const Photo p;
    return p;
}

void report(benchmark::State& state, long faults, int threads, int faces) {
    state.counters["faults_per_call"] = double(faults) / double(std::max<int64_t>(1, state.iterations()));
    state.counters["threads"] = threads;
    state.counters["faces"] = faces;
}

// Runs load (a new handle with the picture), detection and ZEVA_FreeImage
// on every call. Argument: threads (0: the processors this process may use).
template <class Load>
void fresh_calls(benchmark::State& state, Load load) {
    const Photo& p = photo();
    if (!p.ok) return state.SkipWithError("needs testdata/group5.jpg");
    ZEVA_Initialize();
    const int threads = threads_of(state.range(0));
    ZEVA_SetNumThreads(unsigned(threads));
    TFacePosition faces[64];
    int n = 0;
    auto call = [&] {
        ZEVA_ImageHandle h = 0;
        load(p, h);
        ZEVA_DetectMultipleFaces(h, &n, faces, sizeof faces);
        ZEVA_FreeImage(h);
    };
    for (int i = 0; i < 3; ++i) call();  // steady state: what the first calls leave behind is in place
    const long before = page_faults();
    for (auto _ : state) call();
    report(state, page_faults() - before, threads, n);
    ZEVA_Finalize();
}

void BM_FreshPicture(benchmark::State& state) {
    fresh_calls(state, [](const Photo& p, ZEVA_ImageHandle& h) {
        ZEVA_LoadImageFromBuffer(&h, p.rgb.data(), kWidth, kHeight, kWidth * 3, ZEVA_LAYOUT_RGB24);
    });
}
BENCHMARK(BM_FreshPicture)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same detection on a handle kept between calls, plus one copy of the
// picture's bytes into memory already written.
void BM_KeptPictureAndCopy(benchmark::State& state) {
    const Photo& p = photo();
    if (!p.ok) return state.SkipWithError("needs testdata/group5.jpg");
    ZEVA_Initialize();
    const int threads = threads_of(state.range(0));
    ZEVA_SetNumThreads(unsigned(threads));
    ZEVA_ImageHandle h = 0;
    ZEVA_LoadImageFromBuffer(&h, p.rgb.data(), kWidth, kHeight, kWidth * 3, ZEVA_LAYOUT_RGB24);
    std::vector<unsigned char> touched(p.rgb.size(), 1);
    TFacePosition faces[64];
    int n = 0;
    ZEVA_DetectMultipleFaces(h, &n, faces, sizeof faces);
    const long before = page_faults();
    for (auto _ : state) {
        std::memcpy(touched.data(), p.rgb.data(), p.rgb.size());
        benchmark::ClobberMemory();
        ZEVA_DetectMultipleFaces(h, &n, faces, sizeof faces);
    }
    report(state, page_faults() - before, threads, n);
    ZEVA_FreeImage(h);
    ZEVA_Finalize();
}
BENCHMARK(BM_KeptPictureAndCopy)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 12 MP picture as JPEG data decoded into a new handle, detected and
// freed on every call.
void BM_FreshJpeg(benchmark::State& state) {
    fresh_calls(state, [](const Photo& p, ZEVA_ImageHandle& h) {
        ZEVA_LoadImageFromJpegBuffer(&h, p.jpeg.data(), int(p.jpeg.size()));
    });
}
BENCHMARK(BM_FreshJpeg)->ArgName("threads")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
