// Image operations: the colour-matched paste of a 256 x 256 RGBA picture
// onto a 1920 x 1080 background through the interface, its parts, and a
// warp of a 640 x 480 picture driven by 20 control points, and the remap
// behind it against OpenCV's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "image/ippi_image.h"
#include "imaging/cpu_features.h"
#include "imaging/imaging.h"
#include "imaging/remap_kernels.h"
#include "zeva.h"

#ifdef ZEVA_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

// A region of a real photo scaled to w x h, in the given mode.
void PhotoInto(TIppiImage& out, int w, int h, int x0, int y0) {
    static TIppiImage photo(TIM_RGB_8U);
    if (!photo.HasPixels()) {
        const char* path = ZEVA_SHARED_DIR "/testdata/group5.jpg";
        if (photo.LoadFromJpegFile((void*)path, 0) != 0) std::fprintf(stderr, "cannot load %s\n", path);
    }
    TIppiImage block(TIM_RGB_8U);
    photo.CopyToReplicateBorder(block, x0, y0, x0 + w - 1, y0 + h - 1);
    TIppiImage copy(out.mode);
    copy.AllocNew(w, h);
    const int bpp = BytesPerPixel(out.mode);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) copy.data[r * copy.step + x * bpp + c] = block.data[r * block.step + x * 3 + c];
    out.Assign(copy);
}

// Host-side handles holding the pictures.
ZEVA_ImageHandle Handle(int w, int h, int x0, int y0, bool roundAlpha) {
    TIppiImage img(TIM_RGBA_8U);
    PhotoInto(img, w, h, x0, y0);
    std::vector<unsigned char> top(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &top[(size_t(y) * w + x) * 4];
            const unsigned char* s = img.PictureRow(y) + x * 4;
            p[0] = s[0], p[1] = s[1], p[2] = s[2];
            const int dx = x - w / 2, dy = y - h / 2;  // a soft disc of alpha
            const int d2 = dx * dx + dy * dy, r2 = (w / 2) * (w / 2);
            p[3] = !roundAlpha ? 255 : d2 < r2 * 3 / 4 ? 255 : d2 < r2 ? 128 : 0;
        }
    ZEVA_ImageHandle handle;
    ZEVA_LoadImageFromBuffer(&handle, top.data(), w, h, w * 4, ZEVA_LAYOUT_RGBA32);
    return handle;
}

// range(0): worker threads of the library (0: its default, one per core).
void BM_PutImageAdjustColors_256_on_1080p(benchmark::State& state) {
    ZEVA_Initialize();
    if (state.range(0) > 0) ZEVA_SetNumThreads(unsigned(state.range(0)));
    const ZEVA_ImageHandle overlay = Handle(256, 256, 400, 200, true);
    const ZEVA_ImageHandle background = Handle(1920, 1080, 0, 0, false);
    ZEVA_ImageHandle dst;
    ZEVA_CreateEmptyImage(&dst);
    for (auto _ : state) {
        if (ZEVA_PutImageAdjustColors(overlay, 800, 400, background, dst) != ZEVA_SUCCESS)
            state.SkipWithError("failed");
    }
    ZEVA_Finalize();
}

// The parts of the paste: the colour matching of the 256 x 256 picture,
// and the copy and composition on the 1080p background.
void BM_AdjustLevelsWithAlpha_256(benchmark::State& state) {
    TIppiImage overlay(TIM_RGBA_8U), region(TIM_RGBA_8U), work(TIM_RGBA_8U);
    PhotoInto(overlay, 256, 256, 400, 200);
    PhotoInto(region, 256, 256, 100, 100);
    for (auto _ : state) {
        work.Assign(overlay);
        work.AdjustLevelsWithAlpha(region);
    }
}

void BM_CopyAndPutOver_256_on_1080p(benchmark::State& state) {
    TIppiImage overlay(TIM_RGBA_8U), background(TIM_RGBA_8U), dst(TIM_RGBA_8U);
    PhotoInto(overlay, 256, 256, 400, 200);
    PhotoInto(background, 1920, 1080, 0, 0);
    for (auto _ : state) {
        dst.Assign(background);
        overlay.PutOver(background, dst, 800, 400);
    }
}

void BM_GaussianBlurAC4R_256(benchmark::State& state) {
    TIppiImage src(TIM_RGBA_8U), dst;
    PhotoInto(src, 256, 256, 400, 200);
    const float sigma = 256 / 5.0f;  // the coarse blur of the colour matching
    for (auto _ : state) ApplyGaussianBlurAC4R(src, dst, sigma);
}

// 20 control points spread over the picture, each moved a few pixels.
void WarpPoints(std::vector<IppiPoint>& from, std::vector<IppiPoint>& to) {
    for (int i = 0; i < 20; ++i) {
        const int x = 40 + (i % 5) * 140, y = 40 + (i / 5) * 130;
        from.push_back({x, y});
        to.push_back({x + (i % 3) * 4 - 4, y + (i % 4) * 3 - 4});
    }
}

void BM_Warp_640x480_20_points(benchmark::State& state) {
    TIppiImage src(TIM_RGB_8U), dst(TIM_RGB_8U);
    PhotoInto(src, 640, 480, 200, 100);
    std::vector<IppiPoint> from, to;
    WarpPoints(from, to);
    std::vector<float> buffer(size_t(src.GetWarpBufSize()) / 4);
    for (auto _ : state) {
        src.InitWarp(from.data(), to.data(), 20, buffer.data(), src.GetWarpBufSize());
        src.WarpTo(dst, 1.0f, buffer.data());
    }
}

// The two steps of the warp alone: the maps, and the remap through them.
void BM_InitWarp_640x480_20_points(benchmark::State& state) {
    TIppiImage src(TIM_RGB_8U);
    PhotoInto(src, 640, 480, 200, 100);
    std::vector<IppiPoint> from, to;
    WarpPoints(from, to);
    std::vector<float> buffer(size_t(src.GetWarpBufSize()) / 4);
    for (auto _ : state) src.InitWarp(from.data(), to.data(), 20, buffer.data(), src.GetWarpBufSize());
}

void BM_WarpTo_640x480(benchmark::State& state) {
    TIppiImage src(TIM_RGB_8U), dst(TIM_RGB_8U);
    PhotoInto(src, 640, 480, 200, 100);
    std::vector<IppiPoint> from, to;
    WarpPoints(from, to);
    std::vector<float> buffer(size_t(src.GetWarpBufSize()) / 4);
    src.InitWarp(from.data(), to.data(), 20, buffer.data(), src.GetWarpBufSize());
    for (auto _ : state) src.WarpTo(dst, 1.0f, buffer.data());
}

// The absolute source-position maps of the 20-point warp, and the picture
// they sample: the same input for the library's remap and OpenCV's.
struct RemapCase {
    TIppiImage src{TIM_RGB_8U};
    std::vector<float> mx, my;
    RemapCase() {
        PhotoInto(src, 640, 480, 200, 100);
        std::vector<IppiPoint> from, to;
        WarpPoints(from, to);
        std::vector<float> buffer(size_t(src.GetWarpBufSize()) / 4);
        src.InitWarp(from.data(), to.data(), 20, buffer.data(), src.GetWarpBufSize());
        mx.resize(640 * 480);
        my.resize(640 * 480);
        for (int r = 0; r < 480; ++r)
            for (int x = 0; x < 640; ++x) {
                mx[r * 640 + x] = float(x) + buffer[r * 640 + x];
                my[r * 640 + x] = float(r) + buffer[640 * 480 + r * 640 + x];
            }
    }
};

const RemapCase& TheRemapCase() {
    static const RemapCase c;
    return c;
}

// The remap behind WarpTo alone, on one thread; range(0) 1: the fastest
// form this processor runs, 0: the portable (SSE2) form.
void BM_Remap_640x480(benchmark::State& state) {
    const RemapCase& c = TheRemapCase();
    cpu::ScopedFeatureLimit limit(state.range(0) ? ~0u : 0u);
    std::vector<uint8_t> out(640 * 480 * 3);
    const imaging::Size size{640, 480};
    for (auto _ : state)
        imaging::remap_8u_c3(c.src.data, c.src.step, size, c.mx.data(), 640 * 4, c.my.data(), 640 * 4, out.data(),
                             640 * 3, size);
}
BENCHMARK(BM_Remap_640x480)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The scalar reference of the same remap.
void BM_Remap_Scalar_640x480(benchmark::State& state) {
    const RemapCase& c = TheRemapCase();
    std::vector<uint8_t> out(640 * 480 * 3);
    const imaging::detail::RemapSource source{c.src.data, c.src.step, 640, 480};
    for (auto _ : state)
        for (int r = 0; r < 480; ++r)
            imaging::detail::remap_row_scalar(source, &c.mx[r * 640], &c.my[r * 640], &out[r * 640 * 3], 640);
}
BENCHMARK(BM_Remap_Scalar_640x480)->Unit(benchmark::kMillisecond);

#ifdef ZEVA_HAVE_OPENCV
// The library's side of these comparisons runs without a pool (no
// ZEVA_Initialize), on one thread: OpenCV is pinned to one thread as well.
struct OpenCVOnOneThread {
    OpenCVOnOneThread() { cv::setNumThreads(1); }
    ~OpenCVOnOneThread() { cv::setNumThreads(-1); }
};

// Baseline: OpenCV's bilinear remap of the same picture through the same maps.
void BM_OpenCV_Remap_640x480(benchmark::State& state) {
    const RemapCase& c = TheRemapCase();
    cv::Mat in(480, 640, CV_8UC3, c.src.data, size_t(c.src.step)), out;
    const cv::Mat mx(480, 640, CV_32F, const_cast<float*>(c.mx.data()));
    const cv::Mat my(480, 640, CV_32F, const_cast<float*>(c.my.data()));
    OpenCVOnOneThread pinned;
    for (auto _ : state) cv::remap(in, out, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
}
BENCHMARK(BM_OpenCV_Remap_640x480)->Unit(benchmark::kMillisecond);

// Baseline: OpenCV's Gaussian blur of a 256 x 256 four-channel float image.
void BM_OpenCV_GaussianBlur_256(benchmark::State& state) {
    cv::Mat in(256, 256, CV_32FC4, cv::Scalar(100, 50, 200, 255)), out;
    OpenCVOnOneThread pinned;
    for (auto _ : state) cv::GaussianBlur(in, out, cv::Size(77, 77), 256 / 5.0, 256 / 5.0, cv::BORDER_CONSTANT);
}
BENCHMARK(BM_OpenCV_GaussianBlur_256)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_PutImageAdjustColors_256_on_1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdjustLevelsWithAlpha_256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GaussianBlurAC4R_256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAndPutOver_256_on_1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Warp_640x480_20_points)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InitWarp_640x480_20_points)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpTo_640x480)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
