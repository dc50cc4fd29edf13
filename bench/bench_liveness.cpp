// The built-in liveness network, one run (copy-in of a 224 x 224 RGB image,
// the network, the score), with the "none" and the "cpu" delegate; "cpu"
// on one thread and on all (its convolutions run as bands of rows on the
// library's pool).
// Goal: "cpu" under 5 ms a run.
//
//   bench_liveness [MODEL.zlm] --benchmark_repetitions=5
// A scrambled model file given first replaces the built-in model.
#include <benchmark/benchmark.h>

#include "attributes/liveness_models.h"
#include "attributes/passive_liveness.h"
#include "bench_threads.h"
#include "zeva.h"

namespace {

const char* g_model_file = nullptr;

void run_model(benchmark::State& state, TFLiteModel::delegate d) {
    PassiveLivenessModel model(g_model_file ? buffer<unsigned long long>(g_model_file) : zeva::BuiltinLivenessWords(),
                               224, d);
    if (model.error() != 0) {
        state.SkipWithError("the built-in model does not build");
        return;
    }
    ZEVA_Initialize();  // the pool
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(0))));
    state.counters["threads"] = effective_threads(state.range(0));
    TIppiImage img(TIM_RGB_8U);
    img.AllocNew(224, 224);
    for (int y = 0; y < 224; ++y)
        for (int x = 0; x < 224 * 3; ++x) img.PictureRow(y)[x] = uint8_t((x * 7 + y * 13) & 255);
    float score = 0;
    for (auto _ : state) {
        score += model.run(img);
        benchmark::DoNotOptimize(score);
    }
    ZEVA_Finalize();
}

void BM_LivenessNone(benchmark::State& state) { run_model(state, TFLiteModel::none); }
void BM_LivenessCpu(benchmark::State& state) { run_model(state, TFLiteModel::cpu); }

}  // namespace

BENCHMARK(BM_LivenessNone)->ArgName("threads")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LivenessCpu)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        g_model_file = argv[1];
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
