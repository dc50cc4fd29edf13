/*
 * Tests the RGB-to-grey conversions against their own definitions. The fixed-point form is checked
 * on all 2^24 colours against (1225 r + 2404 g + 467 b) >> 12, with weights that sum to 4096, so
 * white stays 255. The SSSE3 row kernel is compared with the scalar one on odd lengths, and the
 * float form is checked on a few colours with known results.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imaging/grey_kernels.h"
#include "imaging/imaging.h"

namespace {

// Every colour of 2^24, as rows of 4096 pixels, through the dispatching
// conversion (the vector path where the processor has it).
TEST(ImagingGrey, FixedPointMatchesItsFormulaOnEveryColour) {
    for (int channels : {3, 4}) {
        const int width = 4096, height = 4096;
        // The buffers hold only 64 rows at a time, so 64 blocks of 64 rows cover all 4096 rows.
        std::vector<uint8_t> src(size_t(width) * channels * 64), dst(size_t(width) * 64);
        for (int block = 0; block < height / 64; ++block) {
            for (int j = 0; j < 64; ++j)
                for (int x = 0; x < width; ++x) {
                    // The colour index is row * 4096 + x, with red in bits 16 to 23. For example,
                    // row 1 at x 5 gives colour 4101, which is r 0, g 16, b 5.
                    const uint32_t colour = uint32_t(block * 64 + j) * width + x;
                    uint8_t* p = &src[(size_t(j) * width + x) * channels];
                    p[0] = uint8_t(colour >> 16);
                    p[1] = uint8_t(colour >> 8);
                    p[2] = uint8_t(colour);
                    // The fourth byte is filled with varied values, so the result can only match
                    // if the conversion ignores it.
                    if (channels == 4) p[3] = uint8_t(colour * 7);
                }
            imaging::rgb_to_grey_fixed(src.data(), width * channels, channels, dst.data(), width,
                                       imaging::Size{width, 64});
            for (int j = 0; j < 64; ++j)
                for (int x = 0; x < width; ++x) {
                    const uint32_t colour = uint32_t(block * 64 + j) * width + x;
                    const uint32_t r = colour >> 16, g = (colour >> 8) & 255, b = colour & 255;
                    // For example, grey 128 gives (4096 * 128) >> 12 = 128, so equal channels come
                    // back unchanged.
                    ASSERT_EQ(dst[size_t(j) * width + x], (1225 * r + 2404 * g + 467 * b) >> 12)
                        << "channels " << channels << " colour " << r << "," << g << "," << b;
                }
        }
    }
}

TEST(ImagingGrey, VectorRowKernelMatchesScalarOnOddLengths) {
    if (!imaging::detail::grey_fixed_row_ssse3_available()) GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(7);
    for (int channels : {3, 4})
        for (int n : {0, 1, 15, 16, 17, 31, 33, 100, 257}) {
            // Each buffer has one spare element, and the spare stays 0 in both outputs. A write
            // past n by only one kernel therefore shows as a mismatch.
            std::vector<uint8_t> src(size_t(n) * channels + 1), a(n + 1, 0), b(n + 1, 0);
            for (auto& v : src) v = uint8_t(rng());
            imaging::detail::grey_fixed_row_scalar(src.data(), channels, a.data(), n);
            imaging::detail::grey_fixed_row_ssse3(src.data(), channels, b.data(), n);
            EXPECT_EQ(a, b) << "channels " << channels << " n " << n;
        }
}

TEST(ImagingGrey, FloatFormRoundsToNearest) {
    struct Case {
        uint8_t r, g, b, grey;
    } cases[] = {{10, 20, 30, 18}, {128, 128, 128, 128}, {255, 255, 255, 255}, {0, 0, 0, 0}, {255, 0, 0, 76}, {0, 255, 0, 150}, {0, 0, 255, 29}};
    for (const Case& c : cases) {
        const uint8_t px[3] = {c.r, c.g, c.b};
        uint8_t out = 0;
        imaging::rgb_to_grey_float(px, 3, 3, &out, 1, imaging::Size{1, 1});
        EXPECT_EQ(out, c.grey) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

}  // namespace
