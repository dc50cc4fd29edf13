// The identity step against a large memory: one feed of a 10-face list
// against 10,000 records (goal: under 2 ms on all threads), and
// ZEVA_TrackerMatchFaces against 100,000 records. The argument is the
// thread count (0: all), so one run shows the ratio of the two.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "zeva.h"

namespace {

ZEVA_FaceTemplate2 random_template(std::mt19937& rng) {
    ZEVA_FaceTemplate2 t;
    std::memset(&t, 0, sizeof t);
    std::memcpy(t.magic, "zeva", 4);
    t.version = 3;
    t.size = sizeof t;
    t.norm = 100.0f;
    std::normal_distribution<float> normal;
    float sum = 0.0f;
    for (float& v : t.descriptor) {
        v = normal(rng);
        sum += v * v;
    }
    for (float& v : t.descriptor) v /= std::sqrt(sum);
    return t;
}

ZEVA_TrackerHandle tracker_with(int records) {
    ZEVA_TrackerHandle h = 0;
    ZEVA_CreateTracker(&h);
    ZEVA_SetTrackerParameter(h, "MemoryLimit", "1000000");
    ZEVA_SetTrackerParameter(h, "Learning", "false");
    std::mt19937 rng(7);
    for (int i = 0; i < records; ++i) {
        const ZEVA_FaceTemplate2 t = random_template(rng);
        ZEVA_TrackerCreateID(h, &t, nullptr, nullptr);
    }
    return h;
}

// Second argument 1: face-by-face matching (the similarity-cache path with
// no cache loaded), to compare with the one-pass batch in the same run.
void BM_FeedTenFacesAgainst10000(benchmark::State& state) {
    ZEVA_Initialize();
    if (state.range(0)) ZEVA_SetNumThreads(unsigned(state.range(0)));
    const ZEVA_TrackerHandle h = tracker_with(10000);
    if (state.range(1)) ZEVA_SetTrackerParameter(h, "UseLoadedSimilarityCache", "1");
    std::mt19937 rng(11);
    std::vector<TFaceInfo> faces(10);
    for (size_t i = 0; i < faces.size(); ++i) {
        std::memset(&faces[i], 0, sizeof faces[i]);
        faces[i].facePosition = TFacePosition{int32_t(100 + 200 * i), 200, 100, 0, 0.0};
        faces[i].templateValid = 1;
        faces[i].faceTemplate = random_template(rng);
    }
    int64_t ids[16], count = 0;
    for (auto _ : state)
        ZEVA_FeedFaceList(h, 0, int64_t(faces.size()), faces.data(), &count, ids, sizeof ids);
    ZEVA_FreeTracker(h);
    ZEVA_Finalize();
}
BENCHMARK(BM_FeedTenFacesAgainst10000)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MatchFacesAgainst100000(benchmark::State& state) {
    ZEVA_Initialize();
    if (state.range(0)) ZEVA_SetNumThreads(unsigned(state.range(0)));
    const ZEVA_TrackerHandle h = tracker_with(100000);
    std::mt19937 rng(13);
    const ZEVA_FaceTemplate2 probe = random_template(rng);
    TIDSimilarity out[10];
    int64_t count = 0;
    for (auto _ : state) ZEVA_TrackerMatchFaces(h, &probe, out, &count, sizeof out, 0.5f);
    ZEVA_FreeTracker(h);
    ZEVA_Finalize();
}
BENCHMARK(BM_MatchFacesAgainst100000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
