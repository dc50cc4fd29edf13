// One face's full attribute request on one thread: the 128 x 128 attribute
// crop, the LBP code images and the eleven classifiers (with head angles and
// the text), and the classifiers alone; reading a value out of long
// attribute texts (the reader goes through a text once: time grows with its
// length, not with its square).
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

// The last value of a text of `state.range(0)` entries ("NameN=0.5; "),
// about 12 bytes each: 60,000 entries are 704 KB.
void BM_ValueAtTheEndOfALongText(benchmark::State& state) {
    ZEVA_Initialize();
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) text += "Name" + std::to_string(i) + "=0.5; ";
    text += "Last=0.25";
    for (auto _ : state) {
        float v = 0.f;
        if (ZEVA_GetValueConfidence(text.c_str(), "Last", &v) != ZEVA_SUCCESS) return state.SkipWithError("not read");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_ValueAtTheEndOfALongText)->Arg(6000)->Arg(60000)->Arg(600000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
