// The detection network's forward pass against OpenCV's DNN module running
// the same network (FaceBoxes.onnx with max pools in the inception branches,
// written by tools/reference/faceboxes_reference.py --export-onnx) on the
// same canvas, on one thread and on all; and one whole detection pass.
// The canvases are group5.jpg's at working sizes 768 and 1024. "whole:1"
// gives the network the whole canvas as its extent (the work OpenCV does);
// "whole:0" the picture's extent, as a detection pass runs it.
//
//   cmake -S . -B build-bench -DZEVA_BUILD_BENCH=ON && cmake --build build-bench --target bench_detection
//   build-bench/bench_detection --benchmark_min_time=0.5 --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "detection/cnn_kernels.h"
#include "detection/detection_cnn.h"
#include "detection/detect_pass.h"
#include "detection/layers_holder.h"
#include "detection/tensor_store.h"
#include "pool/page_store.h"
#include "bench_threads.h"
#include "zeva.h"

#ifdef ZEVA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#endif

namespace {

const std::string kPhoto = ZEVA_SHARED_DIR "/testdata/group5.jpg";

struct Setup {
    std::unique_ptr<TIppiImage> image;
    std::map<int, DetectionCanvas> canvases;  // by side
    layers_holder model;
    bool ok = false;
    Setup() {
        if (ZEVA_Initialize() != ZEVA_SUCCESS) return;
        image = std::make_unique<TIppiImage>(TIM_RGB_8U);
        if (image->LoadFromJpegFile(const_cast<char*>(kPhoto.c_str()), 0) != 0) return;
        for (int side : {768, 1024}) build_detection_canvas(*image, side, canvases[side]);
        model = layers_holder::builtin();
        ok = true;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// args: canvas side, threads (0: all), whole canvas as extent (1) or the picture's (0)
void BM_Zeva_Forward(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo or library");
    const DetectionCanvas& dc = s.canvases[int(state.range(0))];
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(1))));
    const PointT<int> extent = state.range(2) ? PointT<int>{dc.side, dc.side} : dc.valid;
    size_t n = 0;
    for (auto _ : state) n = runDetectionCNN(dc.canvas, *s.model.layers, s.model.boxes, extent).size();
    state.counters["candidates"] = double(n);
    state.counters["threads"] = threads_of(state.range(1));
}

// One detection pass over group5.jpg at the default working size: scaling,
// canvas, network, back-mapping, suppression and squaring.
void BM_Zeva_DetectionPass(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo or library");
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(0))));
    size_t n = 0;
    for (auto _ : state)
        n = detect_at_working_size(*s.image, *s.model.layers, s.model.boxes, int(state.range(1))).size();
    state.counters["faces"] = double(n);
    state.counters["threads"] = threads_of(state.range(0));
}

#ifdef ZEVA_HAVE_OPENCV
// One network per canvas side: OpenCV plans a network for one input shape,
// and a network shared between sides would be rebuilt at every switch.
cv::dnn::Net& opencv_net(int side) {
    static const std::string path = [] {
        const std::string p = "/tmp/zeva_bench_faceboxes_max_" + std::to_string(getpid()) + ".onnx";
        const std::string cmd =
            "/usr/bin/python3 " ZEVA_SOURCE_DIR "/tools/reference/faceboxes_reference.py --export-onnx " + p;
        return std::system(cmd.c_str()) == 0 ? p : std::string();
    }();
    static std::map<int, cv::dnn::Net> nets;
    auto it = nets.find(side);
    if (it == nets.end()) it = nets.emplace(side, path.empty() ? cv::dnn::Net() : cv::dnn::readNetFromONNX(path)).first;
    return it->second;
}

void BM_OpenCV_Forward(benchmark::State& state) {
    Setup& s = setup();
    cv::dnn::Net& net = opencv_net(int(state.range(0)));
    if (!s.ok || net.empty()) return state.SkipWithError("no photo or no OpenCV network");
    const DetectionCanvas& dc = s.canvases[int(state.range(0))];
    const int c = dc.side;
    cv::setNumThreads(threads_of(state.range(1)));
    // The canvas in the network's own form: B, G, R planes minus the means.
    int dims[4] = {1, 3, c, c};
    cv::Mat blob(4, dims, CV_32F);
    const float means[3] = {104.f, 117.f, 123.f};
    for (int ch = 0; ch < 3; ++ch)
        for (int y = 0; y < c; ++y)
            for (int x = 0; x < c; ++x)
                blob.ptr<float>(0, ch)[y * c + x] = float(dc.canvas.pixels[(size_t(y) * c + x) * 3 + 2 - ch]) - means[ch];
    std::vector<cv::Mat> outs;
    for (auto _ : state) {
        net.setInput(blob);
        net.forward(outs, std::vector<cv::String>{"loc", "conf"});
    }
    state.counters["threads"] = threads_of(state.range(1));
}
BENCHMARK(BM_OpenCV_Forward)->ArgNames({"side", "threads"})->Args({768, 1})->Args({768, 4})->Args({768, 8})->Args({768, 0})->Args({1024, 1})->Args({1024, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(BM_Zeva_Forward)
    ->ArgNames({"side", "threads", "whole"})
    ->Args({768, 1, 1})->Args({768, 4, 1})->Args({768, 8, 1})->Args({768, 0, 1})->Args({1024, 1, 1})->Args({1024, 0, 1})
    ->Args({768, 1, 0})->Args({768, 0, 0})->Args({1024, 1, 0})->Args({1024, 0, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// The engines one against another: whole 1024 canvas, one thread.
// arg: 0 portable, 1 AVX2, 2 AVX-512
void BM_Zeva_Forward_Engine(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo or library");
    const cnn_kernels::Ops* e = state.range(0) == 0   ? &cnn_kernels::portable_ops()
                                : state.range(0) == 1 ? cnn_kernels::avx2_ops()
                                                      : cnn_kernels::avx512_ops();
    if (!e) return state.SkipWithError("not on this processor");
    cnn_kernels::force_ops(e);
    ZEVA_SetNumThreads(1);
    const DetectionCanvas& dc = s.canvases[1024];
    for (auto _ : state) runDetectionCNN(dc.canvas, *s.model.layers, s.model.boxes, {dc.side, dc.side});
    cnn_kernels::force_ops(nullptr);
    state.SetLabel(e->name);
}
BENCHMARK(BM_Zeva_Forward_Engine)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The pass stage by stage on the 768 canvas, one thread: each stage runs
// on the output of the stages before it (made once, outside the timing).
// arg: 0 conv1, 1 first rectified pooling, 2 conv2, 3 second pooling,
// 4..6 inception blocks 1..3, 7 head 0, 8 conv3/conv4 and heads 1 and 2,
// 9 conv1 with the first pooling fused (what the pass runs for 0 and 1)
void BM_Zeva_PassStage(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo or library");
    ZEVA_SetNumThreads(1);
    const DetectionCanvas& dc = s.canvases[768];
    const DetectionLayers& L = *s.model.layers;
    auto named = [&](const std::string& n) { return L.at(n); };
    auto block = [&](int b, const CNN_Weights* w[7]) {
        for (int i = 0; i < 7; ++i) w[i] = named("inception" + std::to_string(b) + ".conv" + std::to_string(i + 1));
    };
    // the inputs of every stage
    std::vector<Tensor3> in(9);
    in[1] = named("conv1")->layer_on_tensor<7, 4, 1>(dc.canvas.pixels.data(), dc.canvas.width, dc.canvas.height,
                                                     dc.canvas.stride, &dc.valid);
    in[2] = max_pool_layer_3x3_s2_with_CReLU(in[1]);
    in[3] = named("conv2")->convolve_byZ_byline<5, 2, 48, 1>(in[2].data.data(), in[2].width, in[2].height,
                                                             in[2].width * in[2].depth, &in[2].valid);
    in[4] = max_pool_layer_3x3_s2_with_CReLU(in[3]);
    for (int b = 1; b <= 3; ++b) {
        in[4 + b] = in[3 + b];
        const CNN_Weights* w[7];
        block(b, w);
        inception_zxy(in[4 + b], w);
    }
    in[8] = in[7];
    const int stage = int(state.range(0));
    static const char* const kNames[] = {"conv1",       "pool1",       "conv2",  "pool2",        "inception1",
                                         "inception2",  "inception3",  "head0",  "conv3-4+heads", "conv1+pool1"};
    std::vector<FaceRect> rects;
    for (auto _ : state) {
        rects.clear();
        switch (stage) {
            case 0: {
                Tensor3 t = named("conv1")->layer_on_tensor<7, 4, 1>(dc.canvas.pixels.data(), dc.canvas.width,
                                                                     dc.canvas.height, dc.canvas.stride, &dc.valid);
                benchmark::DoNotOptimize(t.data.data());
                recycle(t);
                break;
            }
            case 1:
            case 3: {
                Tensor3 t = max_pool_layer_3x3_s2_with_CReLU(in[stage]);
                recycle(t);
                break;
            }
            case 2: {
                Tensor3 t = named("conv2")->convolve_byZ_byline<5, 2, 48, 1>(
                    in[2].data.data(), in[2].width, in[2].height, in[2].width * in[2].depth, &in[2].valid);
                recycle(t);
                break;
            }
            case 4:
            case 5:
            case 6: {
                state.PauseTiming();
                Tensor3 t = in[stage];
                state.ResumeTiming();
                const CNN_Weights* w[7];
                block(stage - 3, w);
                inception_zxy(t, w);
                break;
            }
            case 9: {
                Tensor3 t = named("conv1")->layer_on_tensor_pooled<7, 4>(dc.canvas.pixels.data(), dc.canvas.width,
                                                                         dc.canvas.height, dc.canvas.stride, &dc.valid);
                recycle(t);
                break;
            }
            case 7:
                multiboxLayer(in[7], 0, rects, L, s.model.boxes);
                break;
            default: {
                Tensor3 c31 = named("conv3_1")->convolve<Tensor3, float, 3>(
                    in[8].data.data(), in[8].width, in[8].height, in[8].width * in[8].depth, &in[8].valid);
                Tensor3 c3 = named("conv3_2")->convolve_byZ_byline<3, 2, 128, 3>(
                    c31.data.data(), c31.width, c31.height, c31.width * c31.depth, &c31.valid);
                multiboxLayer(c3, 1, rects, L, s.model.boxes);
                Tensor3 c41 = named("conv4_1")->convolve<Tensor3, float, 3>(c3.data.data(), c3.width, c3.height,
                                                                             c3.width * c3.depth, &c3.valid);
                Tensor3 c4 = named("conv4_2")->convolve_byZ_byline<3, 2, 128, 3>(
                    c41.data.data(), c41.width, c41.height, c41.width * c41.depth, &c41.valid);
                multiboxLayer(c4, 2, rects, L, s.model.boxes);
                recycle(c31), recycle(c3), recycle(c41), recycle(c4);
                break;
            }
        }
    }
    state.SetLabel(kNames[stage]);
}
BENCHMARK(BM_Zeva_PassStage)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The first pass of a process against warm ones: each iteration starts with
// the storage the passes keep released (returned to the system), so the
// pass allocates and faults its memory in afresh as the first one does.
// (bench_first_call times the real first pass, in a fresh process each.)
void BM_Zeva_DetectionPass_Cold(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("no photo or library");
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(0))));
    for (auto _ : state) {
        state.PauseTiming();
        page_store::release_kept();
        malloc_trim(0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(detect_at_working_size(*s.image, *s.model.layers, s.model.boxes, int(state.range(1))));
    }
    state.counters["threads"] = threads_of(state.range(0));
}
BENCHMARK(BM_Zeva_DetectionPass_Cold)->ArgNames({"threads", "working"})->Args({1, 768})->Args({8, 768})->Args({0, 768})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Zeva_DetectionPass)->ArgNames({"threads", "working"})->Args({1, 768})->Args({8, 768})->Args({0, 768})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
