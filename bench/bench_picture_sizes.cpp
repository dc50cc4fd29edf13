// A host that hands in photos of many sizes, one after another (the most
// common batch): RGB pictures with random square sides from 220 to 779
// (145 KiB to 1.8 MiB) loaded from memory and freed, with and without a
// ZEVA_DetectFace on each, beside the same loop doing its own malloc +
// memcpy + free of the same bytes, and beside one fixed side of 500. Each
// reports the minor page faults of one iteration in steady state. Then 200
// real photos of many sizes, from their files.
// Goals: load + free at most 2x the host's own copy and at most 2 faults an
// iteration; load + detect + free at most 5 faults an iteration.
//
// Run by hand from the build folder: taskset -c 4-7 ./bench_picture_sizes
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zeva.h"

namespace {

constexpr int kMinSide = 220, kMaxSide = 779;
constexpr int kPictures = 48;

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

struct Picture {
    int side = 0;
    std::vector<unsigned char> rgb;
};

// group5.jpg scaled to kPictures random square sides (a fixed seed), and
// to the fixed side; as host RGB rows.
struct Pictures {
    std::vector<Picture> random;
    Picture fixed;
    bool ok = false;

    static bool scaled(ZEVA_ImageHandle source, int w, int h, int side, Picture& out) {
        ZEVA_ImageHandle scaled = 0;
        bool good = ZEVA_CreateEmptyImage(&scaled) == ZEVA_SUCCESS &&
                    ZEVA_ResizeImageXY(source, scaled, (side + 0.5) / w, (side + 0.5) / h) == ZEVA_SUCCESS;
        int sw = 0, sh = 0;
        good = good && ZEVA_GetImageWidth(scaled, &sw) == 0 && ZEVA_GetImageHeight(scaled, &sh) == 0 && sw == side &&
               sh == side;
        if (good) {
            out.side = side;
            out.rgb.resize(size_t(side) * side * 3);
            good = ZEVA_SaveImageToBuffer(scaled, out.rgb.data(), ZEVA_LAYOUT_RGB24) == 0;
        }
        ZEVA_FreeImage(scaled);
        return good;
    }

    Pictures() {
        ZEVA_Initialize();
        ZEVA_ImageHandle photo = 0;
        const std::string path = std::string(ZEVA_SHARED_DIR) + "/testdata/group5.jpg";
        int w = 0, h = 0;
        ok = ZEVA_LoadImageFromFile(&photo, path.c_str()) == ZEVA_SUCCESS && ZEVA_GetImageWidth(photo, &w) == 0 &&
             ZEVA_GetImageHeight(photo, &h) == 0;
        std::mt19937 seeded(20261216);
        std::uniform_int_distribution<int> side(kMinSide, kMaxSide);
        for (int i = 0; ok && i < kPictures; ++i) {
            random.emplace_back();
            ok = scaled(photo, w, h, side(seeded), random.back());
        }
        ok = ok && scaled(photo, w, h, 500, fixed);
        ZEVA_FreeImage(photo);
        ZEVA_Finalize();
    }
};

const Pictures& pictures() {
    static const Pictures p;
    return p;
}

// Runs `step` on the pictures in turn (the random ones, or the fixed one),
// after one round that leaves the library's steady state in place.
template <class Step>
void run(benchmark::State& state, bool fixed, Step step) {
    const Pictures& p = pictures();
    if (!p.ok) return state.SkipWithError("needs testdata/group5.jpg");
    ZEVA_Initialize();
    auto at = [&](size_t i) -> const Picture& { return fixed ? p.fixed : p.random[i % p.random.size()]; };
    for (size_t i = 0; i < p.random.size(); ++i) step(at(i));
    size_t i = 0;
    const long before = minor_faults();
    for (auto _ : state) step(at(i++));
    state.counters["faults_per_iteration"] = double(minor_faults() - before) / double(std::max<int64_t>(1, state.iterations()));
    ZEVA_Finalize();
}

void load_free(const Picture& picture) {
    ZEVA_ImageHandle h = 0;
    ZEVA_LoadImageFromBuffer(&h, picture.rgb.data(), picture.side, picture.side, picture.side * 3, ZEVA_LAYOUT_RGB24);
    ZEVA_FreeImage(h);
}

void load_detect_free(const Picture& picture) {
    ZEVA_ImageHandle h = 0;
    ZEVA_LoadImageFromBuffer(&h, picture.rgb.data(), picture.side, picture.side, picture.side * 3, ZEVA_LAYOUT_RGB24);
    TFacePosition face{};
    ZEVA_DetectFace(h, &face);
    benchmark::DoNotOptimize(face);
    ZEVA_FreeImage(h);
}

// The host's own copy of the same bytes: malloc + memcpy + free.
void BM_HostCopy(benchmark::State& state) {
    run(state, false, [](const Picture& picture) {
        void* copy = std::malloc(picture.rgb.size());
        std::memcpy(copy, picture.rgb.data(), picture.rgb.size());
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
        std::free(copy);
    });
}
BENCHMARK(BM_HostCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoadFree(benchmark::State& state) { run(state, false, load_free); }
BENCHMARK(BM_LoadFree)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoadDetectFree(benchmark::State& state) { run(state, false, load_detect_free); }
BENCHMARK(BM_LoadDetectFree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadDetectFreeFixedSide(benchmark::State& state) { run(state, true, load_detect_free); }
BENCHMARK(BM_LoadDetectFreeFixedSide)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 real photos of many sizes (the first of datasets/helen68, most of
// them several megapixels): loaded from their files, a face detected with
// ZEVA_DetectMultipleFaces and freed, one after another. Time and faults
// are per photo.
void BM_RealPhotos(benchmark::State& state) {
    std::vector<std::string> files;
    const std::string folder = std::string(ZEVA_SHARED_DIR) + "/datasets/helen68/";
    if (FILE* list = popen(("ls " + folder + " 2>/dev/null | grep 'jpg$' | head -200").c_str(), "r")) {
        char name[512];
        while (std::fgets(name, sizeof name, list)) files.push_back(folder + std::string(name, std::strcspn(name, "\n")));
        pclose(list);
    }
    if (files.size() < 200) return state.SkipWithError("needs datasets/helen68");
    ZEVA_Initialize();
    auto step = [&](size_t i) {
        ZEVA_ImageHandle h = 0;
        if (ZEVA_LoadImageFromFile(&h, files[i % files.size()].c_str()) != ZEVA_SUCCESS) return;
        TFacePosition faces[16];
        int count = 0;
        ZEVA_DetectMultipleFaces(h, &count, faces, int(sizeof faces));
        benchmark::DoNotOptimize(count);
        ZEVA_FreeImage(h);
    };
    for (size_t i = 0; i < 20; ++i) step(i);  // the library's start-up done
    size_t i = 0;
    const long before = minor_faults();
    for (auto _ : state) step(i++);
    state.counters["faults_per_iteration"] = double(minor_faults() - before) / double(std::max<int64_t>(1, state.iterations()));
    ZEVA_Finalize();
}
BENCHMARK(BM_RealPhotos)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
