/*
 * Checks the feature classes' S1 and C1 stages against slow reference computations. spatial turns
 * a stored packed spectrum back into a spatial filter or disk. direct_s1 recomputes each S1 cell
 * as a circular convolution divided by the local energy over the disk. expect_close compares the
 * result with a tolerance scaled by the largest reference value. Further tests cover the built-in
 * tables, local_max windows, bad values in the writable eye tables, SetPic with a short image, and
 * independence from thread count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "classical/hmax_kernels.h"
#include "library_test.h"
#include "zeva.hpp"

namespace {

// Copies side x side packed coefficients and inverts them in place; the row stride of side * 4 is
// in bytes, one float per cell. A fresh transform buffer is made and freed on each call.
std::vector<float> spatial(const float* spectrum, int side) {
    std::vector<float> v(spectrum, spectrum + size_t(side) * side);
    FFTbuf* fft = nullptr;
    FFTInitAlloc(side, side, &fft);
    FFTInv_PackToR(v.data(), side * 4, fft);
    FFTFree(&fft);
    return v;
}

// S1 by direct circular convolution with the spatial filter and disk.
std::vector<double> direct_s1(const std::vector<unsigned char>& pix, int side, const std::vector<float>& filter,
                              const std::vector<float>& disk, bool divideAboveFloor) {
    // Only taps that matter are kept: filter cells whose magnitude exceeds 1e-9 and disk cells
    // above 0.5, since disks are 0/1 masks.
    const int n = side * side;
    std::vector<int> ftaps, dtaps;
    for (int i = 0; i < n; ++i) {
        if (std::fabs(filter[i]) > 1e-9f) ftaps.push_back(i);
        if (disk[i] > 0.5f) dtaps.push_back(i);
    }
    std::vector<double> out(n);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            auto at = [&](int tap) {
                const int ty = tap / side, tx = tap % side;
                // Reads the pixel at y - ty, x - tx with wraparound, as a circular convolution
                // does, scaled to 0..1 by dividing by 256. Adding side before the modulo keeps the
                // index non-negative because ty and tx are below side.
                return pix[((y - ty + side) % side) * side + (x - tx + side) % side] / 256.0;
            };
            double conv = 0, s = 0, q = 0;
            for (int t : ftaps) conv += filter[t] * at(t);
            for (int t : dtaps) {
                const double v = at(t);
                s += v, q += v * v;
            }
            // e is sum of squares minus squared sum over count, which is count times the variance.
            // On a flat patch of 0.5 with 37 taps, s = 18.5 and q = 9.25, so e = 9.25 - 342.25 /
            // 37 = 0, and the floor of 1e-6 applies.
            double e = q - s * s / double(dtaps.size());
            e = std::max(e, 0.000001);
            const double a = std::fabs(conv);
            // With divideAboveFloor, a cell at the floor keeps the plain magnitude. Without it,
            // the magnitude is divided by 1e-6.
            out[y * side + x] = (divideAboveFloor && e <= 0.000001) ? a : a / e;
        }
    return out;
}

// A sinusoid of amplitude 60 around 128 plus noise of 0..59 keeps every pixel within 68..247. A
// fixed seed makes each patch repeatable.
std::vector<unsigned char> random_patch(int side, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> p(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            p[size_t(y) * side + x] = (unsigned char)(128 + 60 * std::sin(x * 0.3 + y * 0.11) + rng() % 60);
    return p;
}

void expect_close(const float* got, const std::vector<double>& want, const char* what) {
    double scale = 0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    int bad = 0;
    // A cell counts as wrong when it misses by more than 1e-4 of the largest reference magnitude
    // plus 1e-4 of its own, so tiny values need not match relatively.
    for (size_t i = 0; i < want.size(); ++i) bad += std::fabs(got[i] - want[i]) > 1e-4 * scale + 1e-4 * std::fabs(want[i]);
    EXPECT_EQ(bad, 0) << what;
}

}  // namespace

// Orientation 0 at side 128 is non-zero only within radius 3.5 (3.5 squared is 12.25). Distances
// wrap, so x = 127 means dx = -1. The 37 cells inside have zero sum and repeat row 0 down each
// column. The second gaussian table must be a 0/1 disk of 97 cells.
TEST(HmaxTables, BuiltInFilterAndDiskProperties) {
    const int side = 128;
    const auto f = spatial(classical::s1_filter_table(0), side);
    double sum = 0, squares = 0;
    int nonzero = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int dx = x < side / 2 ? x : x - side, dy = y < side / 2 ? y : y - side;
            const float v = f[y * side + x];
            if (dx * dx + dy * dy > 12.25) {
                EXPECT_NEAR(v, 0.0f, 1e-6f);
                continue;
            }
            ++nonzero;
            sum += v;
            squares += double(v) * v;
            // Orientation 0: constant along each column of the disk.
            const int y0 = 0;
            EXPECT_NEAR(v, f[y0 * side + x], 1e-5f);
        }
    EXPECT_EQ(nonzero, 37);
    EXPECT_NEAR(sum, 0.0, 1e-5);
    // squares sum to 1 / (sum of squares of the mean-free cosine values)
    EXPECT_NEAR(squares, 0.0553, 0.0005);
    const auto d = spatial(classical::gaussian_filter_table(1), side);
    int ones = 0;
    for (float v : d) {
        EXPECT_TRUE(std::fabs(v) < 1e-5f || std::fabs(v - 1) < 1e-5f);
        ones += v > 0.5f;
    }
    EXPECT_EQ(ones, 97);
    EXPECT_EQ(classical::gaussian_filter_count(0), 37);
    EXPECT_EQ(classical::gaussian_filter_count(1), 97);
}

// Filters are stored per orientation and scale at index o * 16 + s, each a 128 x 128 spectrum.
// Scales 0 and 1 at orientations 0, 3 and 6 are checked, with floored cells left undivided.
TEST(Hmax, FaceClassS1EqualsDirectConvolution) {
    auto h = std::make_unique<THMaxFeatures>();
    h->CreateS1Filters();
    EXPECT_EQ(h->diskCounts[0], 89);
    EXPECT_EQ(h->diskCounts[1], 149);
    const auto pix = random_patch(128, 1);
    h->SetPic(const_cast<unsigned char*>(pix.data()), 128, 128);
    h->ApplyS1Filters();
    const size_t n = 128 * 128;
    for (int s = 0; s < 2; ++s)
        for (int o : {0, 3, 6}) {
            const auto f = spatial(h->filters + (size_t(o) * 16 + s) * n, 128);
            const auto d = spatial(h->disks + s * n, 128);
            expect_close(h->s1Maps + (size_t(o) * 16 + s) * n, direct_s1(pix, 128, f, d, true), "face");
        }
    // A copy shares the filters and gives the same maps.
    THMaxFeatures* copy = new THMaxFeatures(*h);
    copy->SetPic(const_cast<unsigned char*>(pix.data()), 128, 128);
    copy->ApplyS1Filters();
    copy->ComputeC1Features();
    h->SetPic(const_cast<unsigned char*>(pix.data()), 128, 128);
    h->ApplyS1Filters();
    h->ComputeC1Features();
    EXPECT_EQ(0, std::memcmp(copy->c1Maps, h->c1Maps, sizeof h->c1Maps));
    delete copy;
}

// The eye class works on 32 x 32 patches with four scales. Its floored cells are divided by 1e-6,
// hence divideAboveFloor is false.
TEST(Hmax, EyeClassS1EqualsDirectConvolution) {
    auto h = std::make_unique<TEyeHMaxFeatures>();
    h->CreateS1Filters();
    const auto pix = random_patch(32, 2);
    h->SetPic(const_cast<unsigned char*>(pix.data()), 32, 32);
    h->ApplyS1Filters();
    const size_t n = 32 * 32;
    for (int s = 0; s < 4; ++s)
        for (int o = 0; o < 8; o += 3) {
            const auto f = spatial(h->filters + (size_t(o) * 16 + s) * n, 32);
            const auto d = spatial(h->disks + s * n, 32);
            expect_close(h->s1Maps + (size_t(o) * 16 + s) * n, direct_s1(pix, 32, f, d, false), "eye");
        }
    // C1 must run before the band check. Only every 37th cell is sampled to keep the test short.
    h->ComputeC1Features();
    // Band maps are divided by their orientation sum: they add up to 1.
    for (size_t i = 0; i < n; i += 37) {
        float t = 0;
        for (int o = 0; o < 8; ++o) t += h->c1Maps[o][0][i];
        EXPECT_NEAR(t, 1.0f, 1e-4f);
    }
}

// Overwrites the global writable tables and restores them at the end. Zero, NaN and negative
// wavelengths must leave the filters of scales 1 to 3 all zero, and scale 2 must still give no
// infinite S1 value.
TEST(Hmax, EyeClassRefusesBadWritableTables) {
    float lambdas[4];
    std::copy(eyeFilterLambda, eyeFilterLambda + 4, lambdas);
    const int width = eyeC1FeatureWidth[0];
    // Wavelengths that would divide by zero or give no disk: those filters stay zero.
    eyeFilterLambda[1] = 0.0f;
    eyeFilterLambda[2] = std::nanf("");
    eyeFilterLambda[3] = -3.0f;
    eyeC1FeatureWidth[0] = -4;
    auto h = std::make_unique<TEyeHMaxFeatures>();
    h->CreateS1Filters();
    for (int s = 1; s < 4; ++s)
        for (int o = 0; o < 8; ++o)
            for (size_t i = 0; i < 32 * 32; ++i) ASSERT_EQ(h->filters[(size_t(o) * 16 + s) * 32 * 32 + i], 0.0f) << s;
    const auto pix = random_patch(32, 3);
    h->SetPic(const_cast<unsigned char*>(pix.data()), 32, 32);
    h->ApplyS1Filters();
    h->ComputeC1Features();
    for (int o = 0; o < 8; ++o)
        for (size_t i = 0; i < 32 * 32; ++i) ASSERT_FALSE(std::isinf(h->s1Maps[(size_t(o) * 16 + 2) * 32 * 32 + i]));
    std::copy(lambdas, lambdas + 4, eyeFilterLambda);
    eyeC1FeatureWidth[0] = width;
}

// Eye66 keeps S1 as s1Maps[orientation][scale] and takes its filters straight from the built-in
// tables, spectrum o + 8 * s and disk s. After C1, every S1 cell lies in 0..0.99999.
TEST(Hmax, Eye66S1EqualsDirectConvolutionAndFinalMapsAreCapped) {
    auto h = std::make_unique<TEyeHMaxFeatures66>();
    h->CreateS1Filters();
    const auto pix = random_patch(128, 4);
    h->SetPic(const_cast<unsigned char*>(pix.data()), 128, 128);
    h->ApplyS1Filters();
    for (int s = 0; s < 2; ++s)
        for (int o : {1, 4, 7}) {
            const auto f = spatial(classical::s1_filter_table(o + 8 * s), 128);
            const auto d = spatial(classical::gaussian_filter_table(s), 128);
            expect_close(h->s1Maps[o][s], direct_s1(pix, 128, f, d, false), "eye66");
        }
    h->ComputeC1Features();
    for (int o = 0; o < 8; ++o)
        for (int s = 0; s < 2; ++s)
            for (float v : h->s1Maps[o][s]) ASSERT_TRUE(v >= 0.0f && v <= 0.99999f);
    // A blank patch: every orientation sum is 0, every cell holds the cap.
    std::vector<unsigned char> blank(128 * 128, 0);
    h->SetPic(blank.data(), 128, 128);
    h->ApplyS1Filters();
    h->ComputeC1Features();
    EXPECT_EQ(h->s1Maps[3][1][500], 0.99999f);
}

// Example: width 3 at x 0 covers -1..1, and cell -1 counts as 0. Width 8 at x 0 covers -4..3. The
// largest int must give the all-covering result too.
TEST(Hmax, LocalMaxMatchesNaiveWindow) {
    // Window of cell x: x - w/2 .. x - w/2 + w - 1, cells outside count as 0;
    // widths past twice the side cover everything.
    const int side = 32;
    std::mt19937 rng(6);
    std::vector<float> src(side * side), got(side * side);
    for (auto& v : src) v = float(int(rng() % 1000) - 300);
    for (int w : {0, 1, 2, 3, 7, 8, 9, 22, 63, 64, 65, 1000, 0x7fffffff}) {
        classical::local_max(src.data(), got.data(), side, w);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                float want = 0.0f;  // a width below 1 gives zeros
                // Widths above 2 * side reduce to the global maximum floored at 0. Other widths at
                // least 1 take the naive window maximum.
                if (w > 2 * side) {
                    want = std::max(0.0f, *std::max_element(src.begin(), src.end()));
                } else if (w >= 1) {
                    want = -1e30f;
                    for (int yy = y - w / 2; yy < y - w / 2 + w; ++yy)
                        for (int xx = x - w / 2; xx < x - w / 2 + w; ++xx) {
                            const bool in = yy >= 0 && yy < side && xx >= 0 && xx < side;
                            want = std::max(want, in ? src[yy * side + xx] : 0.0f);
                        }
                }
                ASSERT_EQ(got[y * side + x], want) << "w " << w << " at " << x << "," << y;
            }
    }
}

// Saves and restores both global widths. 1 << 30 stresses band 0, while band 1 uses 40.
TEST(Hmax, EyeClassPoolsAnyWritableWidth) {
    const int widths[2] = {eyeC1FeatureWidth[0], eyeC1FeatureWidth[1]};
    eyeC1FeatureWidth[0] = 1 << 30;  // wider than any scratch a fixed size would give
    eyeC1FeatureWidth[1] = 40;
    auto h = std::make_unique<TEyeHMaxFeatures>();
    h->CreateS1Filters();
    const auto pix = random_patch(32, 8);
    h->SetPic(const_cast<unsigned char*>(pix.data()), 32, 32);
    h->ApplyS1Filters();
    h->ComputeC1Features();
    // One window covers the whole band: every cell holds the same maxima.
    for (int o = 0; o < 8; ++o)
        for (int i = 0; i < 32 * 32; ++i) ASSERT_EQ(h->c1Maps[o][0][i], h->c1Maps[o][0][0]);
    eyeC1FeatureWidth[0] = widths[0];
    eyeC1FeatureWidth[1] = widths[1];
}

// The second call writes 10 * 7 = 70 values in a row, not a 10 x 7 block. Cells 0..69 become 64 /
// 256 = 0.25, the rest keep 200 / 256 from the first call, and the squared image follows the same
// split.
TEST(Hmax, SetPicShorterThanThePatchKeepsTheRest) {
    auto h = std::make_unique<TEyeHMaxFeatures66>();
    std::vector<unsigned char> first(128 * 128, 200), second(10 * 7, 64);
    h->SetPic(first.data(), 128, 128);
    h->SetPic(second.data(), 10, 7);
    for (int i = 0; i < 128 * 128; ++i) {
        const float want = i < 70 ? 0.25f : 200 / 256.0f;
        ASSERT_EQ(h->image[i], want) << i;
        ASSERT_EQ(h->imageSquared[i], want * want) << i;
    }
}

class HmaxThreads : public LibraryTest {};

// Each run builds a fresh eye66 object at the given thread count, and its S1 maps after C1 must
// match to the bit.
TEST_F(HmaxThreads, ResultsDoNotDependOnThreadCount) {
    const auto pix = random_patch(128, 5);
    auto run = [&](unsigned threads) {
        EXPECT_EQ(ZEVA_SetNumThreads(threads), ZEVA_SUCCESS);
        auto h = std::make_unique<TEyeHMaxFeatures66>();
        h->SetPic(const_cast<unsigned char*>(pix.data()), 128, 128);
        h->ApplyS1Filters();
        h->ComputeC1Features();
        return std::vector<float>(&h->s1Maps[0][0][0], &h->s1Maps[0][0][0] + 16 * 128 * 128);
    };
    const auto one = run(1), eight = run(8);
    EXPECT_EQ(0, std::memcmp(one.data(), eight.data(), one.size() * sizeof(float)));

    // The face class's S1 and C1 maps likewise.
    auto source = std::make_unique<THMaxFeatures>();
    source->CreateS1Filters();
    auto runFace = [&](unsigned threads) {
        EXPECT_EQ(ZEVA_SetNumThreads(threads), ZEVA_SUCCESS);
        // Face objects are copies of one source whose filters are built once. Each run returns the
        // 16 C1 maps followed by S1 for 8 orientations and 2 scales.
        auto h = std::make_unique<THMaxFeatures>(*source);
        h->SetPic(const_cast<unsigned char*>(pix.data()), 128, 128);
        h->ApplyS1Filters();
        h->ComputeC1Features();
        std::vector<float> maps(&h->c1Maps[0][0][0], &h->c1Maps[0][0][0] + 16 * 128 * 128);
        for (int o = 0; o < 8; ++o)
            for (int s = 0; s < 2; ++s) {
                const float* m = h->s1Maps + (size_t(o) * 16 + s) * 128 * 128;
                maps.insert(maps.end(), m, m + 128 * 128);
            }
        return maps;
    };
    const auto faceOne = runFace(1), faceEight = runFace(8);
    EXPECT_EQ(0, std::memcmp(faceOne.data(), faceEight.data(), faceOne.size() * sizeof(float)));
}
