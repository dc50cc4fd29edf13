/*
 * Tests the TIppiImage buffer: how AllocNew lays out rows, which sizes it refuses, and how CopyTo,
 * CopyToReplicateBorder, CopyFrom and Assign fill a destination. Each test builds a source with
 * MakePattern or by hand, runs one operation, and compares every byte with PatternValue through
 * Pixel. The tests pin down the state left behind: whether data, origin, width, height and size
 * are cleared or kept after a failure, FreeImage, or reuse of a large kept buffer. The reuse test
 * depends on page_store state, so it empties the kept buffers before it runs.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

#include "host/host_children.h"
#include "image/ippi_image.h"
#include "image_test_util.h"
#include "pool/page_store.h"

using image_test::MakePattern;
using image_test::PatternValue;
using image_test::Pixel;

namespace {

// Every row of the table fits step = channels × (width + 28 rounded up to a multiple of 4), times
// 4 for 32F modes. For example, grey 5 gives 33, rounded to 36; RGB 5 gives 3 × 36 = 108; RGBA_32F
// 3 gives 16 × 32 = 512. Size is step × height, so a zero height still has a step but a size of 0.
TEST(IppiImage, StepAndSizeFollowTheRowFormula) {
    struct Case {
        TIppiImageMode mode;
        int width, height;
        int step, size;
    } cases[] = {
        {TIM_RGB_8U, 5, 2, 108, 216},  {TIM_GRAY_8U, 1, 3, 32, 96},   {TIM_GRAY_8U, 4, 1, 32, 32},
        {TIM_GRAY_8U, 5, 1, 36, 36},   {TIM_RGBA_8U, 0, 7, 112, 784}, {TIM_RGB_32F, 0, 1, 336, 336},
        {TIM_RGBA_32F, 3, 2, 512, 1024}, {TIM_GRAY_32F, 0, 0, 112, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.width << "x" << c.height);
        TIppiImage img(c.mode);
        ASSERT_TRUE(img.AllocNew(c.width, c.height));
        EXPECT_NE(img.data, nullptr);
        EXPECT_EQ(img.origin, img.data);
        EXPECT_EQ(img.step, c.step);
        EXPECT_EQ(img.size, c.size);
        EXPECT_EQ(img.roiSize.width, c.width);
        EXPECT_EQ(img.roiSize.height, c.height);
        // The free function must agree with the step AllocNew stores, because callers use it to
        // plan buffers.
        EXPECT_EQ(ImageStep(c.width, c.mode), c.step);
    }
}

TEST(IppiImage, NewRgbaHasOpaqueAlphaAndZeroPadding) {
    TIppiImage img(TIM_RGBA_8U);
    ASSERT_TRUE(img.AllocNew(5, 2));
    for (int j = 0; j < img.height; ++j)
        for (int b = 0; b < img.step; ++b) {
            // Only the 4th byte of the width × 4 picture bytes in each row is 255. Any padding
            // byte past the picture stays 0, even when it would fall on an alpha position.
            const bool alpha = b < 5 * 4 && b % 4 == 3;
            EXPECT_EQ(img.data[j * img.step + b], alpha ? 255 : 0) << "row " << j << " byte " << b;
        }
}

// Every case overflows an int byte count or has a negative side. For example, 32768 × 16384 × 4 =
// 2^31, and RGBA_32F with width 1 has a step of 512, so 134217728 rows make 2^36 bytes. At the
// limit, grey width 65508 has a step of 65536, and 32767 rows make 2147418112 bytes, which is
// still allowed.
TEST(IppiImage, RefusedSizesLeaveNoBuffer) {
    struct Case {
        TIppiImageMode mode;
        int width, height;
    } cases[] = {
        {TIM_GRAY_8U, -1, 5},        {TIM_RGB_8U, 5, -1},          {TIM_GRAY_8U, INT_MAX, 1},
        {TIM_RGBA_32F, INT_MAX, 0},  {TIM_RGBA_8U, 32768, 16384},  {TIM_RGB_8U, 46341, 46341},
        {TIM_GRAY_8U, 65536, 32768}, {TIM_RGBA_32F, 1, 134217728},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.width << "x" << c.height);
        EXPECT_FALSE(ImageSizeAllowed(c.width, c.height, c.mode));
        TIppiImage img(c.mode);
        // A 3x3 buffer exists first, so the test shows that a refused AllocNew frees the old
        // buffer and zeroes the sizes, not just that it skips allocating.
        img.AllocNew(3, 3);
        EXPECT_FALSE(img.AllocNew(c.width, c.height));
        EXPECT_EQ(img.data, nullptr);
        EXPECT_EQ(img.origin, nullptr);
        EXPECT_EQ(img.width, 0);
        EXPECT_EQ(img.height, 0);
        EXPECT_EQ(img.size, 0);
        EXPECT_FALSE(img.HasPixels());
        // AllocFast reports a refusal by returning nullptr rather than false.
        EXPECT_EQ(img.AllocFast(c.width, c.height), nullptr);
        EXPECT_EQ(img.data, nullptr);
    }
    // The largest grey buffer below the limit is allowed.
    EXPECT_TRUE(ImageSizeAllowed(65536 - 28, 32767, TIM_GRAY_8U));
}

// FreeImage, unlike a refused AllocNew, keeps width and height. HasPixels and data are the only
// signs that nothing is held.
TEST(IppiImage, FreeImageKeepsSizes) {
    TIppiImage img(TIM_RGB_8U);
    ASSERT_TRUE(img.AllocNew(7, 3));
    img.FreeImage();
    EXPECT_EQ(img.data, nullptr);
    EXPECT_EQ(img.origin, nullptr);
    EXPECT_EQ(img.width, 7);
    EXPECT_EQ(img.height, 3);
    ASSERT_TRUE(img.AllocNew(2, 9));
    EXPECT_EQ(img.width, 2);
    EXPECT_EQ(img.height, 9);
}

TEST(IppiImage, CopyToPastTopLeftFillsZeroBorder) {
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGBA_8U, 4, 4));
    TIppiImage dst;
    // The corners are inclusive, so -2..1 gives 4 columns, and the two columns and rows before the
    // source become the border.
    EXPECT_EQ(src->CopyTo(dst, -2, -2, 1, 1), 0);
    ASSERT_EQ(dst.mode, TIM_RGBA_8U);
    ASSERT_EQ(dst.width, 4);
    ASSERT_EQ(dst.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) {
                // Border pixels are zero in every channel, alpha included, unlike a fresh RGBA
                // image whose alpha is 255.
                const int expected = (x < 2 || y < 2) ? 0 : PatternValue(x - 2, y - 2, c);
                EXPECT_EQ(Pixel(dst, x, y)[c], expected) << x << "," << y << " c" << c;
            }
}

TEST(IppiImage, CopyToReplicateBorderRepeatsEdges) {
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGB_8U, 4, 4));
    TIppiImage dst;
    // Each destination pixel takes the nearest source pixel, so coordinates before 0 clamp to
    // column or row 0.
    EXPECT_EQ(src->CopyToReplicateBorder(dst, -2, -2, 1, 1), 0);
    ASSERT_EQ(dst.width, 4);
    ASSERT_EQ(dst.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(Pixel(dst, x, y)[c], PatternValue(std::max(x - 2, 0), std::max(y - 2, 0), c))
                    << x << "," << y;
    // Past the bottom-right corner as well.
    EXPECT_EQ(src->CopyToReplicateBorder(dst, 2, 2, 6, 5), 0);
    // The corners 2,2 to 6,5 give 5 × 4 pixels, and any coordinate past index 3 clamps to 3, e.g.
    // dst x 3 → source 5 → 3.
    ASSERT_EQ(dst.width, 5);
    ASSERT_EQ(dst.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(Pixel(dst, x, y)[1], PatternValue(std::min(x + 2, 3), std::min(y + 2, 3), 1)) << x << "," << y;
}

TEST(IppiImage, CopyToCropsAndPadsPastBottomRight) {
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_GRAY_8U, 6, 5));
    TIppiImage dst;
    // The corners 1,2 to 3,3 lie inside the 6 × 5 source, so the result is a plain 3 × 2 crop.
    EXPECT_EQ(src->CopyTo(dst, 1, 2, 3, 3), 0);
    ASSERT_EQ(dst.width, 3);
    ASSERT_EQ(dst.height, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(*Pixel(dst, x, y), PatternValue(x + 1, y + 2, 0));
    EXPECT_EQ(src->CopyTo(dst, 4, 3, 7, 6), 0);
    ASSERT_EQ(dst.width, 4);
    ASSERT_EQ(dst.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // A source pixel exists only for columns 4..5 and rows 3..4. The rest of the 4 × 4
            // block is zero.
            const bool inside = x + 4 < 6 && y + 3 < 5;
            EXPECT_EQ(*Pixel(dst, x, y), inside ? PatternValue(x + 4, y + 3, 0) : 0) << x << "," << y;
        }
}

// These rectangles miss the source entirely. CopyTo then returns nonzero but still leaves an
// allocated destination of the rectangle's size, set up as AllocNew does, so alpha is 255 here.
TEST(IppiImage, CopyToOutsideTheSourceCopiesNothing) {
    struct Rect {
        int x1, y1, x2, y2;
    } rects[] = {{-5, 0, -1, 3}, {4, 0, 8, 3}, {0, -4, 3, -1}, {0, 4, 3, 9}, {10, 10, 12, 12}, {-9, -9, -8, -8}};
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGBA_8U, 4, 4));
    for (const Rect& r : rects) {
        SCOPED_TRACE(testing::Message() << r.x1 << "," << r.y1 << "-" << r.x2 << "," << r.y2);
        TIppiImage dst;
        EXPECT_NE(src->CopyTo(dst, r.x1, r.y1, r.x2, r.y2), 0);
        ASSERT_NE(dst.data, nullptr);
        ASSERT_EQ(dst.width, r.x2 - r.x1 + 1);
        for (int y = 0; y < dst.height; ++y)
            for (int x = 0; x < dst.width; ++x)
                for (int c = 0; c < 4; ++c) EXPECT_EQ(Pixel(dst, x, y)[c], c == 3 ? 255 : 0);
    }
}

// The cases are: x2 before x1, y2 before y1, a width that overflows int, and 70001 × 70001 RGB,
// which passes the size limit. Each must free the existing destination and zero its sizes, for
// both copy functions.
TEST(IppiImage, CopyToRefusesReversedAndHugeRectangles) {
    struct Rect {
        int x1, y1, x2, y2;
    } rects[] = {{3, 0, 2, 3}, {0, 3, 3, 2}, {INT_MIN, 0, INT_MAX, 0}, {0, 0, 70000, 70000}};
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGB_8U, 4, 4));
    for (const Rect& r : rects) {
        SCOPED_TRACE(testing::Message() << r.x1 << "," << r.y1 << "-" << r.x2 << "," << r.y2);
        TIppiImage dst;
        dst.AllocNew(2, 2);
        EXPECT_NE(src->CopyTo(dst, r.x1, r.y1, r.x2, r.y2), 0);
        EXPECT_EQ(dst.data, nullptr);
        EXPECT_EQ(dst.width, 0);
        EXPECT_EQ(dst.height, 0);
        EXPECT_NE(src->CopyToReplicateBorder(dst, r.x1, r.y1, r.x2, r.y2), 0);
        EXPECT_EQ(dst.data, nullptr);
    }
}

TEST(IppiImage, CopyToRefusesItselfAndMismatchedExistingDestination) {
    std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGB_8U, 4, 4));
    // Copying into itself is refused before any byte changes, so the source pattern survives.
    EXPECT_NE(src->CopyTo(*src, 0, 0, 1, 1), 0);
    EXPECT_EQ(*Pixel(*src, 1, 1), PatternValue(1, 1, 0));
    TIppiImage grey(TIM_GRAY_8U);
    grey.AllocNew(2, 2);
    // With the last argument true, the existing destination is used as it stands. Its mode must
    // match the source, and the block must fit in it, so a 3 × 3 block into 2 × 2 is refused.
    EXPECT_NE(src->CopyTo(grey, 0, 0, 1, 1, true), 0);
    EXPECT_EQ(*Pixel(grey, 0, 0), 0);
    TIppiImage small(TIM_RGB_8U);
    small.AllocNew(2, 2);
    EXPECT_NE(src->CopyTo(small, 0, 0, 2, 2, true), 0);  // block larger than the destination
}

// Each expected grey is (1225r + 2404g + 467b) >> 12. For example, 10,20,30 gives 74340 >> 12 =
// 18, and pure red gives 312375 >> 12 = 76. The weights sum to 4096, so white stays 255. Alpha
// plays no part.
TEST(IppiImage, CopyFromConvertsToGrey) {
    struct Case {
        TIppiImageMode mode;
        uint8_t r, g, b;
        uint8_t grey;
    } cases[] = {
        {TIM_RGB_8U, 10, 20, 30, 18},   {TIM_RGB_8U, 255, 255, 255, 255}, {TIM_RGBA_8U, 10, 20, 30, 18},
        {TIM_RGBA_8U, 0, 0, 0, 0},      {TIM_RGB_8U, 255, 0, 0, 76},      {TIM_RGB_8U, 0, 255, 0, 149},
        {TIM_RGB_8U, 0, 0, 255, 29},
    };
    for (const Case& c : cases) {
        TIppiImage src(c.mode);
        src.AllocNew(3, 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                Pixel(src, x, y)[0] = c.r;
                Pixel(src, x, y)[1] = c.g;
                Pixel(src, x, y)[2] = c.b;
            }
        TIppiImage grey(TIM_GRAY_8U);
        grey.CopyFrom(src);
        ASSERT_EQ(grey.width, 3);
        ASSERT_EQ(grey.height, 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) EXPECT_EQ(*Pixel(grey, x, y), c.grey);
    }
}

// Buffers of 2 MiB and more are kept for the next picture of about their
// size: one that held another picture starts as fresh memory would, zero
// with opaque alpha for AllocNew, converted in every pixel with zero
// padding for CopyFrom.
TEST(IppiImage, ReusedLargeBuffersStartAsFreshOnes) {
    // The address sanitizer build frees every buffer, so there is nothing to reuse.
    if (host_children::kAddressSanitizer)
        GTEST_SKIP() << "under AddressSanitizer freed buffers go to free, none is kept";
    // Dropping buffers kept by earlier tests makes the next large free the only candidate for
    // reuse.
    page_store::release_kept();
    const page_store::IdleHold hold;  // a freed buffer stays kept for the next picture
    // The returned pointer outlives its image and serves only to compare addresses. It is never
    // read.
    const auto dirty_buffer = [](TIppiImageMode mode, int w, int h) {
        TIppiImage dirty(mode);
        EXPECT_TRUE(dirty.AllocNew(w, h));
        std::memset(dirty.data, 0x5A, size_t(dirty.size));
        return static_cast<const void*>(dirty.data);
    };
    // RGBA 1200 × 1000 has a step of 4 × 1228 = 4912, so about 4.9 MB, which is above the 2 MiB
    // reuse threshold.
    const void* previous = dirty_buffer(TIM_RGBA_8U, 1200, 1000);
    TIppiImage rgba(TIM_RGBA_8U);
    ASSERT_TRUE(rgba.AllocNew(1200, 1000));
    ASSERT_EQ(static_cast<const void*>(rgba.data), previous);  // the kept buffer
    for (int y = 0; y < rgba.height; ++y) {
        const uint8_t* row = rgba.PictureRow(y);
        for (int i = 0; i < rgba.step; ++i)
            ASSERT_EQ(row[i], i < rgba.width * 4 && i % 4 == 3 ? 255 : 0) << "row " << y << " byte " << i;
    }

    std::unique_ptr<TIppiImage> src(MakePattern(TIM_RGB_8U, 2100, 1000));
    // Grey 2100 × 1000 has a step of 2128 and a size of 2128000 bytes, just above 2097152 = 2 MiB,
    // so this buffer is also kept. The source is made first so that it cannot take the kept
    // buffer.
    previous = dirty_buffer(TIM_GRAY_8U, 2100, 1000);
    TIppiImage grey(TIM_GRAY_8U);
    grey.CopyFrom(*src);
    ASSERT_EQ(static_cast<const void*>(grey.data), previous);
    // Checking every 7th row keeps the run time down while still covering rows spread through the
    // buffer.
    for (int y = 0; y < grey.height; y += 7)
        for (int x = 0; x < grey.step; ++x) {
            if (x >= grey.width) {
                ASSERT_EQ(grey.PictureRow(y)[x], 0) << "padding of row " << y;
                continue;
            }
            const int r = PatternValue(x, y, 0), g = PatternValue(x, y, 1), b = PatternValue(x, y, 2);
            // The tolerance of 1 allows rounding in the library's conversion.
            ASSERT_NEAR(grey.PictureRow(y)[x], (1225 * r + 2404 * g + 467 * b) >> 12, 1) << x << "," << y;
        }
}

// Grey to RGB has no conversion. The destination still takes the source size but stays all zero,
// padding included.
TEST(IppiImage, CopyFromWithoutConversionLeavesZeroImage) {
    std::unique_ptr<TIppiImage> grey(MakePattern(TIM_GRAY_8U, 5, 3));
    TIppiImage rgb(TIM_RGB_8U);
    rgb.CopyFrom(*grey);
    ASSERT_EQ(rgb.width, 5);
    ASSERT_EQ(rgb.height, 3);
    for (int i = 0; i < rgb.size; ++i) EXPECT_EQ(rgb.data[i], 0);
}

TEST(IppiImage, CopyFromToFloatKeepsValues) {
    const TIppiImageMode pairs[][2] = {
        {TIM_GRAY_8U, TIM_GRAY_32F}, {TIM_RGB_8U, TIM_RGB_32F}, {TIM_RGBA_8U, TIM_RGBA_32F}};
    for (const auto& p : pairs) {
        std::unique_ptr<TIppiImage> src(MakePattern(p[0], 37, 4));
        TIppiImage dst(p[1]);
        dst.CopyFrom(*src);
        ASSERT_EQ(dst.width, 37);
        const int channels = BytesPerPixel(p[0]);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 37; ++x)
                for (int c = 0; c < channels; ++c)
                    EXPECT_EQ(reinterpret_cast<float*>(Pixel(dst, x, y))[c], float(PatternValue(x, y, c)));
    }
}

TEST(IppiImage, AssignCopiesEveryMode) {
    for (TIppiImageMode mode : {TIM_GRAY_8U, TIM_RGB_8U, TIM_RGBA_8U, TIM_GRAY_32F, TIM_RGB_32F, TIM_RGBA_32F}) {
        std::unique_ptr<TIppiImage> src(MakePattern(mode, 9, 5));
        TIppiImage copy;
        copy.Assign(*src);
        ASSERT_EQ(copy.mode, mode);
        ASSERT_EQ(copy.width, 9);
        ASSERT_EQ(copy.height, 5);
        // Assign keeps the source's step, so the row layout matches byte for byte.
        ASSERT_EQ(copy.step, src->step);
        const int bpp = BytesPerPixel(mode);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 9; ++x)
                for (int c = 0; c < bpp; ++c) EXPECT_EQ(Pixel(copy, x, y)[c], PatternValue(x, y, c));
        src->Assign(*src);  // assigning an image to itself keeps it
        EXPECT_EQ(Pixel(*src, 8, 4)[0], PatternValue(8, 4, 0));
    }
}

// A refused AllocNew leaves width 0. Assign and CopyFrom then give empty images, and CopyTo
// returns nonzero but still allocates a zero-filled 4 × 4 RGB result.
TEST(IppiImage, OperationsOnAnImageThatFailedToAllocate) {
    TIppiImage broken(TIM_RGB_8U);
    EXPECT_FALSE(broken.AllocNew(-3, 4));
    TIppiImage copy;
    copy.Assign(broken);
    EXPECT_EQ(copy.width, 0);
    TIppiImage grey(TIM_GRAY_8U);
    grey.CopyFrom(broken);
    EXPECT_EQ(grey.width, 0);
    TIppiImage crop;
    EXPECT_NE(broken.CopyTo(crop, 0, 0, 3, 3), 0);
    ASSERT_NE(crop.data, nullptr);
    for (int i = 0; i < crop.size; ++i) EXPECT_EQ(crop.data[i], 0);
}

}  // namespace
