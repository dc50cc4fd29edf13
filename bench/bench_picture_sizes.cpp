// A host that hands in photos of many sizes, one after another (the most
// common batch): RGB pictures with random square sides from 220 to 779
// (145 KiB to 1.8 MiB) loaded from memory and freed, with and without a
// ZEVA_DetectFace on each, beside the same loop doing its own malloc +
// memcpy + free of the same bytes, and beside one fixed side of 500. Each
// reports the minor page faults of one iteration in steady state. Then 200
// real photos of many sizes, from their files.
// Then a host that hands in pictures of random square sides from 220 to 560
// (145 KiB to 940 KiB) from one buffer of its own (as a decoder's or a
// camera's output: the host rows stay in the core's cache, and so can the
// picture's block, so that which block a picture is handed shows), loaded
// and freed (BM_LoadFree560), beside the host's malloc + memcpy + free of
// the same bytes (BM_HostCopy560). It starts right after ZEVA_Initialize
// (48 pictures, then the timed ones), as a host that loads at once: the
// library's start-up work takes and gives back blocks of its own beside
// the pictures. Alone, and in two variants that show what the caches do:
//  - cache_pressure:1, a second thread writes one byte of each cache line
//    of a buffer twice the last-level cache (256 MiB to 2 GiB) over and
//    over: a block no longer in the core's own caches comes from memory,
//    not from the shared cache;
//  - in_flight:4, four pictures held at a time: each iteration frees the
//    one loaded four iterations before (the oldest), then loads one.
// Goals: load + free at most 2x the host's own copy and at most 2 faults an
// iteration; load + detect + free at most 5 faults an iteration; pictures
// of 220 to 560 load and free in at most 1.1x the time they took when they
// lived in the heap (32d45c2), in each variant.
//
// Run by hand from the build folder: taskset -c 4-7 ./bench_picture_sizes
// (bench/compare-trees.sh --bench bench_picture_sizes TREE... -- --benchmark_filter=560
// compares trees).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zeva.h"

namespace {

constexpr int kMinSide = 220, kMaxSide = 779, kMaxSmallSide = 560;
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

// group5.jpg scaled to kPictures random square sides (a fixed seed), up to
// kMaxSide and up to kMaxSmallSide, and to the fixed side; as host RGB
// rows.
struct Pictures {
    std::vector<Picture> random;
    std::vector<int> smallSides;  // read from the rows of smallRows
    Picture fixed, smallRows;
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
        // The host's heap as any host's that has freed a block of a few MiB
        // (malloc then serves blocks up to that size from its heap, not
        // from mappings of their own), whichever benchmark ran before: the
        // host's own copies cost the same beside every tree.
        void* large = std::malloc(size_t(4) << 20);
        benchmark::DoNotOptimize(large);
        std::free(large);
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
        std::uniform_int_distribution<int> smallSide(kMinSide, kMaxSmallSide);
        for (int i = 0; i < kPictures; ++i) smallSides.push_back(smallSide(seeded));
        ok = ok && scaled(photo, w, h, kMaxSmallSide, smallRows);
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

// The cache pressure: a thread that writes one byte of each cache line of
// a buffer twice the last-level cache, over and over, until stopped.
class CachePressure {
public:
    CachePressure() : buffer_(buffer()) {
        thread_ = std::thread([this] {
            unsigned char* p = buffer_.data();
            const size_t n = buffer_.size();
            while (!stop_.load(std::memory_order_relaxed))
                for (size_t i = 0; i < n && !stop_.load(std::memory_order_relaxed); i += 64) ++p[i];
        });
    }
    ~CachePressure() {
        stop_.store(true);
        thread_.join();
    }
    CachePressure(const CachePressure&) = delete;
    CachePressure& operator=(const CachePressure&) = delete;

private:
    // One buffer for every run, its pages present.
    static std::vector<unsigned char>& buffer() {
        static std::vector<unsigned char> b = [] {
            const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
            const size_t bytes = std::clamp<size_t>(llc > 0 ? 2 * size_t(llc) : 0, size_t(256) << 20, size_t(2) << 30);
            return std::vector<unsigned char>(bytes, 1);
        }();
        return b;
    }

    std::vector<unsigned char>& buffer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Pictures of 220 to 560 one after another, `inFlight` held at a time (each
// iteration takes one and gives back the one taken `inFlight` iterations
// before), beside the cache pressure or not; take(rows, side) returns what
// `give` gives back. A side s reads the first s rows of s pixels of the
// host's one buffer, packed.
template <class Take, class Give>
void run_small(benchmark::State& state, Take take, Give give) {
    const Pictures& p = pictures();
    if (!p.ok) return state.SkipWithError("needs testdata/group5.jpg");
    const size_t inFlight = size_t(std::max<int64_t>(1, state.range(0)));
    std::unique_ptr<CachePressure> pressure;
    if (state.range(1) != 0) pressure = std::make_unique<CachePressure>();
    ZEVA_Initialize();
    const unsigned char* rows = p.smallRows.rgb.data();
    using Held = decltype(take(rows, 0));
    std::vector<Held> held(inFlight, Held{});
    size_t i = 0;
    auto step = [&] {
        Held& slot = held[i % inFlight];
        if (i >= inFlight) give(slot);
        slot = take(rows, p.smallSides[i % p.smallSides.size()]);
        ++i;
    };
    while (i < p.smallSides.size()) step();  // the library's steady state in place
    const long before = minor_faults();
    for (auto _ : state) step();
    state.counters["faults_per_iteration"] =
        double(minor_faults() - before) / double(std::max<int64_t>(1, state.iterations()));
    for (size_t n = 0; n < inFlight && n < i; ++n) give(held[(i + n) % inFlight]);
    ZEVA_Finalize();
}

// One picture in flight, with and without cache pressure, and four.
void in_flight_and_cache_pressure(benchmark::internal::Benchmark* b) {
    b->ArgNames({"in_flight", "cache_pressure"})
        ->Args({1, 0})
        ->Args({1, 1})
        ->Args({4, 0})
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
}

// The host's own copy of the same bytes: malloc + memcpy, free.
void BM_HostCopy560(benchmark::State& state) {
    run_small(
        state,
        [](const unsigned char* rows, int side) {
            const size_t bytes = size_t(side) * size_t(side) * 3;
            void* copy = std::malloc(bytes);
            std::memcpy(copy, rows, bytes);
            benchmark::DoNotOptimize(copy);
            benchmark::ClobberMemory();
            return copy;
        },
        [](void* copy) { std::free(copy); });
}
BENCHMARK(BM_HostCopy560)
    ->Apply(in_flight_and_cache_pressure);

void BM_LoadFree560(benchmark::State& state) {
    run_small(
        state,
        [](const unsigned char* rows, int side) {
            ZEVA_ImageHandle h = 0;
            ZEVA_LoadImageFromBuffer(&h, rows, side, side, side * 3, ZEVA_LAYOUT_RGB24);
            return h;
        },
        [](ZEVA_ImageHandle h) { ZEVA_FreeImage(h); });
}
BENCHMARK(BM_LoadFree560)
    ->Apply(in_flight_and_cache_pressure);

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
