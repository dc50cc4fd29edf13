// Classical features: the framework's feature maps per 128 x 128 face at one
// and at all threads, the S1 stage with our FFT against the same pipeline on
// FFTW (single precision, FFTW_MEASURE; both on one thread, disk energies
// taken the same way), and windows scored per second by
// the float and 16-bit dot products.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "bench_threads.h"
#include "classical/hmax_kernels.h"
#include "zeva.hpp"

#ifdef ZEVA_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

// Builds a side x side grey picture from a fixed-seed generator, so every run sees the same
// pixels: 120 + 70·sin·cos spans 50 to 190, and the noise adds 0 to 39, so values stay within 50
// to 229 and fit an unsigned char.
std::vector<unsigned char> face_like(int side) {
    std::mt19937 rng(1);
    std::vector<unsigned char> p(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            p[size_t(y) * side + x] = (unsigned char)(120 + 70 * std::sin(x * 0.13) * std::cos(y * 0.07) + rng() % 40);
    return p;
}

struct Library {
    // Ties ZEVA_Initialize to the first call of library() and ZEVA_Finalize to the static's
    // destruction at program exit, after every benchmark has run.
    Library() { ZEVA_Initialize(); }
    ~Library() { ZEVA_Finalize(); }
};

Library& library() {
    static Library lib;
    return lib;
}

unsigned face_handle() {
    // The lambda runs once, on the first call. It initialises the library first and then loads the
    // 128 x 128 picture as 8-bit grey with a row step of 128.
    static unsigned handle = [] {
        library();
        const auto pix = face_like(128);
        unsigned h = 0;
        ZEVA_LoadImageFromBuffer(&h, pix.data(), 128, 128, 128, ZEVA_LAYOUT_GREY8);
        return h;
    }();
    return handle;
}

void CalculateFeatures(benchmark::State& st) {
    const unsigned h = face_handle();
    ZEVA_SetNumThreads(unsigned(st.range(0)));
    for (auto _ : st) {
        // A new framework is built in each iteration, so the time covers its construction as well
        // as the feature maps.
        DetectionFramework f(h);
        benchmark::DoNotOptimize(f.CalculateFeatures());
    }
    st.counters["threads"] = double(st.range(0));
}
BENCHMARK(CalculateFeatures)->Arg(1)->Arg(threads_of(0))->Unit(benchmark::kMillisecond);

void ApplyS1Filters_Ours(benchmark::State& st) {
    library();
    ZEVA_SetNumThreads(1);
    const auto pix = face_like(128);
    auto h = std::make_unique<TEyeHMaxFeatures66>();
    // The filters are made once, outside the timing, so only the per-picture work is measured.
    h->CreateS1Filters();
    for (auto _ : st) {
        h->SetPic(const_cast<unsigned char*>(pix.data()), 128, 128);
        h->ApplyS1Filters();
        // Keeps the writes made by ApplyS1Filters from being dropped as unused.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(ApplyS1Filters_Ours)->Unit(benchmark::kMillisecond);

#ifdef ZEVA_HAVE_FFTW
// The same S1 stage on one thread with FFTW's real transforms.
void ApplyS1Filters_FFTW(benchmark::State& st) {
    // A real-to-complex transform of 128 x 128 keeps only the half spectrum, 128 * 65 = 8320
    // complex values.
    constexpr int N = 128, C = N * (N / 2 + 1);
    const auto pix = face_like(N);
    float* real = fftwf_alloc_real(N * N);
    fftwf_complex* spec = fftwf_alloc_complex(C);
    // FFTW_MEASURE overwrites the arrays while planning, so the plans are made before any data is
    // placed in them.
    fftwf_plan fwd = fftwf_plan_dft_r2c_2d(N, N, real, spec, FFTW_MEASURE);
    fftwf_plan inv = fftwf_plan_dft_c2r_2d(N, N, spec, real, FFTW_MEASURE);
    // Copies a spatial picture into the plan's input and returns a copy of its half spectrum, so
    // each filter keeps its own spectrum.
    auto to_spectrum = [&](const std::vector<float>& v) {
        std::copy(v.begin(), v.end(), real);
        fftwf_execute(fwd);
        auto* c = reinterpret_cast<std::complex<float>*>(spec);
        return std::vector<std::complex<float>>(c, c + C);
    };
    // Filters: spatial forms of the built-in tables.
    FFTbuf* ours = nullptr;
    FFTInitAlloc(N, N, &ours);
    auto spatial = [&](const float* packed) {
        std::vector<float> v(packed, packed + N * N);
        FFTInv_PackToR(v.data(), N * 4, ours);
        return v;
    };
    std::vector<std::vector<std::complex<float>>> filters;
    // 16 filters: index o + 8 * s gives 8 orientations for each of the 2 scales used below.
    for (int i = 0; i < 16; ++i) filters.push_back(to_spectrum(spatial(classical::s1_filter_table(i))));
    FFTFree(&ours);
    std::vector<float> img(N * N), sq(N * N), energy(N * N), out(16 * N * N);
    // Multiplies the two half spectra point by point into the plan's buffer, then
    // inverse-transforms them into real, which gives a circular convolution in space.
    auto product = [&](const std::vector<std::complex<float>>& a, const std::vector<std::complex<float>>& b) {
        auto* c = reinterpret_cast<std::complex<float>*>(spec);
        for (int i = 0; i < C; ++i)
            c[i] = {a[i].real() * b[i].real() - a[i].imag() * b[i].imag(),
                    a[i].real() * b[i].imag() + a[i].imag() * b[i].real()};
        fftwf_execute(inv);
    };
    // FFTW's inverse transform is unnormalised, so each result is 16384 times the convolution;
    // this factor brings it back.
    const float scale = 1.0f / (N * N);
    for (auto _ : st) {
        // 0.00390625 is 1/256, which maps the pixels into [0, 1); sq holds their squares for the
        // disk energies.
        for (int i = 0; i < N * N; ++i) img[i] = pix[i] * 0.00390625f, sq[i] = img[i] * img[i];
        // The energies as ours takes them (disk sums in the patch), so that
        // the two differ only in the transforms.
        const float radii[2] = {3.5f, 5.6f};
        const auto I = to_spectrum(img);
        for (int s = 0; s < 2; ++s) {
            // disk_energy takes the squared radius: 12.25 for 3.5 and 31.36 for 5.6.
            classical::disk_energy(img.data(), sq.data(), N, double(radii[s]) * radii[s], energy.data());
            for (int o = 0; o < 8; ++o) {
                product(I, filters[o + 8 * s]);
                float* m = &out[size_t(o + 8 * s) * N * N];
                // Each of the 16 maps is the absolute response divided by the local energy at that
                // pixel.
                for (int i = 0; i < N * N; ++i) m[i] = std::fabs(real[i] * scale) / energy[i];
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(real);
    fftwf_free(spec);
}
BENCHMARK(ApplyS1Filters_FFTW)->Unit(benchmark::kMillisecond);
#endif

struct Prepared {
    std::unique_ptr<DetectionFramework> f;
    std::unique_ptr<ImageFeature> weights = std::make_unique<ImageFeature>();
    std::vector<short> w16 = std::vector<short>(ImageFeature::kSize);
    // One framework with its features computed once. Fixed-seed weights: floats from 0 to 0.999
    // and 16-bit values from -1000 to 999.
    Prepared() {
        f = std::make_unique<DetectionFramework>(face_handle());
        f->CalculateFeatures();
        std::mt19937 rng(2);
        for (int i = 0; i < ImageFeature::kSize; ++i) {
            weights->values[i] = float(rng() % 1000) / 1000.0f;
            w16[i] = short(rng() % 2000 - 1000);
        }
    }
};

Prepared& prepared() {
    static Prepared p;
    return p;
}

void DotProductFloat(benchmark::State& st) {
    auto& p = prepared();
    int x = 0;
    for (auto _ : st) {
        // x steps by 13; its low 7 bits give the column and the next 7 the row, so x = 130 scores
        // the window at (2, 1). Both coordinates stay within 0 to 127.
        benchmark::DoNotOptimize(p.f->CalcFeatureDotProduct(x & 127, (x >> 7) & 127, p.weights.get()));
        x += 13;
    }
    // One item is one scored window, so the reported rate is windows per second.
    st.SetItemsProcessed(st.iterations());  // windows
}
BENCHMARK(DotProductFloat);

void DotProductInt(benchmark::State& st) {
    auto& p = prepared();
    int x = 0;
    for (auto _ : st) {
        // Takes the same walk over windows as the float version, so the two differ only in the
        // weight type.
        benchmark::DoNotOptimize(p.f->CalcFeatureDotProduct(x & 127, (x >> 7) & 127, p.w16.data()));
        x += 13;
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(DotProductInt);

}  // namespace

BENCHMARK_MAIN();
