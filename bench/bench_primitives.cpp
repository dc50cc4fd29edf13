// Speed of the exported pixel primitives beside their OpenCV twins (one
// thread each) at 1920 x 1080 and 128 x 128, and of the packed 2-D real FFT
// beside FFTW's single-precision real-to-complex transform (FFTW_MEASURE,
// planning outside the timed loop). Figures are per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zeva.hpp"

#ifdef ZEVA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#ifdef ZEVA_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

// Holds an 8-bit picture of w x h pixels with c interleaved channels in one packed vector, with no
// row padding.
struct Image8 {
    int w, h, c;
    std::vector<uint8_t> px;
    // Fills each byte with (x / c + y) / 2 plus noise from 0 to 31, cut to 8 bits. For example,
    // channel 1 of pixel 3 in row 5 of a 3-channel image gets 4 plus noise. Larger sums wrap
    // modulo 256, so a 1920 x 1080 picture repeats its gradient. The fixed seed gives every run
    // the same pixels.
    Image8(int w_, int h_, int c_) : w(w_), h(h_), c(c_), px(size_t(w_) * h_ * c_) {
        std::mt19937 rng(5);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w * c; ++x) px[size_t(y) * w * c + x] = uint8_t((x / c + y) / 2 + rng() % 32);
    }
    // Row stride in bytes: w * c, because rows are packed.
    int step() const { return w * c; }
    uint8_t* data() { return px.data(); }
#ifdef ZEVA_HAVE_OPENCV
    // Wraps the vector without copying it, so the Mat must not outlive this Image8.
    cv::Mat mat() { return cv::Mat(h, w, CV_8UC(c), px.data()); }
#endif
};

// Holds a single-channel float picture filled with uniform values in [0, 255). The fixed seed 7
// makes the input the same on every run.
struct ImageF {
    int w, h;
    std::vector<float> px;
    ImageF(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * h_) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0, 255);
        for (float& v : px) v = u(rng);
    }
    float* data() { return px.data(); }
#ifdef ZEVA_HAVE_OPENCV
    cv::Mat mat() { return cv::Mat(h, w, CV_32F, px.data()); }
#endif
};

using Body = std::function<void(int w, int h, benchmark::State&)>;

// Pairs one named operation with a body for each library. opencv stays null when OpenCV is not
// built in, and main then registers only ours.
struct Op {
    const char* name;
    Body ours;
    Body opencv;
};

// Each body builds its images before the timed loop, so allocation and filling are not measured;
// only the calls inside `for (auto _ : st)` are.
std::vector<Op> operations() {
    std::vector<Op> ops;
    ops.push_back({"GreyFromRGB",
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 3), dst(w, h, 1);
                       for (auto _ : st) ColorToGray(src.data(), src.step(), dst.data(), dst.step(), w, h, 3);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 3);
                       cv::Mat dst;
                       for (auto _ : st) cv::cvtColor(src.mat(), dst, cv::COLOR_RGB2GRAY);
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"SplitMerge3",
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 3), back(w, h, 3);
                       std::vector<uint8_t> planes(size_t(w) * h * 3);
                       // One buffer holds the three planes back to back, plane k starting at k * w
                       // * h, each w bytes wide. The timed step is a split followed by a merge
                       // back into an interleaved image.
                       unsigned char* p[3] = {planes.data(), planes.data() + size_t(w) * h, planes.data() + 2 * size_t(w) * h};
                       for (auto _ : st) {
                           Separate(src.data(), src.step(), p, w, w, h, 3);
                           Collect(p, w, back.data(), back.step(), w, h, 3);
                       }
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 3);
                       std::vector<cv::Mat> planes;
                       cv::Mat back;
                       for (auto _ : st) {
                           cv::split(src.mat(), planes);
                           cv::merge(planes, back);
                       }
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"Transpose1",
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 1), dst(h, w, 1);
                       for (auto _ : st) Transpose(src.data(), src.step(), dst.data(), dst.step(), w, h, 1);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 1);
                       cv::Mat dst;
                       for (auto _ : st) cv::transpose(src.mat(), dst);
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"AddSaturate3",
                   [](int w, int h, benchmark::State& st) {
                       Image8 a(w, h, 3), b(w, h, 3);
                       // cv::add in the twin writes its result into b's own buffer, so that body
                       // also needs no output allocation inside the loop.
                       for (auto _ : st) Add(a.data(), a.step(), b.data(), b.step(), w, h, 3);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       Image8 a(w, h, 3), b(w, h, 3);
                       cv::Mat bm = b.mat();
                       for (auto _ : st) cv::add(a.mat(), bm, bm);
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"ConstBorder16",
                   [](int w, int h, benchmark::State& st) {
                       // The destination is 32 pixels wider and taller, with 16 on each side. For
                       // example, 128 x 128 becomes 160 x 160, and v gives the border value of
                       // each channel, matching Scalar(1, 2, 3) in the twin.
                       Image8 src(w, h, 3), dst(w + 32, h + 32, 3);
                       const unsigned char v[3] = {1, 2, 3};
                       for (auto _ : st)
                           CopyConstBorder(src.data(), src.step(), w, h, dst.data(), dst.step(), w + 32, h + 32, 16, 16, v, 3);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 3);
                       cv::Mat dst(h + 32, w + 32, CV_8UC3);
                       for (auto _ : st)
                           cv::copyMakeBorder(src.mat(), dst, 16, 16, 16, 16, cv::BORDER_CONSTANT, cv::Scalar(1, 2, 3));
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"FlipLeftRight3",
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 3), dst(w, h, 3);
                       for (auto _ : st) Mirror(src.data(), src.step(), dst.data(), dst.step(), w, h, 3, true, false);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 3);
                       cv::Mat dst;
                       for (auto _ : st) cv::flip(src.mat(), dst, 1);
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"IntegralSqr",
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 1);
                       // Both tables have (w + 1) x (h + 1) entries with a stride of w + 1, for
                       // example 1921 x 1081 at full HD. Sums are float and squares are double,
                       // the same types the twin asks of cv::integral.
                       std::vector<float> sum(size_t(w + 1) * (h + 1));
                       std::vector<double> sq(sum.size());
                       for (auto _ : st)
                           SqrIntegral(src.data(), src.step(), sum.data(), w + 1, sq.data(), w + 1, w, h, 0, 0);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 1);
                       cv::Mat sum, sq;
                       for (auto _ : st) cv::integral(src.mat(), sum, sq, CV_32F, CV_64F);
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"ResizeLinearX2",
                   [](int w, int h, benchmark::State& st) {
                       // The output is twice the size on each axis. At 1920 x 1080 that is 3840 x
                       // 2160 x 3 = 24,883,200 bytes written per call.
                       Image8 src(w, h, 3), dst(2 * w, 2 * h, 3);
                       for (auto _ : st)
                           ResizeLinearUChar(src.data(), src.step(), w, h, dst.data(), dst.step(), 2 * w, 2 * h, 3, 2.0, 2.0);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 3);
                       cv::Mat dst;
                       for (auto _ : st) cv::resize(src.mat(), dst, cv::Size(2 * w, 2 * h), 0, 0, cv::INTER_LINEAR);
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"ResizeAreaHalf",
                   [](int w, int h, benchmark::State& st) {
                       // Halves each side with integer division: 1920 x 1080 becomes 960 x 540,
                       // and 128 x 128 becomes 64 x 64.
                       Image8 src(w, h, 3), dst(w / 2, h / 2, 3);
                       for (auto _ : st)
                           ResizeSuperSampling(src.data(), src.step(), w, h, dst.data(), dst.step(), w / 2, h / 2, 3, 0.5, 0.5);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 3);
                       cv::Mat dst;
                       for (auto _ : st) cv::resize(src.mat(), dst, cv::Size(w / 2, h / 2), 0, 0, cv::INTER_AREA);
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"Dilate32f3x3",
                   [](int w, int h, benchmark::State& st) {
                       ImageF src(w, h), dst(w, h);
                       for (auto _ : st) MaxFilter(src.data(), w, dst.data(), w, w, h, 3, 3, 1, 1);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       ImageF src(w, h);
                       cv::Mat dst;
                       // A 3 x 3 rectangle, the same window size passed to MaxFilter.
                       const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
                       for (auto _ : st) cv::dilate(src.mat(), dst, k);
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"Rotate3",
                   [](int w, int h, benchmark::State& st) {
                       // Rotates by 17 degrees about the centre (w / 2, h / 2) into an output of
                       // the same size. The twin builds its matrix with the same angle and centre
                       // at scale 1.
                       Image8 src(w, h, 3), dst(w, h, 3);
                       for (auto _ : st)
                           RotateCenterBilinear(src.data(), w, h, src.step(), dst.data(), dst.step(), 17.0, w / 2.0, h / 2.0, 3);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       Image8 src(w, h, 3);
                       cv::Mat dst;
                       const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, h / 2.0f), 17.0, 1.0);
                       for (auto _ : st) cv::warpAffine(src.mat(), dst, m, cv::Size(w, h), cv::INTER_LINEAR);
                   }
#else
                   nullptr
#endif
    });
    ops.push_back({"GaussSeparable5",
                   [](int w, int h, benchmark::State& st) {
                       ImageF src(w, h), dst(w, h);
                       for (auto _ : st)
                           FilterGaussBorderSeparable(src.data(), w, dst.data(), w, w, h, 5, 1.2f, 0.0f, nullptr);
                   },
#ifdef ZEVA_HAVE_OPENCV
                   [](int w, int h, benchmark::State& st) {
                       ImageF src(w, h);
                       cv::Mat dst;
                       // A 5-tap kernel with sigma 1.2 applied on both axes, with a constant
                       // border.
                       const cv::Mat k = cv::getGaussianKernel(5, 1.2, CV_32F);
                       for (auto _ : st)
                           cv::sepFilter2D(src.mat(), dst, CV_32F, k, k, cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
                   }
#else
                   nullptr
#endif
    });
    return ops;
}

// The plan buffer is made once for an n x n transform and freed after timing, so only the forward
// transforms are measured.
void fft_ours(benchmark::State& st, int n) {
    FFTbuf* buf = nullptr;
    FFTInitAlloc(n, n, &buf);
    ImageF img(n, n);
    for (auto _ : st) {
        FFTFwd_RToPack(img.data(), n * 4, buf);
        benchmark::DoNotOptimize(img.px.data());
    }
    FFTFree(&buf);
}

#ifdef ZEVA_HAVE_FFTW
// Sizes the output for a real-to-complex n x n transform: n rows of n / 2 + 1 complex values, for
// example 512 x 257 at n = 512.
void fft_fftw(benchmark::State& st, int n) {
    float* in = fftwf_alloc_real(size_t(n) * n);
    fftwf_complex* out = fftwf_alloc_complex(size_t(n) * (n / 2 + 1));
    fftwf_plan plan = fftwf_plan_dft_r2c_2d(n, n, in, out, FFTW_MEASURE);
    ImageF img(n, n);
    // The input is filled only after planning, because FFTW_MEASURE runs trial transforms that
    // overwrite the in and out arrays.
    std::copy(img.px.begin(), img.px.end(), in);
    for (auto _ : st) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef ZEVA_HAVE_OPENCV
    // Keeps every OpenCV twin on one thread, matching the single-threaded calls of the library
    // being measured.
    cv::setNumThreads(1);
#endif
    const std::pair<int, int> sizes[] = {{1920, 1080}, {128, 128}};
    // Registers two benchmarks for each operation and size, for example
    // "GreyFromRGB/zeva/1920x1080" and "GreyFromRGB/opencv/1920x1080".
    for (const Op& op : operations())
        for (auto [w, h] : sizes) {
            const std::string suffix = "/" + std::to_string(w) + "x" + std::to_string(h);
            // The function is copied into the lambda because the vector returned by operations()
            // is destroyed after this loop, before any benchmark runs. A reference to op would
            // dangle.
            Body ours = op.ours;
            // The init-captures w = w and h = h are needed because C++17 lambdas cannot capture
            // structured bindings directly.
            benchmark::RegisterBenchmark((std::string(op.name) + "/zeva" + suffix).c_str(),
                                         [ours, w = w, h = h](benchmark::State& st) { ours(w, h, st); })
                ->Unit(benchmark::kMicrosecond);
            if (op.opencv) {
                Body theirs = op.opencv;
                benchmark::RegisterBenchmark((std::string(op.name) + "/opencv" + suffix).c_str(),
                                             [theirs, w = w, h = h](benchmark::State& st) { theirs(w, h, st); })
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    // One transform per side length; RegisterBenchmark forwards n as the extra argument of
    // fft_ours and fft_fftw.
    for (int n : {32, 128, 512, 1024}) {
        benchmark::RegisterBenchmark(("FFT2D/zeva/" + std::to_string(n)).c_str(), fft_ours, n)->Unit(benchmark::kMicrosecond);
#ifdef ZEVA_HAVE_FFTW
        benchmark::RegisterBenchmark(("FFT2D/fftw/" + std::to_string(n)).c_str(), fft_fftw, n)->Unit(benchmark::kMicrosecond);
#endif
    }
    // Called after every RegisterBenchmark call so that flags such as --benchmark_filter apply to
    // all the names registered above.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
