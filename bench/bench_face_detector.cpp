// The whole face detector (ZEVA_DetectMultipleFaces: detection pass, rotation
// fits of every face, trims, and tiles for large pictures) on a 640 x 480 and
// a 4000 x 3000 photo, on one thread and on all, beside OpenCV's DNN module
// running the same network (FaceBoxes.onnx with max pools, written by
// tools/reference/faceboxes_reference.py --export-onnx) over the same
// canvases. OpenCV gets one cv::dnn::Net per canvas side and the same thread
// count (cv::setNumThreads).
//
// Both photos are made in memory from group5.jpg (its five faces cropped to
// 4:3, scaled to 640 x 480 and to 4000 x 3000). The 4000 x 3000 photo is
// detected at InternalResizeWidth 384 (one pass, canvas 768) and at 1024
// (one pass at 1024 plus six tiles, each on a 768 canvas). "pass" is the
// detection pass alone at the same working size, so full - pass is what the
// rotation fits (and tiles) add.
//
//   cmake -S . -B build-bench -DZEVA_BUILD_BENCH=ON && cmake --build build-bench --target bench_face_detector
//   build-bench/bench_face_detector --benchmark_min_time=0.5 --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "detection/cnn_kernels.h"
#include "detection/detect_pass.h"
#include "detection/face_angle_detector.h"
#include "detection/face_detector.h"
#include "detection/layers_holder.h"
#include "frame/image_table.h"
#include "bench_threads.h"
#include "zeva.h"

#ifdef ZEVA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#endif

namespace {

struct Photos {
    std::map<int, ZEVA_ImageHandle> byWidth;  // 640 and 4000
    bool ok = false;
    Photos() {
        if (ZEVA_Initialize() != ZEVA_SUCCESS) return;
        ZEVA_ImageHandle group = 0, crop = 0;
        if (ZEVA_LoadImageFromFile(&group, ZEVA_SHARED_DIR "/testdata/group5.jpg") != ZEVA_SUCCESS) return;
        ZEVA_CreateEmptyImage(&crop);
        if (ZEVA_CopyRect(group, 0, 150, 1023, 917, crop) != ZEVA_SUCCESS) return;  // 1024 x 768, all five faces
        for (int w : {640, 4000}) {
            ZEVA_CreateEmptyImage(&byWidth[w]);
            // factor + 1e-9: the side comes out at exactly w despite the floor rule
            if (ZEVA_ResizeImage(crop, byWidth[w], w / 1024.0 + 1e-9) != ZEVA_SUCCESS) return;
        }
        // One detection first: the models are built on first use, which
        // would otherwise land in whichever benchmark runs first.
        TFacePosition faces[8];
        int count = 0;
        ZEVA_DetectMultipleFaces(byWidth[640], &count, faces, int(sizeof faces));
        ok = true;
    }
};

Photos& photos() {
    static Photos p;
    return p;
}

// args: photo width, threads (0: all), InternalResizeWidth
void BM_Zeva_FullDetector(benchmark::State& state) {
    Photos& p = photos();
    if (!p.ok) return state.SkipWithError("no photo or library");
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(1))));
    ZEVA_SetFaceDetectionParameters(true, true, int(state.range(2)));
    const ZEVA_ImageHandle image = p.byWidth[int(state.range(0))];
    ZEVA_CreateGrayscaleMode(image);
    std::vector<TFacePosition> faces(64);
    int count = 0;
    for (auto _ : state)
        ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition)));
    state.counters["faces"] = count;
    state.counters["threads"] = threads_of(state.range(1));
    ZEVA_SetFaceDetectionParameters(true, true, 384);
}
BENCHMARK(BM_Zeva_FullDetector)
    ->ArgNames({"photo", "threads", "irw"})
    ->Args({640, 1, 384})->Args({640, 0, 384})
    ->Args({4000, 1, 384})->Args({4000, 0, 384})
    ->Args({4000, 1, 1024})->Args({4000, 0, 1024})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on the 640 x 480 photo with the convolutions held to the AVX2
// engine (the lanes form off): the gain of the AVX-512 form in one run.
// args: threads (0: all)
void BM_Zeva_FullDetector_Avx2Convolutions(benchmark::State& state) {
    Photos& p = photos();
    if (!p.ok) return state.SkipWithError("no photo or library");
    if (!cnn_kernels::avx2_ops()) return state.SkipWithError("no AVX2");
    cnn_kernels::force_ops(cnn_kernels::avx2_ops());
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(0))));
    ZEVA_SetFaceDetectionParameters(true, true, 384);
    const ZEVA_ImageHandle image = p.byWidth[640];
    ZEVA_CreateGrayscaleMode(image);
    std::vector<TFacePosition> faces(64);
    int count = 0;
    for (auto _ : state)
        ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition)));
    cnn_kernels::force_ops(nullptr);
    state.counters["faces"] = count;
    state.counters["threads"] = threads_of(state.range(0));
}
BENCHMARK(BM_Zeva_FullDetector_Avx2Convolutions)
    ->ArgNames({"threads"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The detection pass alone (no rotation fits, no tiles) at the same
// InternalResizeWidth.
void BM_Zeva_PassOnly(benchmark::State& state) {
    Photos& p = photos();
    if (!p.ok) return state.SkipWithError("no photo or library");
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(1))));
    TIppiImage* image = zeva::FindImage(p.byWidth[int(state.range(0))])->image;
    const layers_holder model = layers_holder::builtin();
    size_t n = 0;
    for (auto _ : state) n = detectFace(image, *model.layers, model.boxes, int(state.range(2))).size();
    state.counters["boxes"] = double(n);
    state.counters["threads"] = threads_of(state.range(1));
}
BENCHMARK(BM_Zeva_PassOnly)
    ->ArgNames({"photo", "threads", "irw"})
    ->Args({640, 1, 384})->Args({640, 0, 384})
    ->Args({4000, 1, 384})->Args({4000, 0, 384})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The network's input alone: the photo scaled onto the canvas (enlarged by
// Lanczos for 640 x 480, in bands on the pool; sampled for 4000 x 3000).
// args: photo width, threads (0: all)
void BM_Zeva_Canvas(benchmark::State& state) {
    Photos& p = photos();
    if (!p.ok) return state.SkipWithError("no photo or library");
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(1))));
    TIppiImage* image = zeva::FindImage(p.byWidth[int(state.range(0))])->image;
    DetectionCanvas dc;
    for (auto _ : state) {
        build_detection_canvas(*image, detection_working_size(384), dc);
        benchmark::DoNotOptimize(dc.canvas.pixels.data());
    }
    state.counters["side"] = dc.side;
    state.counters["threads"] = threads_of(state.range(1));
}
BENCHMARK(BM_Zeva_Canvas)
    ->ArgNames({"photo", "threads"})
    ->Args({640, 1})->Args({640, 0})->Args({4000, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The same canvas from the photo's grey copy (grey pictures are enlarged
// on one channel and spread to three). args: threads (0: all)
void BM_Zeva_CanvasGrey(benchmark::State& state) {
    Photos& p = photos();
    if (!p.ok) return state.SkipWithError("no photo or library");
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(0))));
    TIppiImage* grey = zeva::GreyCopy(zeva::FindImage(p.byWidth[640]));
    DetectionCanvas dc;
    for (auto _ : state) {
        build_detection_canvas(*grey, detection_working_size(384), dc);
        benchmark::DoNotOptimize(dc.canvas.pixels.data());
    }
    state.counters["side"] = dc.side;
    state.counters["threads"] = threads_of(state.range(0));
}
BENCHMARK(BM_Zeva_CanvasGrey)->ArgNames({"threads"})->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rotation estimate of one face (8 candidate fits of 3 stages), the
// per-face part of the detector's cost. args: threads (0: all)
void BM_Zeva_RotationFits(benchmark::State& state) {
    Photos& p = photos();
    if (!p.ok) return state.SkipWithError("no photo or library");
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(0))));
    const ZEVA_ImageHandle image = p.byWidth[640];
    TFacePosition face;
    if (ZEVA_DetectFace(image, &face) != ZEVA_SUCCESS) return state.SkipWithError("no face");
    TIppiImage* grey = zeva::GreyCopy(zeva::FindImage(image));
    float uncertainty = 0, angle = 0;
    for (auto _ : state) angle = FaceAngleDetector<3>().detect(grey, &face, -40, 40, 8, uncertainty);
    state.counters["angle"] = angle;
    state.counters["threads"] = threads_of(state.range(0));
}
BENCHMARK(BM_Zeva_RotationFits)->ArgNames({"threads"})->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef ZEVA_HAVE_OPENCV
const std::string& onnx_path() {
    static const std::string path = [] {
        const std::string p = "/tmp/zeva_bench_faceboxes_max.onnx";
        const std::string cmd =
            "/usr/bin/python3 " ZEVA_SOURCE_DIR "/tools/reference/faceboxes_reference.py --export-onnx " + p;
        return std::system(cmd.c_str()) == 0 ? p : std::string();
    }();
    return path;
}

// One network a canvas side, so that each keeps its own shapes and buffers.
cv::dnn::Net& opencv_net(int side) {
    static std::map<int, cv::dnn::Net> nets;
    cv::dnn::Net& net = nets[side];
    if (net.empty() && !onnx_path().empty()) net = cv::dnn::readNetFromONNX(onnx_path());
    return net;
}

// The canvas in the network's own form: B, G, R planes minus the means.
cv::Mat blob_of(const DetectionCanvas& dc) {
    const int c = dc.side;
    int dims[4] = {1, 3, c, c};
    cv::Mat blob(4, dims, CV_32F);
    const float means[3] = {104.f, 117.f, 123.f};
    for (int ch = 0; ch < 3; ++ch)
        for (int y = 0; y < c; ++y)
            for (int x = 0; x < c; ++x)
                blob.ptr<float>(0, ch)[y * c + x] =
                    float(dc.canvas.pixels[(size_t(y) * c + x) * 3 + 2 - ch]) - means[ch];
    return blob;
}

// The canvases the detector's passes feed the network for a photo at an
// InternalResizeWidth: the whole picture, then the tiles (if any).
std::vector<cv::Mat> canvases_of(TIppiImage* image, int irw) {
    std::vector<cv::Mat> blobs;
    int tileWidth = 0;
    const bool tiled = irw > 512 && (image->width > 1024 || image->height > 1024);
    const std::vector<DetectionTile> items =
        tiled ? detection_tiles(image->width, image->height, irw, tileWidth)
              : std::vector<DetectionTile>{{0, 0, image->width, image->height}};
    for (size_t i = 0; i < items.size(); ++i) {
        FaceDetector::SubImage view(image, items[i].x, items[i].y, items[i].width, items[i].height);
        DetectionCanvas dc;
        build_detection_canvas(view, detection_working_size(i == 0 ? irw : tileWidth), dc);
        blobs.push_back(blob_of(dc));
    }
    return blobs;
}

void BM_OpenCV_SameCanvases(benchmark::State& state) {
    Photos& p = photos();
    if (!p.ok || onnx_path().empty()) return state.SkipWithError("no photo or no OpenCV network");
    TIppiImage* image = zeva::FindImage(p.byWidth[int(state.range(0))])->image;
    const std::vector<cv::Mat> blobs = canvases_of(image, int(state.range(2)));
    cv::setNumThreads(threads_of(state.range(1)));
    std::vector<cv::Mat> outs;
    for (auto _ : state)
        for (const cv::Mat& blob : blobs) {
            cv::dnn::Net& net = opencv_net(blob.size[2]);
            net.setInput(blob);
            net.forward(outs, std::vector<cv::String>{"loc", "conf"});
        }
    state.counters["canvases"] = double(blobs.size());
    state.counters["threads"] = threads_of(state.range(1));
}
BENCHMARK(BM_OpenCV_SameCanvases)
    ->ArgNames({"photo", "threads", "irw"})
    ->Args({640, 1, 384})->Args({640, 0, 384})
    ->Args({4000, 1, 384})->Args({4000, 0, 384})
    ->Args({4000, 1, 1024})->Args({4000, 0, 1024})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
