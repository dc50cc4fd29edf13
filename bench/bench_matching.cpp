// List-against-list template matching on all threads: pairs per second for
// 1,000 templates against 10,000, and for one against 100,000 (a search).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "zeva.h"

namespace {

std::vector<ZEVA_FaceTemplate2> RandomTemplates(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0, 1);
    std::vector<ZEVA_FaceTemplate2> list(static_cast<size_t>(count));
    for (auto& t : list) {
        std::memcpy(t.magic, "zeva", 4);
        t.version = 3;
        t.size = 1040;
        t.norm = 100;
        double sum = 0;
        for (float& v : t.descriptor) {
            v = n(rng);
            sum += double(v) * v;
        }
        for (float& v : t.descriptor) v = float(v / std::sqrt(sum));
    }
    return list;
}

void MatchLists(benchmark::State& state) {
    const int countA = int(state.range(0)), countB = int(state.range(1));
    ZEVA_Initialize();
    if (state.range(2)) ZEVA_SetNumThreads(int(state.range(2)));
    const auto a = RandomTemplates(countA, 1), b = RandomTemplates(countB, 2);
    std::vector<float> out(size_t(countA) * countB);
    for (auto _ : state) ZEVA_MatchMultipleFaces(a.data(), countA, b.data(), countB, out.data());
    state.counters["pairs_per_s"] =
        benchmark::Counter(double(countA) * countB * double(state.iterations()), benchmark::Counter::kIsRate);
    ZEVA_Finalize();
}
// Third argument: threads (0: all).
BENCHMARK(MatchLists)->Args({1000, 10000, 0})->Args({1, 100000, 0})->Args({200, 10000, 1})->Args({1, 100000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void MatchOnePair(benchmark::State& state) {
    ZEVA_Initialize();
    const auto a = RandomTemplates(2, 3);
    float similarity = 0;
    for (auto _ : state) {
        ZEVA_MatchFaces(&a[0], &a[1], &similarity);
        benchmark::DoNotOptimize(similarity);
    }
    ZEVA_Finalize();
}
BENCHMARK(MatchOnePair);

}  // namespace

BENCHMARK_MAIN();
