// Cost of the worker pool's parallel loop: empty bodies (what a loop costs
// before it does any work) and real bodies of 5 to 50 us, beside OpenCV's
// parallel_for_ pinned to the same thread count in the same run.
//
//   taskset -c 0-7 ./bench_parallel_for --benchmark_filter=Body
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "pool/parallel_for.h"
#include "zeva.h"

#ifdef ZEVA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#endif

namespace {

struct Empty : mt_Task {
    void run(int i) override { benchmark::DoNotOptimize(i); }
};

void BM_PlainLoop(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Empty body;
    for (auto _ : state)
        for (int i = 0; i < n; ++i) body.run(i);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_ParallelLoop(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Empty task;
        task.execute(0, n);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// 10 outer indices, each running an inner loop of range(0) indices.
void BM_NestedParallelLoop(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    struct Outer : mt_Task {
        int inner;
        explicit Outer(int n) : inner(n) {}
        void run(int) override {
            Empty t;
            t.execute(0, inner);
        }
    };
    for (auto _ : state) {
        Outer task(n);
        task.execute(0, 10);
    }
    state.SetItemsProcessed(state.iterations() * 10 * n);
}

// ---- real bodies: one index sweeps a private block of floats (a 3-tap
// filter with a square root per value, as a layer's row band might), sized
// so that one index takes about the requested time on this machine.

constexpr int kBlockFloats = 4096;

float sweep(const float* in, float* out, int repeats) {
    float acc = 0.f;
    for (int r = 0; r < repeats; ++r) {
        for (int i = 1; i < kBlockFloats - 1; ++i) out[i] = std::sqrt(in[i - 1] * 0.25f + in[i] * 0.5f + in[i + 1] * 0.25f + 1.f);
        acc += out[r % kBlockFloats];
    }
    return acc;
}

// Repeats of sweep() that take about `us` microseconds on one core.
int repeats_for(int us) {
    static double per_repeat_us = [] {
        std::vector<float> in(kBlockFloats, 1.f), out(kBlockFloats);
        double best = 1e30;
        for (int k = 0; k < 20; ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(sweep(in.data(), out.data(), 50));
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count() / 50);
        }
        return best;
    }();
    const int r = static_cast<int>(us / per_repeat_us + 0.5);
    return r < 1 ? 1 : r;
}

struct Blocks {
    std::vector<float> in, out;
    explicit Blocks(int n) : in(size_t(n) * kBlockFloats, 1.f), out(size_t(n) * kBlockFloats) {}
    float run(int i, int repeats) { return sweep(&in[size_t(i) * kBlockFloats], &out[size_t(i) * kBlockFloats], repeats); }
};

// range(0) threads, range(1) indices, range(2) microseconds per index.
void BM_BodyPool(benchmark::State& state) {
    const int threads = int(state.range(0)), n = int(state.range(1)), reps = repeats_for(int(state.range(2)));
    ZEVA_SetNumThreads(unsigned(threads));
    Blocks blocks(n);
    struct Body : mt_Task {
        Blocks& b;
        int reps;
        Body(Blocks& bl, int r) : b(bl), reps(r) {}
        void run(int i) override { benchmark::DoNotOptimize(b.run(i, reps)); }
    };
    for (auto _ : state) {
        Body task(blocks, reps);
        task.execute(0, n);
    }
    ZEVA_SetNumThreads(unsigned(GET_CPU_CORES()));
}

void BM_BodySerial(benchmark::State& state) {
    const int n = int(state.range(1)), reps = repeats_for(int(state.range(2)));
    Blocks blocks(n);
    for (auto _ : state)
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(blocks.run(i, reps));
}

void BodyArgs(benchmark::internal::Benchmark* b) {
    for (int threads : {2, 4, 8})
        for (int us : {5, 14, 50}) b->Args({threads, 8, us});
    b->Args({8, 32, 14});
    b->Args({8, 64, 5});
}

BENCHMARK(BM_PlainLoop)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_ParallelLoop)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(BM_NestedParallelLoop)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_BodySerial)->Args({1, 8, 14})->Args({1, 8, 50});
BENCHMARK(BM_BodyPool)->Apply(BodyArgs)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly();

#ifdef ZEVA_HAVE_OPENCV
void BM_BodyOpenCV(benchmark::State& state) {
    const int threads = int(state.range(0)), n = int(state.range(1)), reps = repeats_for(int(state.range(2)));
    cv::setNumThreads(threads);
    Blocks blocks(n);
    for (auto _ : state) {
        cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
            for (int i = r.start; i < r.end; ++i) benchmark::DoNotOptimize(blocks.run(i, reps));
        });
    }
}
BENCHMARK(BM_BodyOpenCV)->Apply(BodyArgs)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly();
#endif

}  // namespace

int main(int argc, char** argv) {
    ZEVA_Initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ZEVA_Finalize();
    return 0;
}
