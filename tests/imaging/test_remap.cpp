// The vector forms of the RGB remap against the scalar reference, bit for
// bit, on random maps with positions outside, on the edges and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "imaging/cpu_features.h"
#include "imaging/imaging.h"
#include "imaging/remap_kernels.h"

namespace {

using imaging::detail::RemapSource;

// A position drawn from the cases that stress the fixed-point arithmetic.
float random_position(std::mt19937& rng, int size) {
    const float last = float(size - 1);
    std::uniform_real_distribution<float> anywhere(-2.0f, float(size) + 1.0f);
    std::uniform_int_distribution<int> whole(0, size - 1);
    switch (rng() % 8) {
        case 0:
            return float(whole(rng));  // whole position, last included
        case 1:
            return last;  // the last column (row) exactly
        case 2:
            return std::nextafter(last, 0.0f);  // just inside the last
        case 3:
            return float(whole(rng)) + 1023.7f / 1024.0f;  // weight rounds up to 1024
        case 4:
            return rng() % 2 ? -1e-6f : std::nextafter(last, 1e9f);  // just outside
        case 5:
            return rng() % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        default:
            return anywhere(rng);
    }
}

struct Geometry {
    int width, height, padding;
};

TEST(Remap, VectorFormsMatchTheScalarReference) {
    std::mt19937 rng(27);
    const Geometry geometries[] = {{1, 1, 0}, {2, 1, 0}, {3, 1, 0},  {1, 5, 0},  {2, 2, 0},
                                   {3, 3, 0}, {5, 4, 1}, {17, 9, 5}, {64, 48, 0}};
    for (const Geometry& geo : geometries) {
        const int step = geo.width * 3 + geo.padding;
        // Exactly the bytes the image owns: the last row has no padding, so
        // a read past the last pixel shows under the address sanitizer.
        std::vector<uint8_t> pixels(size_t(step) * (geo.height - 1) + geo.width * 3);
        for (uint8_t& v : pixels) v = uint8_t(rng());
        const RemapSource src{pixels.data(), step, geo.width, geo.height};
        for (int n : {1, 3, 4, 7, 8, 9, 37, 200})
            for (bool allInside : {false, true}) {
                // Rows with every position inside take the vector forms' whole-group stores.
                std::vector<float> mx(n), my(n);
                for (int i = 0; i < n; ++i) {
                    do {
                        mx[i] = random_position(rng, geo.width);
                        my[i] = random_position(rng, geo.height);
                    } while (allInside &&
                             !(mx[i] >= 0 && mx[i] <= geo.width - 1 && my[i] >= 0 && my[i] <= geo.height - 1));
                }
                std::vector<uint8_t> initial(size_t(n) * 3);
                for (uint8_t& v : initial) v = uint8_t(rng());
                std::vector<uint8_t> reference = initial;
                imaging::detail::remap_row_scalar(src, mx.data(), my.data(), reference.data(), n);
                if (!imaging::detail::remap_vector_fits(src)) continue;
                std::vector<uint8_t> sse2 = initial;
                imaging::detail::remap_row_sse2(src, mx.data(), my.data(), sse2.data(), n);
                EXPECT_EQ(sse2, reference) << geo.width << "x" << geo.height << " n=" << n;
                if (cpu::has(cpu::kAVX2)) {
                    std::vector<uint8_t> avx2 = initial;
                    imaging::detail::remap_row_avx2(src, mx.data(), my.data(), avx2.data(), n);
                    EXPECT_EQ(avx2, reference) << geo.width << "x" << geo.height << " n=" << n;
                }
            }
    }
}

// Whole-image remaps agree whichever form the processor allows; images too
// small for the vector forms take the scalar one.
TEST(Remap, WholeImageIsTheSameOnEveryPath) {
    std::mt19937 rng(5);
    for (const imaging::Size size : {imaging::Size{2, 1}, imaging::Size{33, 21}}) {
        const int w = size.width, h = size.height;
        std::vector<uint8_t> src(size_t(w) * h * 3);
        for (uint8_t& v : src) v = uint8_t(rng());
        std::vector<float> mx(size_t(w) * h), my(size_t(w) * h);
        for (size_t i = 0; i < mx.size(); ++i) {
            mx[i] = random_position(rng, w);
            my[i] = random_position(rng, h);
        }
        std::vector<uint8_t> fastest(src.size(), 9), portable(src.size(), 9);
        ASSERT_EQ(imaging::remap_8u_c3(src.data(), w * 3, size, mx.data(), w * 4, my.data(), w * 4, fastest.data(),
                                       w * 3, size),
                  imaging::kStatusOk);
        {
            cpu::ScopedFeatureLimit portableOnly(0);
            ASSERT_EQ(imaging::remap_8u_c3(src.data(), w * 3, size, mx.data(), w * 4, my.data(), w * 4, portable.data(),
                                           w * 3, size),
                      imaging::kStatusOk);
        }
        EXPECT_EQ(fastest, portable);
    }
}

}  // namespace
