// The template crop and the recognition network per face, on one thread and
// on all: the crop of a face of group5.jpg from its eye centres, then the
// forward pass (built-in weights when the library has them, else random
// weights of the same shapes, which cost the same). Beside them the pass one
// output plane at a time (the kernels' plain path), and ZEVA_GetFaceTemplate
// end to end (detection, 70 points, crop, network) on a 640 x 480 photo.
//
//   cmake -S . -B build-bench -DZEVA_BUILD_BENCH=ON && cmake --build build-bench --target bench_recognition
//   build-bench/bench_recognition --benchmark_min_time=0.5 --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pool/parallel_for.h"
#include "recognition/face_crop.h"
#include "recognition/recognition_kernels.h"
#include "recognition/recognition_network.h"
#include "recognition/recognition_weights.h"
#include "zeva.h"

namespace {

const std::string kPhoto = ZEVA_SHARED_DIR "/testdata/group5.jpg";

struct RandomLayer {
    std::vector<float> w, b;
    CNN_Weights rec;
    RandomLayer(int K, int D, int count, std::mt19937& rng) : w(size_t(count) * K * K * D), b(size_t(count)) {
        std::normal_distribution<float> n(0.f, 1.f / std::sqrt(float(K * K * D)));
        for (float& v : w) v = n(rng);
        for (float& v : b) v = n(rng);
        rec.kw = rec.kh = K;
        rec.depth_in = D;
        rec.count_out = count;
        rec.stride = 1;
        rec.weights = w.data();
        rec.bias = b.data();
    }
};

struct Setup {
    TIppiImage grey{TIM_GRAY_8U};
    ZEVA_Features points;
    std::mt19937 rng{1};
    std::vector<RandomLayer> random;
    std::unique_ptr<RecognitionLayers> layers;
    bool ok = false;
    Setup() {
        if (ZEVA_Initialize() != ZEVA_SUCCESS) return;
        TIppiImage colour(TIM_RGB_8U);
        if (colour.LoadFromJpegFile(const_cast<char*>(kPhoto.c_str()), 0) != 0) return;
        grey.CopyFrom(colour);
        std::memset(points, 0, sizeof points);
        points[0] = {470, 520};  // a face's eye centres, about 60 pixels apart and slightly turned
        points[1] = {530, 528};
        if (recognition_weights_available()) {
            layers = std::make_unique<RecognitionLayers>(recognition_layers());
        } else {
            const int shapes[10][3] = {{1, 4608, 512}, {5, 1, 96},  {3, 48, 192}, {1, 48, 96}, {3, 24, 384},
                                       {1, 48, 96},   {3, 48, 256}, {1, 96, 192}, {3, 32, 256}, {1, 64, 128}};
            for (const auto& s : shapes) random.emplace_back(s[0], s[1], s[2], rng);
            layers.reset(new RecognitionLayers{random[0].rec, random[1].rec, random[2].rec, random[3].rec,
                                               random[4].rec, random[5].rec, random[6].rec, random[7].rec,
                                               random[8].rec, random[9].rec});
        }
        ok = true;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// args: threads (0: all), 1 to include the crop
void BM_FaceTemplate(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo or library");
    const int threads = state.range(0) == 0 ? GET_CPU_CORES() : int(state.range(0));
    SET_NUM_THREADS(threads);
    TIppiImage crop;
    CropFaceForTemplate(s.grey, s.points, 2, crop);
    ImageBuff<unsigned char, 1> buf(96, 96);
    for (auto _ : state) {
        if (state.range(1)) CropFaceForTemplate(s.grey, s.points, 2, crop);
        for (int y = 0; y < 96; ++y) std::memcpy(buf.row(y), crop.PictureRow(y), 96);
        float norm = 0;
        benchmark::DoNotOptimize(recognitionForward(buf, *s.layers, norm));
    }
    state.SetLabel(std::string(recognition_kernels::ops().name) + (s.random.empty() ? " built-in" : " random") +
                   " weights, " + std::to_string(threads) + " threads");
}
BENCHMARK(BM_FaceTemplate)->Args({1, 1})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Faces per second with every thread computing whole templates of its own
// (the tracker's way with several faces): throughput, not latency.
void BM_FaceTemplatesInParallel(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo or library");
    SET_NUM_THREADS(GET_CPU_CORES());
    const int faces = 64;
    TIppiImage crop;
    CropFaceForTemplate(s.grey, s.points, 2, crop);
    ImageBuff<unsigned char, 1> buf(96, 96);
    for (int y = 0; y < 96; ++y) std::memcpy(buf.row(y), crop.PictureRow(y), 96);
    struct Faces : mt_Task {
        const ImageBuff<unsigned char, 1>& buf;
        const RecognitionLayers& layers;
        Faces(const ImageBuff<unsigned char, 1>& b, const RecognitionLayers& l) : buf(b), layers(l) {}
        void run(int) override {
            float norm = 0;
            benchmark::DoNotOptimize(recognitionForward(buf, layers, norm));
        }
    } task(buf, *s.layers);
    for (auto _ : state) task.execute(0, faces);
    state.counters["faces_per_s"] = benchmark::Counter(double(faces) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FaceTemplatesInParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass one output plane at a time through Tensor3::convolve.
void BM_PlanePass(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo or library");
    SET_NUM_THREADS(1);
    TIppiImage crop;
    CropFaceForTemplate(s.grey, s.points, 2, crop);
    ImageBuff<unsigned char, 1> buf(96, 96);
    for (int y = 0; y < 96; ++y) std::memcpy(buf.row(y), crop.PictureRow(y), 96);
    for (auto _ : state) benchmark::DoNotOptimize(recognitionForwardPlanes(normalizeImageBuf(buf), *s.layers));
}
BENCHMARK(BM_PlanePass)->Unit(benchmark::kMillisecond)->UseRealTime();

// ZEVA_GetFaceTemplate on one thread: a 1024 x 768 window of group5.jpg
// around its faces, scaled to 640 x 480.
void BM_GetFaceTemplate640x480(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo or library");
    if (!recognition_weights_available()) return state.SkipWithError("built without recognition weights");
    ZEVA_SetNumThreads(1);
    ZEVA_ImageHandle photo = -1, cut = -1, image = -1;
    if (ZEVA_LoadImageFromFile(&photo, kPhoto.c_str()) != ZEVA_SUCCESS) return state.SkipWithError("no group5.jpg");
    ZEVA_CreateEmptyImage(&cut);
    ZEVA_CreateEmptyImage(&image);
    ZEVA_CopyRect(photo, 0, 150, 1024, 918, cut);  // 1025 x 769: the scaled sides round down to 640 x 480
    ZEVA_ResizeImage(cut, image, 0.625);
    int w = 0, h = 0;
    ZEVA_GetImageWidth(image, &w);
    ZEVA_GetImageHeight(image, &h);
    ZEVA_FaceTemplate2 t;
    if (ZEVA_GetFaceTemplate(image, &t) != ZEVA_SUCCESS) state.SkipWithError("no face found");
    for (auto _ : state) benchmark::DoNotOptimize(ZEVA_GetFaceTemplate(image, &t));
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + ", 1 thread");
    ZEVA_FreeImage(photo);
    ZEVA_FreeImage(cut);
    ZEVA_FreeImage(image);
}
BENCHMARK(BM_GetFaceTemplate640x480)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CropOnly(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo or library");
    TIppiImage crop;
    for (auto _ : state) benchmark::DoNotOptimize(CropFaceForTemplate(s.grey, s.points, 2, crop));
}
BENCHMARK(BM_CropOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
