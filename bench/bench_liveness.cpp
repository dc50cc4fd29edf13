// The built-in liveness network, one run (copy-in of a 224 x 224 RGB image,
// the network, the score), with the "none" and the "cpu" delegate. The
// runner's kernels run on the calling thread only.
// Goal: "cpu" under 5 ms a run.
//
//   bench_liveness [MODEL.zlm] --benchmark_repetitions=5
// A scrambled model file given first replaces the built-in model.
#include <benchmark/benchmark.h>

#include "attributes/liveness_models.h"
#include "attributes/passive_liveness.h"

namespace {

const char* g_model_file = nullptr;

void run_model(benchmark::State& state, TFLiteModel::delegate d) {
    PassiveLivenessModel model(g_model_file ? buffer<unsigned long long>(g_model_file) : zeva::BuiltinLivenessWords(),
                               224, d);
    if (model.error() != 0) {
        state.SkipWithError("the built-in model does not build");
        return;
    }
    TIppiImage img(TIM_RGB_8U);
    img.AllocNew(224, 224);
    for (int y = 0; y < 224; ++y)
        for (int x = 0; x < 224 * 3; ++x) img.PictureRow(y)[x] = uint8_t((x * 7 + y * 13) & 255);
    float score = 0;
    for (auto _ : state) {
        score += model.run(img);
        benchmark::DoNotOptimize(score);
    }
}

void BM_LivenessNone(benchmark::State& state) { run_model(state, TFLiteModel::none); }
void BM_LivenessCpu(benchmark::State& state) { run_model(state, TFLiteModel::cpu); }

}  // namespace

BENCHMARK(BM_LivenessNone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LivenessCpu)->Unit(benchmark::kMillisecond);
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
