/*
 * Tests rotate_8u and its bilinear span kernels. The dispatching span is compared with the scalar
 * one on random fixed-point spans for 1, 3 and 4 channels. A zero angle must copy the image
 * exactly, refused calls must leave the destination unwritten, and tiny images or far-off centres
 * must still succeed.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/rotate_kernels.h"

namespace {

TEST(ImagingRotate, VectorSpanMatchesScalar) {
    std::mt19937 rng(5);
    const int W = 64, H = 48;
    for (int channels : {1, 3, 4}) {
        std::vector<uint8_t> src(size_t(W) * H * channels);
        for (auto& v : src) v = uint8_t(rng());
        // Positions and steps are fixed point with kRotateFracBits fraction bits, so one is a
        // single pixel.
        const int64_t one = int64_t(1) << imaging::detail::kRotateFracBits;
        for (int trial = 0; trial < 200; ++trial) {
            // A span that stays inside [0, W - 3] x [0, H - 2].
            const int64_t X = int64_t(rng() % (20 * one)), Y = int64_t(rng() % (20 * one));
            // Starts are shifted by 20 pixels below and land between 20 and 40 on each axis. Each
            // step is less than half a pixel per axis, either way.
            const int64_t dX = int64_t(rng() % one) - one / 2, dY = int64_t(rng() % one) - one / 2;
            const int count = 1 + int(rng() % 20);
            // The four spare bytes, set to 7, show a write past count * channels made by only one
            // form.
            std::vector<uint8_t> a(size_t(count) * channels + 4, 7), b(a);
            imaging::detail::bilinear_span_scalar(src.data(), W * channels, channels, X + 20 * one, Y + 20 * one, dX, dY,
                                                  count, a.data());
            imaging::detail::bilinear_span(src.data(), W * channels, channels, X + 20 * one, Y + 20 * one, dX, dY, count,
                                           b.data());
            ASSERT_EQ(a, b) << "channels " << channels << " trial " << trial;
        }
    }
}

TEST(ImagingRotate, ZeroAngleIsACopyAndRefusalsWriteNothing) {
    const int W = 13, H = 9;
    std::vector<uint8_t> src(W * H * 3), dst(src.size(), 0);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 13);
    // With angle 0 the centre (3.3, 7.1) does not matter, and the result must equal the source
    // byte for byte.
    ASSERT_EQ(imaging::rotate_8u(src.data(), W * 3, dst.data(), W * 3, imaging::Size{W, H}, 0.0, 3.3, 7.1, 3), 0);
    EXPECT_EQ(src, dst);
    std::vector<uint8_t> untouched(src.size(), 9);
    // The refused calls are a NaN angle, a centre at 1e12, zero width and 2 channels, in that
    // order.
    EXPECT_NE(imaging::rotate_8u(src.data(), W * 3, untouched.data(), W * 3, imaging::Size{W, H}, NAN, 6, 4, 3), 0);
    EXPECT_NE(imaging::rotate_8u(src.data(), W * 3, untouched.data(), W * 3, imaging::Size{W, H}, 5, 1e12, 4, 3), 0);
    EXPECT_NE(imaging::rotate_8u(src.data(), W * 3, untouched.data(), W * 3, imaging::Size{0, H}, 5, 6, 4, 3), 0);
    EXPECT_NE(imaging::rotate_8u(src.data(), W * 3, untouched.data(), W * 3, imaging::Size{W, H}, 5, 6, 4, 2), 0);
    // After the refusals, every byte must still be 9.
    EXPECT_EQ(untouched, std::vector<uint8_t>(src.size(), 9));
}

TEST(ImagingRotate, TinyImagesAndCentresOutsideThePicture) {
    // One-pixel and one-column images go entirely through the edge path.
    for (auto size : {imaging::Size{1, 1}, imaging::Size{1, 5}, imaging::Size{5, 1}, imaging::Size{2, 2}}) {
        std::vector<uint8_t> src(size_t(size.width) * size.height * 4, 200), dst(src.size(), 0);
        EXPECT_EQ(imaging::rotate_8u(src.data(), size.width * 4, dst.data(), size.width * 4, size, 37, 0, 0, 4), 0);
        // A centre at (-100, 300) lies far outside the picture. Only the return codes are checked.
        EXPECT_EQ(imaging::rotate_8u(src.data(), size.width * 4, dst.data(), size.width * 4, size, 90, -100, 300, 4), 0);
    }
}

}  // namespace
