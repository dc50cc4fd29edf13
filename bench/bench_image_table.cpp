// How long creating and freeing an image handle waits while other threads
// keep looking their own images up: the table's writers must wait only for
// the readers already inside, not for every reader that comes after them.
// Reports the median and the 99th percentile of one create-and-free.
// And a 12-megapixel picture handed in by ZEVA_AssignImageFromBuffer, into
// a handle that holds one of the same size (a video's next frame) and into
// an empty one, next to a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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

constexpr int kWidth = 4000, kHeight = 3000;  // 12 MP, RGB24: 36 MB

std::vector<unsigned char> Picture() {
    std::vector<unsigned char> px(size_t(kWidth) * kHeight * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = (unsigned char)(i * 7 + i / 4096);
    return px;
}

// Argument 1: the handle already holds a picture of this size; 0: the
// handle is emptied before each call (the picture's storage is made anew).
void AssignLargePicture(benchmark::State& state) {
    ZEVA_Initialize();
    const std::vector<unsigned char> px = Picture();
    ZEVA_ImageHandle h = 0;
    ZEVA_CreateEmptyImage(&h);
    ZEVA_AssignImageFromBuffer(h, px.data(), kWidth, kHeight, kWidth * 3, ZEVA_LAYOUT_RGB24);
    ZEVA_ImageHandle empty = 0;
    ZEVA_CreateEmptyImage(&empty);
    for (auto _ : state) {
        if (!state.range(0)) {
            state.PauseTiming();
            ZEVA_CopyImage(empty, h);  // drops the picture's storage
            state.ResumeTiming();
        }
        ZEVA_AssignImageFromBuffer(h, px.data(), kWidth, kHeight, kWidth * 3, ZEVA_LAYOUT_RGB24);
    }
    state.counters["GB_per_s"] =
        benchmark::Counter(double(px.size()) * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
    ZEVA_FreeImage(empty);
    ZEVA_FreeImage(h);
    ZEVA_Finalize();
}
BENCHMARK(AssignLargePicture)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bound: one memcpy of the picture's bytes into memory already written.
void CopyLargePicture(benchmark::State& state) {
    const std::vector<unsigned char> px = Picture();
    std::vector<unsigned char> target(px.size(), 1);
    for (auto _ : state) {
        std::memcpy(target.data(), px.data(), px.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.counters["GB_per_s"] =
        benchmark::Counter(double(px.size()) * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(CopyLargePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
