/*
 * Checks the imaging kernels against hand-worked values. The kernels covered are a Gaussian filter
 * with a zero border, Porter-Duff over on 8-bit RGBA, scaled, saturated and float arithmetic,
 * remapping through coordinate maps and bilinear resizing. The vector filter-line forms are
 * checked against the scalar one. Every kernel takes row steps in bytes, so float images pass
 * width x 4.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/imaging.h"

namespace {

using imaging::Size;

TEST(GaussianFilter, ConstantBorderDarkensEdgesOnly) {
    const int w = 40, h = 30;
    std::vector<float> src(w * h, 100.0f), dst(w * h);
    // Kernel 7 reaches 3 pixels out, so the centre (15, 20) sees only the constant 100 and a
    // normalised kernel leaves it unchanged.
    ASSERT_EQ(imaging::gaussian_32f_c1(src.data(), w * 4, dst.data(), w * 4, Size{w, h}, 7, 1.5f), imaging::kStatusOk);
    EXPECT_NEAR(dst[15 * w + 20], 100.0f, 1e-3);  // interior: unchanged
    EXPECT_LT(dst[0], 50.0f);                      // corner: a quarter of the kernel sees zeros
    EXPECT_GT(dst[0], 20.0f);
    EXPECT_LT(dst[15 * w], 75.0f);                 // edge
}

TEST(GaussianFilter, ImpulseResponseIsNormalisedAndSymmetric) {
    const int w = 21, h = 21;
    std::vector<float> img(w * h, 0.0f);
    img[10 * w + 10] = 1000.0f;
    // In place, with a kernel far larger than the image.
    ASSERT_EQ(imaging::gaussian_32f_c1(img.data(), w * 4, img.data(), w * 4, Size{w, h}, 301, 2.0f), imaging::kStatusOk);
    double sum = 0;
    for (float v : img) sum += v;
    EXPECT_NEAR(sum, 1000.0, 0.01);
    EXPECT_NEAR(img[10 * w + 7], img[10 * w + 13], 1e-4);
    EXPECT_NEAR(img[7 * w + 10], img[10 * w + 7], 1e-4);
    // Two pixels from the centre with sigma 2, the weight is exp(-2^2 / (2 x 2^2)) = exp(-0.5) of
    // the centre's.
    EXPECT_NEAR(img[10 * w + 12] / img[10 * w + 10], std::exp(-0.5f), 1e-4);
}

TEST(GaussianFilter, RefusesAndDegenerateCases) {
    std::vector<float> a(16, 3.0f), b(16, 0.0f);
    // An even kernel size of 4 is a bad argument; a width of 0 is a size error.
    EXPECT_EQ(imaging::gaussian_32f_c1(a.data(), 16, b.data(), 16, Size{4, 4}, 4, 1.0f), imaging::kStatusBadArgument);
    EXPECT_EQ(imaging::gaussian_32f_c1(a.data(), 16, b.data(), 16, Size{0, 4}, 3, 1.0f), imaging::kStatusSizeError);
    ASSERT_EQ(imaging::gaussian_32f_c1(a.data(), 16, b.data(), 16, Size{4, 4}, 5, 0.0f), imaging::kStatusOk);
    for (float v : b) EXPECT_EQ(v, 3.0f);  // sigma 0: identity
}

TEST(AlphaOver, PorterDuffOver) {
    struct Case {
        uint8_t over[4], back[4], expected[4];
    };
    // Worked: alpha 128 mixes 100 x 0.502 + 200 x 0.498 = 150; a transparent overlay on background
    // alpha 51 gives 200 x 51/255 = 40; white at alpha 102 over nothing gives 102, not 255.
    const Case cases[] = {
        {{10, 20, 30, 255}, {200, 200, 200, 255}, {10, 20, 30, 255}},     // opaque overlay
        {{10, 20, 30, 0}, {200, 100, 50, 255}, {200, 100, 50, 255}},      // transparent overlay
        {{100, 100, 100, 128}, {200, 0, 50, 255}, {150, 50, 75, 255}},    // half: a mix
        {{10, 20, 30, 0}, {200, 100, 50, 51}, {40, 20, 10, 51}},          // background colour times its alpha
        {{255, 255, 255, 102}, {0, 0, 0, 0}, {102, 102, 102, 102}},       // not divided by the result alpha
    };
    for (const Case& c : cases) {
        uint8_t out[4] = {1, 1, 1, 1};
        ASSERT_EQ(imaging::alpha_over_8u_c4(c.over, 4, c.back, 4, out, 4, Size{1, 1}), imaging::kStatusOk);
        // A difference of 1 is allowed for rounding.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], c.expected[i], 1) << int(c.over[3]) << " " << i;
    }
}

TEST(Arithmetic, ScaledProductRoundsHalfToEven) {
    uint8_t px[6] = {255, 1, 3, 5, 128, 0};
    // Each byte is multiplied by the constant and divided by 256; px holds two RGB pixels.
    imaging::mul_const_scale8_8u_c3(px, 6, Size{2, 1}, 128);
    const uint8_t expected[6] = {128, 0, 2, 2, 64, 0};  // 127.5 -> 128, 0.5 -> 0, 1.5 -> 2, 2.5 -> 2
    for (int i = 0; i < 6; ++i) EXPECT_EQ(px[i], expected[i]) << i;
    uint8_t full[3] = {255, 200, 1};
    // With 255: 255 x 255 / 256 = 254.004 gives 254, 200 gives 199.2 to 199, and 1 gives 0.996 to
    // 1.
    imaging::mul_const_scale8_8u_c3(full, 3, Size{1, 1}, 255);
    EXPECT_EQ(full[0], 254);
    EXPECT_EQ(full[1], 199);
    EXPECT_EQ(full[2], 1);
    uint8_t big[3] = {255, 1, 0};
    // A constant of 2^30 drives any nonzero byte above 255, so it saturates; 0 stays 0.
    imaging::mul_const_scale8_8u_c3(big, 3, Size{1, 1}, 1 << 30);
    EXPECT_EQ(big[0], 255);
    EXPECT_EQ(big[1], 255);
    EXPECT_EQ(big[2], 0);
}

TEST(Arithmetic, SaturatedSumAndFloatProduct) {
    uint8_t a[3] = {200, 10, 0}, b[3] = {100, 20, 0};
    // The sum is written into the second buffer: 200 + 100 = 300 saturates to 255.
    imaging::add_sat_8u_c3(a, 3, b, 3, Size{1, 1});
    EXPECT_EQ(b[0], 255);
    EXPECT_EQ(b[1], 30);
    EXPECT_EQ(b[2], 0);
    float f[4] = {1, -2, 3, 4}, g[4];
    // A step of 8 bytes is two floats a row.
    imaging::mul_const_32f_c1(f, 8, g, 8, Size{2, 2}, 0.5f);
    EXPECT_EQ(g[1], -1.0f);
    EXPECT_EQ(g[3], 2.0f);
}

TEST(Remap, IdentityHalfPixelsAndOutside) {
    const int w = 4, h = 3;
    std::vector<uint8_t> src(w * h * 3), dst(w * h * 3, 7);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 10);
    std::vector<float> xm(w * h), ym(w * h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            xm[r * w + x] = float(x);
            ym[r * w + x] = float(r);
        }
    xm[1] = 0.5f;                // between columns 0 and 1 of row 0
    xm[2] = -0.01f;              // outside: left unchanged
    ym[3] = NAN;                 // NaN: left unchanged
    xm[w * h - 1] = float(w - 1);  // last column exactly: inside
    ASSERT_EQ(imaging::remap_8u_c3(src.data(), w * 3, Size{w, h}, xm.data(), w * 4, ym.data(), w * 4, dst.data(), w * 3,
                                   Size{w, h}),
              imaging::kStatusOk);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(dst[0 * 3 + c], src[0 * 3 + c]);
        // Halfway between columns, the two source bytes are averaged rounding up.
        EXPECT_EQ(dst[1 * 3 + c], uint8_t((src[c] + src[3 + c] + 1) / 2));
        EXPECT_EQ(dst[2 * 3 + c], 7);
        EXPECT_EQ(dst[3 * 3 + c], 7);
        EXPECT_EQ(dst[(w * h - 1) * 3 + c], src[(w * h - 1) * 3 + c]);
    }
    // From the second row on, every remaining pixel has an identity map.
    for (int i = 4 * 3; i < w * h * 3 - 3; ++i) EXPECT_EQ(dst[i], src[i]);
}

TEST(ResizeBilinear, DoublingPlacesSamplesOnEvenPixels) {
    const float src[2 * 2] = {0, 2, 10, 30};
    float dst[4 * 4];
    imaging::resize_bilinear_32f_c1(src, 8, Size{2, 2}, dst, 16, Size{4, 4});
    // Destination x samples source x/2, so source samples land on even pixels, odd ones
    // interpolate, and past the last sample the value is clamped. Row 1 lies halfway between
    // source rows: (0+10)/2 = 5, (1+20)/2 = 10.5, (2+30)/2 = 16.
    const float expected[16] = {0, 1, 2, 2, 5, 10.5f, 16, 16, 10, 20, 30, 30, 10, 20, 30, 30};
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(dst[i], expected[i]) << i;
}

}  // namespace

#include "imaging/filter_line.h"

namespace {

// The vector forms of the filter line against the scalar reference.
TEST(FilterLine, VectorFormsMatchTheScalarReference) {
    // Nine taps at stride 400 reach index (n - 1) + 8 x 400 = 3456 for n = 257, within the 3600
    // inputs.
    std::vector<float> input(400 * 9), taps(9);
    for (size_t i = 0; i < input.size(); ++i) input[i] = float((i * 37) % 251) - 100.5f;
    for (int t = 0; t < 9; ++t) taps[t] = 0.05f + 0.1f * float(t % 4);
    // Lengths just below, at and above 4, 16 and 32, plus odd ones, cover full vector steps and
    // leftover elements; stride 400 reads down a column.
    for (int n : {1, 3, 4, 15, 16, 17, 31, 32, 33, 100, 257}) {
        for (ptrdiff_t stride : {ptrdiff_t(1), ptrdiff_t(400)}) {
            std::vector<float> ref(n), sse(n), avx(n);
            imaging::detail::filter_line_scalar(input.data(), stride, taps.data(), 9, ref.data(), n);
            imaging::detail::filter_line_sse2(input.data(), stride, taps.data(), 9, sse.data(), n);
            for (int x = 0; x < n; ++x) ASSERT_NEAR(sse[x], ref[x], 1e-3) << n << " " << x;
            // The AVX2 form is run only when have_avx2_fma reports true.
            if (imaging::detail::have_avx2_fma()) {
                imaging::detail::filter_line_avx2(input.data(), stride, taps.data(), 9, avx.data(), n);
                for (int x = 0; x < n; ++x) ASSERT_NEAR(avx[x], ref[x], 1e-3) << n << " " << x;
            }
        }
    }
}

}  // namespace
