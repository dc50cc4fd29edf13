// The facial-feature cascade: one search per face on one thread (all six
// stages, and the three stages the rotation estimator fits per candidate
// angle), reading the quantised rows as the library does and, beside it,
// float rows made from the same tables (the same points); and building the
// model from its tables as its first use does.
//
// The faces are those the detection pass finds in group5.jpg. When the
// library carries no feature tables, a random model of the full shape
// (full depth-5 trees, random weights) stands in, so the cost is the same.
//
//   cmake -S . -B build -DZEVA_BUILD_BENCH=ON && cmake --build build --target bench_features
//   build/bench_features --benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "detection/detect_pass.h"
#include "detection/layers_holder.h"
#include "features/feature_model.h"
#include "features/feature_search.h"
#include "zeva.h"

namespace {

const std::string kPhoto = ZEVA_SHARED_DIR "/testdata/group5.jpg";

// A random table of full depth-5 trees and random weight bytes, the size of
// the built-in ones.
struct RandomTables {
    std::vector<TreeInfo> records;
    std::vector<int8_t> weights;
    RandomTables() {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> offset(-46, 46), threshold(-60, 60), byte(-3, 3);
        auto tree = [&](auto& self, int depth, int& leaf) -> void {
            if (depth == 5) {
                records.push_back(TreeInfo{kLeafKind, leaf++, 0, 0});
                return;
            }
            const uint32_t packed = uint32_t(uint8_t(offset(rng))) | uint32_t(uint8_t(offset(rng))) << 8 |
                                    uint32_t(uint8_t(offset(rng))) << 16 | uint32_t(uint8_t(offset(rng))) << 24;
            records.push_back(TreeInfo{1, 0, int32_t(packed), int32_t(uint16_t(int16_t(threshold(rng))))});
            self(self, depth + 1, leaf);
            self(self, depth + 1, leaf);
        };
        for (int t = 0; t < kCascadeStages * kTreesPerStage; ++t) {
            int leaf = 0;
            tree(tree, 0, leaf);
        }
        weights.resize(kCascadeStages * kStageWeightBytes);
        for (int8_t& w : weights) w = int8_t(byte(rng));
    }
};

struct Setup {
    std::unique_ptr<TIppiImage> grey;
    std::vector<TFacePosition> faces;
    // the model the search runs: the built-in one, or the random stand-in
    NodePool pool;
    WheightsAndTransform randomModel;
    const WheightsAndTransform* model = &WA;
    WheightsAndTransform floatModel;  // *model with float rows
    ZEVA_FeaturesI mean{};
    bool builtin = true;
    std::vector<TreeInfo> records;
    std::vector<unsigned char> treeBytes;  // the stored form of records
    std::vector<int8_t> weights;
    bool ok = false;

    Setup() {
        if (ZEVA_Initialize() != ZEVA_SUCCESS) return;
        EnsureFeatureModel();  // built at first use, not by ZEVA_Initialize
        TIppiImage colour(TIM_RGB_8U);
        if (colour.LoadFromJpegFile(const_cast<char*>(kPhoto.c_str()), 0) != 0) return;
        grey = std::make_unique<TIppiImage>(TIM_GRAY_8U);
        grey->CopyFrom(colour);
        layers_holder det = layers_holder::builtin();
        for (const FaceRect& r : detect_at_working_size(colour, *det.layers, det.boxes, 768)) {
            TFacePosition p{};
            p.centerX = int((r.x1 + r.x2) / 2);
            p.centerY = int((r.y1 + r.y2) / 2);
            p.width = int(r.x2 - r.x1);
            faces.push_back(p);
        }
        if (faces.empty()) return;

        const BuiltinFeatureTables t = GetBuiltinFeatureTables();
        if (WA.stages.empty()) {
            builtin = false;
            RandomTables random;
            records = std::move(random.records);
            weights = std::move(random.weights);
            if (!BuildStages(records.data(), records.size(), weights.data(), weights.size(), pool,
                             randomModel.stages, nullptr))
                return;
            randomModel.transform = GetGridTransform();
            model = &randomModel;
        } else {
            DecodeTreeTable(t.trees, t.treeBytes, records);
            weights.assign(reinterpret_cast<const int8_t*>(t.weights),
                           reinterpret_cast<const int8_t*>(t.weights) + t.weightBytes);
        }
        treeBytes.resize(records.size() * sizeof(TreeInfo));
        for (size_t i = 0; i < records.size(); ++i) {
            const int32_t words[4] = {records[i].kind, records[i].leaf, records[i].offsets, records[i].threshold};
            for (int w = 0; w < 4; ++w)
                for (int b = 0; b < 4; ++b) treeBytes[i * 16 + size_t(w) * 4 + size_t(b)] = uint8_t(uint32_t(words[w]) >> (8 * b));
        }
        const std::vector<TPointf> m = GetMeanShape();
        for (int i = 0; i < kFeaturePointCount; ++i) mean[i] = m[size_t(i)];
        floatModel.transform = model->transform;
        floatModel.stages = model->stages;
        for (size_t st = 0; st < floatModel.stages.size(); ++st)
            floatModel.stages[st].weights = DequantiseStage(weights.data() + st * kStageWeightBytes);
        ok = true;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// args: stages, rows (0: quantised, as the library searches; 1: float)
void BM_FeatureSearchPerFace(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo, no face or no model");
    const int stages = int(state.range(0));
    const WheightsAndTransform& model = state.range(1) ? s.floatModel : *s.model;
    ZEVA_FeaturesI shape;
    size_t i = 0;
    for (auto _ : state) {
        FacialFeatureDetector d;
        d.find(s.grey.get(), s.faces[i], shape, stages, model, s.mean);
        benchmark::DoNotOptimize(shape);
        if (++i == s.faces.size()) i = 0;
    }
    state.counters["faces"] = double(s.faces.size());
    state.SetLabel(s.builtin ? "built-in model" : "random model of the same shape");
}
BENCHMARK(BM_FeatureSearchPerFace)
    ->ArgNames({"stages", "float_rows"})
    ->Args({6, 0})->Args({6, 1})->Args({3, 0})->Args({3, 1})
    ->Unit(benchmark::kMicrosecond);

// Building the six stages from the stored tables as the first use does:
// loading the trees from their stored records into a fresh pool, their
// search form, and the transpose of 9.4 MB of weight bytes into rows.
void BM_FeatureModelBuild(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo, no face or no model");
    for (auto _ : state) {
        NodePool pool;
        std::vector<StageWeights> stages;
        BuildStoredStages(s.treeBytes.data(), s.treeBytes.size(), s.weights.data(), s.weights.size(), pool, stages,
                          nullptr);
        benchmark::DoNotOptimize(stages.data());
    }
    state.SetLabel(s.builtin ? "built-in tables" : "random tables of the same shape");
}
BENCHMARK(BM_FeatureModelBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
