// How long creating and freeing an image handle waits while other threads
// keep looking their own images up: the table's writers must wait only for
// the readers already inside, not for every reader that comes after them.
// Reports the median and the 99th percentile of one create-and-free.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zeva.h"

namespace {

void CreateAndFreeUnderReaders(benchmark::State& state) {
    const int readers = int(state.range(0));
    ZEVA_Initialize();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&] {
            ZEVA_ImageHandle own = 0;
            ZEVA_CreateEmptyImage(&own);
            int width = 0;
            while (!stop.load(std::memory_order_relaxed)) ZEVA_GetImageWidth(own, &width);
            ZEVA_FreeImage(own);
        });
    }
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ZEVA_ImageHandle h = 0;
        ZEVA_CreateEmptyImage(&h);
        ZEVA_FreeImage(h);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    for (auto& t : threads) t.join();
    ZEVA_Finalize();
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(CreateAndFreeUnderReaders)->Arg(0)->Arg(7)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
