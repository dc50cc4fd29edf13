// The feature table: a limit hides features from every kernel and is undone.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "imaging/cpu_features.h"
#include "imaging/grey_kernels.h"
#include "imaging/imaging.h"

TEST(CpuFeatures, LimitHidesFeaturesAndIsRestored) {
    const bool avx2 = cpu::has(cpu::kAVX2);
    {
        cpu::ScopedFeatureLimit portable(0);
        EXPECT_FALSE(cpu::has(cpu::kSSSE3));
        EXPECT_FALSE(cpu::has(cpu::kAVX2 | cpu::kFMA));
        EXPECT_TRUE(cpu::has(0));
    }
    EXPECT_EQ(cpu::has(cpu::kAVX2), avx2);
}

// The same bytes from the grey conversion with and without the wide path.
TEST(CpuFeatures, GreyConversionIsTheSameOnEveryPath) {
    std::mt19937 rng(5);
    const int W = 77, H = 9;
    std::vector<uint8_t> rgb(size_t(W) * H * 3), wide(size_t(W) * H), plain(wide.size());
    for (auto& v : rgb) v = uint8_t(rng());
    imaging::rgb_to_grey_fixed(rgb.data(), W * 3, 3, wide.data(), W, imaging::Size{W, H});
    {
        cpu::ScopedFeatureLimit portable(0);
        EXPECT_FALSE(imaging::detail::grey_fixed_row_ssse3_available());
        imaging::rgb_to_grey_fixed(rgb.data(), W * 3, 3, plain.data(), W, imaging::Size{W, H});
    }
    EXPECT_EQ(wide, plain);
    for (int i = 0; i < W; ++i)
        EXPECT_EQ(plain[size_t(i)], imaging::grey_fixed(rgb[size_t(i) * 3], rgb[size_t(i) * 3 + 1], rgb[size_t(i) * 3 + 2]));
}
