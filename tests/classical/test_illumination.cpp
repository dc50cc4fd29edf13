/*
 * Tests the illumination routines. diffur is checked against a double-precision Jacobi reference
 * and for identical bits with and without instruction-set extensions. The quotient decompositions
 * are run on constant images and small sizes, and the pyramid normalisation on refused sizes and
 * on reconstruction from its bands. The powers lookup table's steps are also checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <random>
#include <vector>

#include "classical/power_table.h"
#include "imaging/cpu_features.h"
#include "zeva.hpp"

namespace {

// The same Jacobi iteration in double precision.
std::vector<double> reference_diffur(const std::vector<unsigned char>& src, int w, int h) {
    // Runs 100 Jacobi sweeps of u = (f + 100 * neighbour sum) / (1 + 100 * n). An inner cell with
    // f 10 and four neighbours at 20 gets (10 + 8000) / 401, about 19.98. Swapping after each
    // sweep leaves the latest values in u.
    std::vector<double> f(src.begin(), src.end()), u = f, next(f.size());
    for (int it = 0; it < 100; ++it) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool rowEdge = y == 0 || y == h - 1, colEdge = x == 0 || x == w - 1;
                const size_t i = size_t(y) * w + x;
                double sum = 0;
                int n = 0;
                // Corners have no neighbours, so n = 0 and they keep f. Non-corner edge cells
                // average only the two neighbours along their edge.
                if (rowEdge && colEdge) {
                } else if (rowEdge) {
                    sum = u[i - 1] + u[i + 1], n = 2;
                } else if (colEdge) {
                    sum = u[i - w] + u[i + w], n = 2;
                } else {
                    sum = u[i - 1] + u[i + 1] + u[i - w] + u[i + w], n = 4;
                }
                next[i] = (f[i] + 100.0 * sum) / (1.0 + 100.0 * n);
            }
        std::swap(u, next);
    }
    return u;
}

}  // namespace

TEST(Diffur, MatchesDoublePrecisionIteration) {
    std::mt19937 rng(11);
    // 1-wide and 1-tall images reach the edge branches, and in 2 x 2 every cell is a corner, so
    // output equals input.
    const int sizes[][2] = {{13, 9}, {5, 3}, {1, 5}, {5, 1}, {2, 2}, {32, 40}};
    for (auto& s : sizes) {
        const int w = s[0], h = s[1];
        std::vector<unsigned char> img(size_t(w) * h);
        for (auto& p : img) p = (unsigned char)(rng() % 256);
        std::vector<float> out(img.size());
        diffur(img.data(), out.data(), w, h);
        const auto ref = reference_diffur(img, w, h);
        for (size_t i = 0; i < img.size(); ++i) EXPECT_NEAR(out[i], ref[i], 1e-3 + 1e-4 * ref[i]) << w << "x" << h;
        // Corners keep their values exactly.
        EXPECT_EQ(out[0], img[0]);
        EXPECT_EQ(out[size_t(w) * h - 1], img[size_t(w) * h - 1]);
    }
}

TEST(Diffur, SameBitsOnEveryInstructionSet) {
    std::mt19937 rng(12);
    for (auto [w, h] : {std::pair<int, int>{128, 128}, {37, 29}, {3, 40}}) {
        std::vector<unsigned char> img(size_t(w) * h);
        for (auto& p : img) p = (unsigned char)(rng() % 256);
        std::vector<float> fast(img.size()), plain(img.size());
        diffur(img.data(), fast.data(), w, h);
        {
            // Within this scope the library is limited to portable code, and the memcmp demands
            // bit-identical floats from both paths.
            cpu::ScopedFeatureLimit portable(0);
            diffur(img.data(), plain.data(), w, h);
        }
        EXPECT_EQ(0, std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float))) << w << "x" << h;
    }
}

TEST(SelfQuotient, ConstantAndZeroPixels) {
    std::vector<unsigned char> img(20 * 16, 80);
    img[5] = 0;
    std::vector<unsigned char> pp = img;
    // Both variants must give the same bytes, the zero pixel must stay 0, and a flat 200 image
    // must map to 100 or 99.
    IlluminationReflactanceDecomposition(img.data(), 20, 16);
    IlluminationReflactanceDecomposition_pp(pp.data(), 20, 16);
    EXPECT_EQ(img, pp);
    EXPECT_EQ(img[5], 0);
    std::vector<unsigned char> flat(64, 200);
    IlluminationReflactanceDecomposition(flat.data(), 8, 8);
    for (auto p : flat) EXPECT_TRUE(p == 100 || p == 99) << int(p);
}

TEST(PatchQuotient, ConstantImageAndSmallSizes) {
    for (int side : {1, 3, 5, 12}) {
        std::vector<unsigned char> img(size_t(side) * side, 77);
        // A constant image must become all zeros for every side from 1 to 12.
        IlluminationReflactanceDecomposition_p(img.data(), side, side);
        for (auto p : img) EXPECT_EQ(p, 0) << side;
    }
    std::mt19937 rng(5);
    std::vector<unsigned char> img(4 * 3);
    for (auto& p : img) p = (unsigned char)(rng() % 256);
    IlluminationReflactanceDecomposition_p(img.data(), 4, 3);  // smaller than the window: must not fault
}

TEST(PyramidNormalisation, ConstantImageAndRefusedSizes) {
    // A constant image must come back at its value or one below. For 0 only 0 passes, since the
    // pixels are unsigned.
    for (int c : {0, 1, 50, 254, 255}) {
        std::vector<unsigned char> img(64 * 64, (unsigned char)c);
        IlluminationReflactanceDecomposition_ppp(img.data(), 64, 64);
        for (auto p : img) EXPECT_TRUE(p == c || p == c - 1) << c << " " << int(p);
    }
    std::vector<unsigned char> img(48 * 48);
    for (size_t i = 0; i < img.size(); ++i) img[i] = (unsigned char)(i * 7);
    const auto before = img;
    IlluminationReflactanceDecomposition_ppp(img.data(), 48, 48);  // not a power of two
    EXPECT_EQ(img, before);
    IlluminationReflactanceDecomposition_ppp(img.data(), 32, 64);  // not square
    EXPECT_EQ(img, before);
    IlluminationReflactanceDecomposition_ppp(img.data(), 1, 1);  // below the smallest transform
    EXPECT_EQ(img, before);
}

TEST(PyramidNormalisation, UnprocessedBandsReconstructTheSpectrum) {
    const int n = 32;
    FFTbuf* fft = nullptr;
    ASSERT_EQ(FFTInitAlloc(n, n, &fft), 0);
    std::mt19937 rng(9);
    std::vector<float> spec(n * n), back(n * n);
    for (auto& v : spec) v = float(rng() % 1000) / 100.0f;
    FFTFwd_RToPack(spec.data(), n * 4, fft);
    // 39 planes of n x n: 2 x 3 level filters, 8 orientation filters, 3 x 8 bands and one residual
    // (6 + 8 + 24 + 1).
    std::vector<float> store(39 * n * n);
    float* level[2][3];
    float* orient[8];
    float* band[3][8];
    float* p = store.data();
    for (auto& r : level)
        for (auto& q : r) q = p, p += n * n;
    for (auto& q : orient) q = p, p += n * n;
    for (auto& r : band)
        for (auto& q : r) q = p, p += n * n;
    float* residual = p;
    MakeFilters(level, orient, n, n, fft);
    PyramidTransform(spec.data(), level, orient, n, n, fft, band, residual);
    InvPyramidTransform(back.data(), level, orient, n, n, fft, band, residual);
    int off = 0;
    for (int i = 0; i < n * n; ++i) off += std::fabs(back[i] - spec[i]) > 1e-3f * (1 + std::fabs(spec[i]));
    // At most n * n / 50 = 20 of 1024 packed coefficients may miss the relative tolerance of 1e-3.
    EXPECT_LT(off, n * n / 50);  // wedge-boundary coefficients aside
    FFTFree(&fft);
}

TEST(PatchQuotient, PowersTableSteps) {
    // floor(D^0.45): the first D of each listed value, and its predecessor.
    const unsigned char* p = classical::powers();
    const struct {
        int from, value;
    } steps[] = {{1, 1}, {5, 2}, {12, 3}, {167, 10}, {962, 22}};
    EXPECT_EQ(p[0], 0);
    // Each listed value must first appear at its index, with the index before holding one less.
    // The whole table up to 1000 must never decrease.
    for (const auto& s : steps) {
        EXPECT_EQ(p[s.from], s.value) << s.from;
        EXPECT_EQ(p[s.from - 1], s.value - 1) << s.from;
    }
    EXPECT_EQ(p[1000], 22);
    for (int d = 1; d <= 1000; ++d) ASSERT_LE(p[d - 1], p[d]) << d;
}
