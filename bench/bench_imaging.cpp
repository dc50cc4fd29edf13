// Speed of the imaging layer's heavy operations on synthetic pictures,
// beside OpenCV's equivalents when it is available (single-threaded, as
// the layer is; the library parallelises across images and tiles instead).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "imaging/imaging.h"

#ifdef ZEVA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Pixels are packed with no row padding (step is width times channels), and the fixed seed 12345
// gives every run and every benchmark the same picture; mat() wraps this buffer rather than
// copying it.
struct Picture {
    int width, height, channels, step;
    std::vector<uint8_t> pixels;
    Picture(int w, int h, int c) : width(w), height(h), channels(c), step(w * c), pixels(size_t(w) * h * c) {
        // A gradient with noise: smooth areas and edges, like a photo.
        std::mt19937 rng(12345);
        // Each value is half the sum of a horizontal and a vertical ramp, plus noise of 0 to 31
        // and 7 per channel. For example, with w = 4000, h = 3000, x = 2000, y = 0: 2000*255/4000
        // = 127, and 127/2 = 63. Sums above 255 wrap modulo 256 in the uint8_t cast.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < c; ++k)
                    pixels[(size_t(y) * w + x) * c + k] = uint8_t((x * 255 / w + y * 255 / h) / 2 + rng() % 32 + k * 7);
    }
    imaging::Size size() const { return {width, height}; }
#ifdef ZEVA_HAVE_OPENCV
    cv::Mat mat() { return cv::Mat(height, width, CV_8UC(channels), pixels.data(), size_t(step)); }
#endif
};

void Resize(benchmark::State& state, int w, int h, double f, int interpolation) {
    Picture src(w, h, 3);
    // The int cast truncates. 4000 x 3000 at 0.25 gives 1000 x 750, and 640 x 480 at 1.6 gives
    // 1024 x 768; the destination is packed at dw*3 bytes a row.
    const int dw = int(w * f), dh = int(h * f);
    std::vector<uint8_t> dst(size_t(dw) * dh * 3);
    for (auto _ : state) {
        // The same factor f is passed for both axes, so the aspect ratio is kept.
        imaging::resize_8u(src.pixels.data(), src.step, src.size(), dst.data(), dw * 3, {dw, dh}, f, f,
                           interpolation, 3);
        // DoNotOptimize keeps the output live so the resize call is not dropped as dead work.
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_ResizeQuarter_4000x3000_Super(benchmark::State& state) { Resize(state, 4000, 3000, 0.25, imaging::kInterSuper); }
void BM_Resize1_6_640x480_Lanczos(benchmark::State& state) { Resize(state, 640, 480, 1.6, imaging::kInterLanczos); }

void BM_Rotate17_1920x1080(benchmark::State& state) {
    Picture src(1920, 1080, 3);
    std::vector<uint8_t> dst(src.pixels.size());
    for (auto _ : state) {
        // This rotates by 17 degrees about the picture's centre into a buffer of the same size and
        // stride.
        imaging::rotate_8u(src.pixels.data(), src.step, dst.data(), src.step, src.size(), 17.0, 960, 540, 3);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_Grey_12MP(benchmark::State& state) {
    Picture src(4000, 3000, 3);
    std::vector<uint8_t> dst(size_t(4000) * 3000);
    for (auto _ : state) {
        // The grey output has one byte per pixel, so its stride is the width, 4000.
        imaging::rgb_to_grey_fixed(src.pixels.data(), src.step, 3, dst.data(), 4000, src.size());
        benchmark::DoNotOptimize(dst.data());
    }
}

BENCHMARK(BM_ResizeQuarter_4000x3000_Super)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resize1_6_640x480_Lanczos)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate17_1920x1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grey_12MP)->Unit(benchmark::kMillisecond);

#ifdef ZEVA_HAVE_OPENCV
// This global runs before main and has no destructor, so OpenCV stays on one thread for every
// OpenCV benchmark here.
struct SingleThreaded {
    SingleThreaded() { cv::setNumThreads(1); }
} singleThreaded;

void CvResize(benchmark::State& state, int w, int h, double f, int interpolation) {
    Picture src(w, h, 3);
    // out is allocated by the first cv::resize and reused by the later iterations.
    cv::Mat in = src.mat(), out;
    for (auto _ : state) {
        cv::resize(in, out, cv::Size(int(w * f), int(h * f)), 0, 0, interpolation);
        benchmark::DoNotOptimize(out.data);
    }
}
void BM_OpenCV_ResizeQuarter_4000x3000_Area(benchmark::State& state) { CvResize(state, 4000, 3000, 0.25, cv::INTER_AREA); }
void BM_OpenCV_Resize1_6_640x480_Lanczos4(benchmark::State& state) {
    CvResize(state, 640, 480, 1.6, cv::INTER_LANCZOS4);
}

void BM_OpenCV_Rotate17_1920x1080(benchmark::State& state) {
    Picture src(1920, 1080, 3);
    // out is allocated up front and zeroed, because BORDER_TRANSPARENT leaves destination pixels
    // whose source falls outside untouched.
    cv::Mat in = src.mat(), out(1080, 1920, CV_8UC3, cv::Scalar::all(0));
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(960, 540), 17.0, 1.0);
    for (auto _ : state) {
        cv::warpAffine(in, out, m, in.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_OpenCV_Grey_12MP(benchmark::State& state) {
    Picture src(4000, 3000, 3);
    cv::Mat in = src.mat(), out;
    for (auto _ : state) {
        cv::cvtColor(in, out, cv::COLOR_RGB2GRAY);
        benchmark::DoNotOptimize(out.data);
    }
}

BENCHMARK(BM_OpenCV_ResizeQuarter_4000x3000_Area)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCV_Resize1_6_640x480_Lanczos4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCV_Rotate17_1920x1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCV_Grey_12MP)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
