// Overhead of the worker pool's parallel loop against a plain loop, for
// empty bodies: what a loop costs before it does any work.
#include <benchmark/benchmark.h>

#include "frame/parallel_for.h"
#include "zeva.h"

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

BENCHMARK(BM_PlainLoop)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_ParallelLoop)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(BM_NestedParallelLoop)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ZEVA_Initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ZEVA_Finalize();
    return 0;
}
