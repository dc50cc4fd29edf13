// One face's full attribute request on one thread: the 128 x 128 attribute
// crop, the LBP code images and the eleven classifiers (with head angles and
// the text), and the classifiers alone.
//
//   cmake -S . -B build -DZEVA_BUILD_BENCH=ON && cmake --build build --target bench_attributes
//   build/bench_attributes --benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "attributes/attribute_classifiers.h"
#include "attributes/attribute_request.h"
#include "zeva.h"

namespace {

const std::string kPhoto = ZEVA_SHARED_DIR "/testdata/group5.jpg";
const char* const kRequest = "Gender;Age;AgeGroups;Expression;Angles";

struct Face {
    ZEVA_ImageHandle image = 0;
    ZEVA_Features points{};
    bool ok = false;
    Face() {
        ZEVA_Initialize();
        ZEVA_SetNumThreads(1);
        TFacePosition pos;
        ok = ZEVA_LoadImageFromFile(&image, kPhoto.c_str()) == ZEVA_SUCCESS &&
             ZEVA_DetectFace(image, &pos) == ZEVA_SUCCESS &&
             ZEVA_DetectFacialFeaturesInRegion(image, &pos, &points) == ZEVA_SUCCESS;
    }
};

const Face& face() {
    static const Face f;
    return f;
}

void BM_AttributeRequest(benchmark::State& state) {
    const Face& f = face();
    if (!f.ok) return state.SkipWithError("no face in the test photo");
    char text[1024];
    for (auto _ : state) {
        const int rc = ZEVA_DetectFacialAttributeUsingFeatures(f.image, &f.points, kRequest, text, sizeof text);
        if (rc != ZEVA_SUCCESS) return state.SkipWithError("request failed");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_AttributeRequest)->Unit(benchmark::kMicrosecond);

void BM_CropAndCodes(benchmark::State& state) {
    const Face& f = face();
    if (!f.ok) return state.SkipWithError("no face in the test photo");
    for (auto _ : state) {
        zeva::FaceCodes codes;
        if (zeva::ComputeFaceCodes(f.image, f.points, codes) != ZEVA_SUCCESS) return state.SkipWithError("crop failed");
        benchmark::DoNotOptimize(codes.transformers.data());
    }
}
BENCHMARK(BM_CropAndCodes)->Unit(benchmark::kMicrosecond);

void BM_ElevenClassifiers(benchmark::State& state) {
    const Face& f = face();
    zeva::FaceCodes codes;
    if (!f.ok || zeva::ComputeFaceCodes(f.image, f.points, codes) != ZEVA_SUCCESS)
        return state.SkipWithError("no face in the test photo");
    const signed char* tables[11] = {attribute_gender_weights, attribute_smile_weights, attribute_closedeyes_weights};
    for (int j = 0; j < kAgeGroupCount; ++j) tables[3 + j] = attribute_age_weights_list[j];
    for (auto _ : state) {
        float sum = 0;
        for (const signed char* t : tables) sum += classifyFace_w0(codes.cropPoints, codes.transformers, t, 0);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ElevenClassifiers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
