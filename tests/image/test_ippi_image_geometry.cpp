/*
 * Tests the geometry operations of TIppiImage: Resize and its interpolation choice, Rotate90, and
 * Rotate and RotateCenter by any angle. Each test builds a source with MakePattern or by hand,
 * then compares results either with each other through SamePixels, or with expected values worked
 * out from the picture. The refusal tests check what each call leaves in an existing destination
 * when a factor, angle, centre or interpolation code is rejected, or when the source has no
 * buffer. Every Resize, Rotate and Rotate90 destination here is left to the operation to allocate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "image/ippi_image.h"
#include "image_test_util.h"

using image_test::FillPattern;
using image_test::MakePattern;
using image_test::PatternValue;
using image_test::Pixel;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Compares only the width × bpp picture bytes of each row, so differing padding or step does not
// count. Mode and sizes must match first.
bool SamePixels(TIppiImage& a, TIppiImage& b) {
    if (a.mode != b.mode || a.width != b.width || a.height != b.height) return false;
    const int bpp = BytesPerPixel(a.mode);
    for (int y = 0; y < a.height; ++y)
        if (std::memcmp(a.PictureRow(y), b.PictureRow(y), size_t(a.width) * bpp) != 0) return false;
    return true;
}

// The expected sizes come straight from the library. Most are one less than side × factor (100 ×
// 0.5 → 49, 640 × 0.6 → 383), but factor 3 gives exactly 300 × 240.
TEST(ImageGeometry, ResizeDestinationSizes) {
    struct Case {
        int width, height;
        double fx, fy;
        int dw, dh;
    } cases[] = {
        {100, 80, 0.5, 0.5, 49, 39}, {100, 80, 1.0, 1.0, 99, 79}, {100, 80, 2.0, 2.0, 199, 159},
        {100, 80, 3.0, 3.0, 300, 240}, {640, 10, 0.6, 1.5, 383, 14}, {101, 10, 0.5, 0.5, 50, 4},
        {1, 1, 1.0, 1.0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " by " << c.fx << "," << c.fy);
        std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGB_8U, c.width, c.height));
        TIppiImage dst;
        const int status = src->Resize(dst, c.fx, c.fy);
        EXPECT_EQ(dst.mode, TIM_RGB_8U);
        EXPECT_EQ(dst.width, c.dw);
        EXPECT_EQ(dst.height, c.dh);
        // Success means a non-empty result. A 1 × 1 source scaled by 1 gives 0 × 0, and Resize
        // returns nonzero while still setting the mode.
        EXPECT_EQ(status == 0, c.dw > 0 && c.dh > 0);
    }
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_GRAY_8U, 100, 80));
    TIppiImage dst;
    // This overload takes one factor and a flag. With factor 1 it copies the whole 100 × 80 image,
    // unlike the two-factor form, which gives 99 × 79.
    src->Resize(dst, 0.5, false);
    EXPECT_EQ(dst.width, 49);
    EXPECT_EQ(dst.height, 39);
    EXPECT_EQ(src->Resize(dst, 1.0, false), 0);  // exactly 1: a copy of the whole image
    EXPECT_TRUE(SamePixels(*src, dst));
}

TEST(ImageGeometry, ResizeByOneIsACropAnchoredAtTheBufferOrigin) {
    for (TIppiImageMode mode : {TIM_GRAY_8U, TIM_RGB_8U, TIM_RGBA_8U, TIM_GRAY_32F, TIM_RGB_32F, TIM_RGBA_32F}) {
        for (int interpolation : {imaging::kInterLanczos, imaging::kInterLinear, imaging::kInterSuper}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " interpolation " << interpolation);
            std::unique_ptr<TIppiImage> src(MakePattern(mode, 37, 23));
            TIppiImage dst;
            EXPECT_EQ(src->Resize(dst, 1.0, 0, interpolation), 0);
            ASSERT_EQ(dst.width, 36);
            ASSERT_EQ(dst.height, 22);
            // Raw rows from data are compared, rather than Pixel, because the 36 × 22 result
            // equals the first 22 buffer rows of the source exactly, whatever the interpolation.
            const size_t rowBytes = size_t(dst.width) * BytesPerPixel(mode);
            for (int j = 0; j < dst.height; ++j)
                EXPECT_EQ(std::memcmp(dst.data + j * dst.step, src->data + j * src->step, rowBytes), 0) << "row " << j;
        }
    }
}

// The default interpolation is Lanczos whenever either factor is at least 1, 1.0 included, and
// Super otherwise. The one-factor form with true gives the same result as Linear.
TEST(ImageGeometry, ResizeChoosesLanczosWhenEnlargingAnyAxis) {
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGB_8U, 60, 40));
    struct Case {
        double fx, fy;
        int interpolation;
    } cases[] = {{0.5, 2.0, imaging::kInterLanczos}, {1.0, 0.7, imaging::kInterLanczos},
                 {0.5, 0.9, imaging::kInterSuper}};
    for (const Case& c : cases) {
        TIppiImage plain, chosen;
        src->Resize(plain, c.fx, c.fy);
        src->Resize(chosen, c.fx, c.fy, 0, c.interpolation);
        EXPECT_TRUE(SamePixels(plain, chosen)) << c.fx << "," << c.fy;
    }
    TIppiImage plain, chosen;
    src->Resize(plain, 0.5, true);
    src->Resize(chosen, 0.5, 0, imaging::kInterLinear);
    EXPECT_TRUE(SamePixels(plain, chosen));
}

// Each factor is paired with its reciprocal, so one axis shrinks and the other grows. Every
// interpolation kind used must map a uniform 200 to 200, exactly for 8-bit and within 1e-3 for
// float.
TEST(ImageGeometry, ResizeKeepsConstantImagesConstant) {
    for (TIppiImageMode mode : {TIM_GRAY_8U, TIM_RGB_8U, TIM_RGBA_8U, TIM_RGB_32F})
        for (double f : {0.23, 0.5, 0.77, 1.6, 2.0, 3.3}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " factor " << f);
            TIppiImage src(mode);
            src.AllocNew(41, 29);
            if (mode == TIM_RGB_32F)
                for (int i = 0; i < src.size / 4; ++i) reinterpret_cast<float*>(src.data)[i] = 200.0f;
            else
                std::memset(src.data, 200, size_t(src.size));
            TIppiImage dst;
            ASSERT_EQ(src.Resize(dst, f, 1.0 / f), 0);
            const int bpp = BytesPerPixel(mode);
            for (int y = 0; y < dst.height; ++y)
                for (int x = 0; x < dst.width; ++x) {
                    if (mode == TIM_RGB_32F) {
                        for (int c = 0; c < 3; ++c)
                            ASSERT_NEAR(reinterpret_cast<float*>(Pixel(dst, x, y))[c], 200.0f, 1e-3f) << x << "," << y;
                    } else {
                        for (int c = 0; c < bpp; ++c) ASSERT_EQ(Pixel(dst, x, y)[c], 200) << x << "," << y;
                    }
                }
        }
}

TEST(ImageGeometry, ResizeRefusesBadFactors) {
    struct Case {
        double fx, fy;
        int interpolation;
    } cases[] = {
        {kNaN, 1.0, 16}, {1.0, kNaN, 16}, {kInf, 1.0, 16}, {1.0, -kInf, 8}, {0.0, 0.5, 8},  {-0.5, 0.5, 8},
        {1e-300, 0.5, 8}, {1e12, 1.0, 16}, {1e6, 1e6, 16}, {2.0, 2.0, 5},   {2.0, 2.0, -1},
    };
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGBA_8U, 30, 20));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fx << "," << c.fy << " code " << c.interpolation);
        TIppiImage dst;
        dst.AllocNew(4, 4);
        // These fail for a non-finite, zero, negative or vanishingly small factor, for results too
        // large (1e6 and more), and for interpolation codes 5 and -1, while 8 and 16 pass. The
        // destination ends with no buffer and zero sizes.
        EXPECT_NE(src->Resize(dst, c.fx, c.fy, 0, c.interpolation), 0);
        EXPECT_EQ(dst.data, nullptr);
        EXPECT_EQ(dst.width, 0);
        EXPECT_EQ(dst.height, 0);
    }
    TIppiImage dst;
    EXPECT_NE(src->Resize(dst, kNaN, false), 0);
    EXPECT_EQ(dst.data, nullptr);
    // The source is left at its width of 30.
    EXPECT_NE(src->Resize(*src, 2.0, 2.0), 0);  // an image is never its own destination
    EXPECT_EQ(src->width, 30);
}

TEST(ImageGeometry, Rotate90Table) {
    // Picture 3x2: top row a b c, bottom row d e f.
    const char picture[2][3] = {{'a', 'b', 'c'}, {'d', 'e', 'f'}};
    struct Case {
        int turns;
        int width, height;
        const char* rows;  // picture rows from the top, concatenated
    } cases[] = {{1, 2, 3, "daebfc"}, {-1, 2, 3, "cfbead"}, {3, 2, 3, "cfbead"},
                 {2, 3, 2, "fedcba"}, {4, 3, 2, "abcdef"}, {0, 3, 2, "abcdef"}};
    for (TIppiImageMode mode : {TIM_GRAY_8U, TIM_RGB_8U, TIM_RGBA_8U, TIM_GRAY_32F, TIM_RGBA_32F})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " turns " << c.turns);
            TIppiImage src(mode);
            src.AllocNew(3, 2);
            const int bpp = BytesPerPixel(mode);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x)
                    for (int b = 0; b < bpp; ++b) Pixel(src, x, y)[b] = uint8_t(picture[y][x] + b);
            TIppiImage dst;
            // Turns are taken modulo 4, so -1 equals 3 and 4 equals 0. One turn moves the top-left
            // pixel to the top-right, and a quarter turn swaps width and height.
            EXPECT_EQ(src.Rotate90(dst, c.turns), 0);
            ASSERT_EQ(dst.width, c.width);
            ASSERT_EQ(dst.height, c.height);
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x)
                    for (int b = 0; b < bpp; ++b)
                        EXPECT_EQ(Pixel(dst, x, y)[b], uint8_t(c.rows[y * c.width + x] + b)) << x << "," << y;
        }
}

// An angle that is a multiple of 90 must match Rotate90 exactly, with no blending, both about the
// default centre and about the explicit centre pixel 10,10. For example, 450 equals one turn and
// -90 equals three.
TEST(ImageGeometry, RotateByQuarterTurnsMatchesRotate90) {
    struct Case {
        double angle;
        int turns;
    } cases[] = {{90, 1}, {180, 2}, {270, 3}, {-90, 3}, {360, 0}, {0, 0}, {-180, 2}, {450, 1}};
    for (TIppiImageMode mode : {TIM_GRAY_8U, TIM_RGB_8U, TIM_RGBA_8U})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " angle " << c.angle);
            // An odd square turns onto itself about its centre pixel.
            std::unique_ptr<TIppiImage> src(MakePattern(mode, 21, 21));
            TIppiImage rotated, turned;
            EXPECT_EQ(src->Rotate(rotated, c.angle), 0);
            src->Rotate90(turned, c.turns);
            EXPECT_TRUE(SamePixels(rotated, turned));
            EXPECT_EQ(src->RotateCenter(rotated, c.angle, 10, 10), 0);
            EXPECT_TRUE(SamePixels(rotated, turned));
        }
}

// With even sides the centre falls between pixels, so only whole turns are checked there.
// RotateCenter with a fractional centre must also leave a whole turn unchanged.
TEST(ImageGeometry, RotateOfOblongImages) {
    // Odd sides: the half turn about the centre pixel is Rotate90(2).
    std::unique_ptr<TIppiImage> odd(MakePattern(TIM_RGB_8U, 21, 15));
    TIppiImage rotated, turned;
    ASSERT_EQ(odd->Rotate(rotated, 180), 0);
    odd->Rotate90(turned, 2);
    EXPECT_TRUE(SamePixels(rotated, turned));
    // Even sides: whole turns are the identity.
    std::unique_ptr<TIppiImage> even(MakePattern(TIM_RGBA_8U, 20, 14));
    for (double angle : {0.0, 360.0, -720.0}) {
        ASSERT_EQ(even->Rotate(rotated, angle), 0);
        EXPECT_TRUE(SamePixels(rotated, *even)) << angle;
        ASSERT_EQ(even->RotateCenter(rotated, angle, 3.25, 11.5), 0);
        EXPECT_TRUE(SamePixels(rotated, *even)) << angle;
    }
}

// On a 7 × 7 image, the centre is 3,3, so 4,3 moving to 3,4 fixes the direction of a positive
// angle.
TEST(ImageGeometry, RotateNinetyMovesThePixelRightOfTheCentreBelowIt) {
    TIppiImage src(TIM_GRAY_8U);
    src.AllocNew(7, 7);
    *Pixel(src, 4, 3) = 200;
    TIppiImage dst;
    ASSERT_EQ(src.Rotate(dst, 90), 0);
    EXPECT_EQ(*Pixel(dst, 3, 4), 200);
    EXPECT_EQ(*Pixel(dst, 4, 3), 0);
}

// Destination pixels that no source pixel covers become opaque black. Alpha stays 255 everywhere,
// and more than 20 edge pixels get an in-between value.
TEST(ImageGeometry, RotateSmoothsEdgesAndKeepsUncoveredCorners) {
    TIppiImage src(TIM_RGBA_8U);
    src.AllocNew(40, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) std::memset(Pixel(src, x, y), 255, 4);
    TIppiImage dst;
    ASSERT_EQ(src.Rotate(dst, 30), 0);
    const uint8_t black[4] = {0, 0, 0, 255};
    EXPECT_EQ(std::memcmp(Pixel(dst, 0, 0), black, 4), 0);
    EXPECT_EQ(std::memcmp(Pixel(dst, 39, 29), black, 4), 0);
    EXPECT_EQ(Pixel(dst, 20, 15)[0], 255);
    int partial = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const uint8_t* p = Pixel(dst, x, y);
            EXPECT_EQ(p[3], 255);
            if (p[0] > 0 && p[0] < 255) ++partial;
        }
    EXPECT_GT(partial, 20);  // the rotated border is blended, not jagged
}

TEST(ImageGeometry, RotateMatchesAnAnalyticSample) {
    // A horizontal ramp rotated by a small angle about its centre: interior
    // values follow the rotated ramp within rounding.
    TIppiImage src(TIM_GRAY_8U);
    src.AllocNew(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) *Pixel(src, x, y) = uint8_t(x * 3);
    TIppiImage dst;
    const double angle = 10, a = angle * M_PI / 180;
    ASSERT_EQ(src.Rotate(dst, angle), 0);
    // The sampled square 16..47 keeps the rotated source column within about 13.5..50.5, so the
    // ramp 3u stays below 255 and no sample falls off the source.
    for (int y = 16; y < 48; ++y)
        for (int x = 16; x < 48; ++x) {
            // Buffer coordinates, centre (32, 32); source column of dst (x, row).
            const double row = 63 - y, u = 32 + (x - 32) * std::cos(a) - (row - 32) * std::sin(a);
            EXPECT_NEAR(*Pixel(dst, x, y), 3 * u, 1.6) << x << "," << y;
        }
}

// Float modes are accepted and return 0, but the destination stays all zero at the source size.
TEST(ImageGeometry, RotateOfFloatImagesLeavesZero) {
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGB_32F, 9, 7));
    TIppiImage dst;
    EXPECT_EQ(src->Rotate(dst, 33), 0);
    ASSERT_EQ(dst.width, 9);
    for (int i = 0; i < dst.size; ++i) ASSERT_EQ(dst.data[i], 0);
    EXPECT_EQ(src->RotateCenter(dst, 12, 1, 1), 0);
    for (int i = 0; i < dst.size; ++i) ASSERT_EQ(dst.data[i], 0);
}

TEST(ImageGeometry, RotateRefusesBadAnglesAndCentres) {
    struct Case {
        double angle, x, y;
    } cases[] = {{kNaN, 5, 5}, {kInf, 5, 5}, {-kInf, 5, 5}, {1e300, 5, 5}, {10, kNaN, 5}, {10, 5, kInf}, {10, 1e20, 5}};
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGB_8U, 11, 9));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.angle << " about " << c.x << "," << c.y);
        TIppiImage dst;
        EXPECT_NE(src->RotateCenter(dst, c.angle, c.x, c.y), 0);
        // A refused centre may come after the destination is allocated, so the test only requires
        // it to be zero if it exists. A refused angle, as the Rotate call below shows, leaves no
        // buffer.
        if (dst.data) {  // a refused centre leaves the fresh all-zero image
            for (int i = 0; i < dst.size; ++i) ASSERT_EQ(dst.data[i], 0);
        }
    }
    TIppiImage dst;
    EXPECT_NE(src->Rotate(dst, kNaN), 0);
    EXPECT_EQ(dst.data, nullptr);
    EXPECT_NE(src->Rotate(*src, 10), 0);
}

// An image with a zero width but a buffer rotates to 5 × 0 without error. An image freed by
// FreeImage keeps its sizes but is refused by every geometry call, which leaves no destination
// buffer.
TEST(ImageGeometry, EmptyAndUnallocatedSources) {
    TIppiImage empty(TIM_RGB_8U);
    empty.AllocNew(0, 5);
    TIppiImage dst;
    EXPECT_EQ(empty.Rotate90(dst, 1), 0);
    EXPECT_EQ(dst.width, 5);
    EXPECT_EQ(dst.height, 0);
    TIppiImage freed(TIM_RGB_8U);
    freed.AllocNew(8, 8);
    freed.FreeImage();  // sizes kept, no buffer
    EXPECT_NE(freed.Resize(dst, 2.0, 2.0), 0);
    EXPECT_EQ(dst.data, nullptr);
    EXPECT_NE(freed.Rotate(dst, 10), 0);
    EXPECT_EQ(dst.data, nullptr);
    EXPECT_NE(freed.Rotate90(dst, 1), 0);
    EXPECT_EQ(dst.data, nullptr);
}

}  // namespace
