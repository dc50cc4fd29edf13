// The image operations of the interface, through their handles, on a real photo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/image_table.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

// A handle's pixels, top row first, packed.
struct Picture {
    // channels is 3 or 4, set by Read from the layout asked for; pixels holds height rows of width
    // times channels bytes.
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
    // Offset (y × width + x) × channels, with no bounds check; y is widened first so the product
    // cannot overflow int. For example, (2, 1) in a 100-wide RGB picture is byte 306.
    const uint8_t* at(int x, int y) const { return &pixels[(size_t(y) * width + x) * channels]; }
};

// Width, height and buffer size come from the handle, then the pixels are copied out in the
// requested layout; any layout but RGBA32 counts as 3 channels. EXPECT rather than ASSERT still
// returns a Picture when a call fails, and a size of 0 skips the copy.
Picture Read(ZEVA_ImageHandle h, ZEVA_PIXEL_LAYOUT layout = ZEVA_LAYOUT_RGB24) {
    Picture p;
    p.channels = layout == ZEVA_LAYOUT_RGBA32 ? 4 : 3;
    int size = 0;
    EXPECT_EQ(ZEVA_GetImageWidth(h, &p.width), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_GetImageHeight(h, &p.height), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_GetImageBufferSize(h, &size, layout), ZEVA_SUCCESS);
    p.pixels.resize(size_t(size));
    if (size > 0) {
        EXPECT_EQ(ZEVA_SaveImageToBuffer(h, p.pixels.data(), layout), ZEVA_SUCCESS);
    }
    return p;
}

// Channel counts are not compared, so both pictures must have been read in the same layout.
bool Same(const Picture& a, const Picture& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// Compares a.channels bytes, so both pictures need the same channel count.
bool SamePixel(const Picture& a, int ax, int ay, const Picture& b, int bx, int by) {
    return std::memcmp(a.at(ax, ay), b.at(bx, by), size_t(a.channels)) == 0;
}

// For RGBA pictures the alpha byte must be zero as well.
bool Zero(const Picture& p, int x, int y) {
    for (int c = 0; c < p.channels; ++c)
        if (p.at(x, y)[c] != 0) return false;
    return true;
}

// Mean absolute difference of two pictures of the same size.
double MeanDifference(const Picture& a, const Picture& b) {
    // Divides by a's byte count and reads b at the same indices, so b must be at least as large;
    // two empty pictures give 0/0, which is NaN.
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / double(a.pixels.size());
}

class ImageOps : public testing::Test {
protected:
    // Every test starts from a 100 × 80 block of group5.jpg and an empty dest. Corners given to
    // ZEVA_CopyRect are inclusive: 399 − 300 + 1 = 100 and 279 − 200 + 1 = 80. The photo is freed
    // at once, and src keeps the block's pixels as the reference.
    void SetUp() override {
        ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg", "testdata/pair2.jpg", "testdata/group-a.jpg");
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        ZEVA_ImageHandle photo;
        ASSERT_EQ(ZEVA_LoadImageFromFile(&photo, ZEVA_SHARED_DIR "/testdata/group5.jpg"), ZEVA_SUCCESS);
        // A 100 x 80 block of the photo as the source.
        ASSERT_EQ(ZEVA_CreateEmptyImage(&source), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_CopyRect(photo, 300, 200, 399, 279, source), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_FreeImage(photo), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_CreateEmptyImage(&dest), ZEVA_SUCCESS);
        src = Read(source);
        ASSERT_EQ(src.width, 100);
        ASSERT_EQ(src.height, 80);
    }
    void TearDown() override { ZEVA_Finalize(); }

    ZEVA_ImageHandle source = 0, dest = 0;
    Picture src;
};

// Each case writes into dest, then its size and every pixel are checked against the source block;
// with inclusive corners, (10, 20)–(39, 29) is 30 × 10. Parts outside the source are zero for
// ZEVA_CopyRect and repeat the nearest edge pixel for ZEVA_CopyRectReplicateBorder.
TEST_F(ImageOps, CopiesAndRectangles) {
    struct Case {
        const char* name;
        std::function<int()> call;
        int width, height;
        std::function<bool(const Picture&, int x, int y)> pixelOk;
    };
    const Case cases[] = {
        {"copy", [&] { return ZEVA_CopyImage(source, dest); }, 100, 80,
         [&](const Picture& d, int x, int y) { return SamePixel(d, x, y, src, x, y); }},
        {"inner rectangle", [&] { return ZEVA_CopyRect(source, 10, 20, 39, 29, dest); }, 30, 10,
         [&](const Picture& d, int x, int y) { return SamePixel(d, x, y, src, x + 10, y + 20); }},
        {"left of the source", [&] { return ZEVA_CopyRect(source, -10, 0, 89, 79, dest); }, 100, 80,
         [&](const Picture& d, int x, int y) { return x < 10 ? Zero(d, x, y) : SamePixel(d, x, y, src, x - 10, y); }},
        {"left, replicated", [&] { return ZEVA_CopyRectReplicateBorder(source, -10, 0, 89, 79, dest); }, 100, 80,
         [&](const Picture& d, int x, int y) { return SamePixel(d, x, y, src, std::max(x - 10, 0), y); }},
        {"past the bottom right", [&] { return ZEVA_CopyRect(source, 90, 70, 109, 84, dest); }, 20, 15,
         [&](const Picture& d, int x, int y) {
             // Only source columns 90–99 and rows 70–79 lie inside, so pixels with x < 10 and y <
             // 10 are copied and the rest are zero.
             return x >= 10 || y >= 10 ? Zero(d, x, y) : SamePixel(d, x, y, src, x + 90, y + 70);
         }},
        {"all round, replicated", [&] { return ZEVA_CopyRectReplicateBorder(source, -5, -5, 104, 84, dest); }, 110, 90,
         [&](const Picture& d, int x, int y) {
             // Clamping to 0..99 and 0..79 finds the edge pixel each replicated one repeats; the
             // 5-pixel margin on every side makes 110 × 90.
             return SamePixel(d, x, y, src, std::min(std::max(x - 5, 0), 99), std::min(std::max(y - 5, 0), 79));
         }},
        {"outside the source", [&] { return ZEVA_CopyRect(source, 200, 200, 203, 201, dest); }, 4, 2,
         [&](const Picture& d, int x, int y) { return Zero(d, x, y); }},
        {"single pixel", [&] { return ZEVA_CopyRect(source, 99, 79, 99, 79, dest); }, 1, 1,
         [&](const Picture& d, int x, int y) { return SamePixel(d, x, y, src, 99, 79); }},
    };
    // ASSERT stops at the first wrong case or pixel, so a broken case reports once, with its name
    // and coordinates.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(), ZEVA_SUCCESS);
        const Picture d = Read(dest);
        ASSERT_EQ(d.width, c.width);
        ASSERT_EQ(d.height, c.height);
        for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x) ASSERT_TRUE(c.pixelOk(d, x, y)) << x << "," << y;
    }
}

// The two calls size differently: ZEVA_ResizeImage at 1.0 is an exact copy, while
// ZEVA_ResizeImageXY gives one pixel less per axis, 99 × 79.
TEST_F(ImageOps, Resizing) {
    ASSERT_EQ(ZEVA_ResizeImage(source, dest, 1.0), ZEVA_SUCCESS);
    EXPECT_TRUE(Same(Read(dest), src));

    ASSERT_EQ(ZEVA_ResizeImageXY(source, dest, 1.0, 1.0), ZEVA_SUCCESS);
    Picture d = Read(dest);
    EXPECT_EQ(d.width, 99);
    EXPECT_EQ(d.height, 79);

    // At 0.5 the result is 49 × 39, not 50 × 40.
    ASSERT_EQ(ZEVA_ResizeImage(source, dest, 0.5), ZEVA_SUCCESS);
    d = Read(dest);
    ASSERT_EQ(d.width, 49);
    ASSERT_EQ(d.height, 39);
    // Each pixel is about the mean of its 2 x 2 source block; blocks are
    // counted from the picture's bottom-left corner, so the top row is left out.
    double error = 0;
    for (int y = 0; y < 39; ++y)
        for (int x = 0; x < 49; ++x)
            for (int c = 0; c < 3; ++c) {
                // sy = 2y + 2 maps row 0 to source rows 2 and 3 and row 38 to rows 78 and 79.
                // Source rows 0 and 1, and columns 98 and 99, are therefore left out.
                const int sy = 2 * y + 2;
                const double mean = (src.at(2 * x, sy)[c] + src.at(2 * x + 1, sy)[c] + src.at(2 * x, sy + 1)[c] +
                                     src.at(2 * x + 1, sy + 1)[c]) / 4.0;
                error += std::fabs(d.at(x, y)[c] - mean);
            }
    // The bound is a mean of under 4 levels over 39 × 49 × 3 = 5733 samples.
    EXPECT_LT(error / (39 * 49 * 3), 4.0);

    ASSERT_EQ(ZEVA_ResizeImage(source, dest, 2.5), ZEVA_SUCCESS);
    d = Read(dest);
    ASSERT_EQ(d.width, 250);
    ASSERT_EQ(d.height, 200);
    // Shrinking back by about 0.4 comes close to the source.
    ZEVA_ImageHandle back;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&back), ZEVA_SUCCESS);
    // 250 × 0.402 = 100.5 and 200 × 0.4025 = 80.5 come out as 100 × 80, the source size, so
    // MeanDifference compares matching bytes.
    ASSERT_EQ(ZEVA_ResizeImageXY(dest, back, 100.5 / 250, 80.5 / 200), ZEVA_SUCCESS);
    const Picture b = Read(back);
    ASSERT_EQ(b.width, 100);
    ASSERT_EQ(b.height, 80);
    EXPECT_LT(MeanDifference(b, src), 6.0);

    // 100 × 0.5 = 50 and 80 × 2 = 160, each one less, as with the XY call at 1.0 above.
    ASSERT_EQ(ZEVA_ResizeImageXY(source, dest, 0.5, 2.0), ZEVA_SUCCESS);
    d = Read(dest);
    EXPECT_EQ(d.width, 49);
    EXPECT_EQ(d.height, 159);
}

TEST_F(ImageOps, Rotations) {
    // A square of odd side: 90 degrees moves the pixel right of the centre
    // to just below it (clockwise).
    ZEVA_ImageHandle square, turned;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&square), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateEmptyImage(&turned), ZEVA_SUCCESS);
    // Inclusive corners give a 61 × 61 square whose centre is (30, 30).
    ASSERT_EQ(ZEVA_CopyRect(source, 10, 5, 70, 65, square), ZEVA_SUCCESS);
    const Picture sq = Read(square);
    ASSERT_EQ(ZEVA_RotateImage(square, dest, 90.0), ZEVA_SUCCESS);
    Picture d = Read(dest);
    ASSERT_EQ(d.width, 61);
    EXPECT_TRUE(SamePixel(d, 30, 31, sq, 31, 30));
    // Away from the edges it equals a clockwise quarter turn.
    ASSERT_EQ(ZEVA_RotateImage90(square, 1, turned), ZEVA_SUCCESS);
    const Picture q = Read(turned);
    EXPECT_TRUE(SamePixel(q, 30, 31, sq, 31, 30));
    // Only the interior, 5 pixels in from each side, is compared with the exact quarter turn.
    for (int y = 5; y < 56; ++y)
        for (int x = 5; x < 56; ++x) ASSERT_TRUE(SamePixel(d, x, y, q, x, y)) << x << "," << y;
    // A negative angle turns the other way.
    ASSERT_EQ(ZEVA_RotateImage(square, dest, -90.0), ZEVA_SUCCESS);
    // −90 sends (31, 30) to (30, 29), just above the centre.
    d = Read(dest);
    EXPECT_TRUE(SamePixel(d, 30, 29, sq, 31, 30));

    // About a given point: that point stays, the rest turns about it.
    ASSERT_EQ(ZEVA_RotateImageCenter(source, dest, 180.0, 20, 30), ZEVA_SUCCESS);
    d = Read(dest);
    ASSERT_EQ(d.width, 100);
    // About (20, 30), 180 degrees maps (x, y) to (40 − x, 60 − y), so (15, 27) lands at (25, 33).
    // (60, 30) would come from (−20, 30), outside the picture, and the size stays 100 × 80.
    EXPECT_TRUE(SamePixel(d, 20, 30, src, 20, 30));
    EXPECT_TRUE(SamePixel(d, 25, 33, src, 15, 27));
    EXPECT_TRUE(Zero(d, 60, 30));  // its source would lie left of the picture
    // A centre far outside turns the picture out of sight.
    ASSERT_EQ(ZEVA_RotateImageCenter(source, dest, 45.0, 1e300, -1e300), ZEVA_SUCCESS);
    // With the centre 1e300 away, every pixel's source lies outside, so (50, 40) is zero.
    d = Read(dest);
    EXPECT_TRUE(Zero(d, 50, 40));

    // Quarter turns: 4 is a copy; +1 then -1 is a copy; 2 is both mirrors.
    ASSERT_EQ(ZEVA_RotateImage90(source, 4, dest), ZEVA_SUCCESS);
    EXPECT_TRUE(Same(Read(dest), src));
    ASSERT_EQ(ZEVA_RotateImage90(source, 1, dest), ZEVA_SUCCESS);
    d = Read(dest);
    // One quarter turn swaps the sides: 100 × 80 becomes 80 × 100.
    ASSERT_EQ(d.width, 80);
    ASSERT_EQ(d.height, 100);
    EXPECT_TRUE(SamePixel(d, 79, 0, src, 0, 0));  // the top-left corner goes to the top right
    ASSERT_EQ(ZEVA_RotateImage90(dest, -1, turned), ZEVA_SUCCESS);
    EXPECT_TRUE(Same(Read(turned), src));
    // A half turn followed by both mirrors, done in place on dest, gives the source back.
    ASSERT_EQ(ZEVA_RotateImage90(source, 2, dest), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_MirrorImage(dest, true), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_MirrorImage(dest, false), ZEVA_SUCCESS);
    EXPECT_TRUE(Same(Read(dest), src));
}

TEST_F(ImageOps, MirrorsOnBothAxes) {
    ASSERT_EQ(ZEVA_CopyImage(source, dest), ZEVA_SUCCESS);
    // ZEVA_CreateGrayscaleMode attaches a grey copy to dest, seen through the grey field
    // zeva::FindImage exposes.
    ASSERT_EQ(ZEVA_CreateGrayscaleMode(dest), ZEVA_SUCCESS);
    ASSERT_NE(zeva::FindImage(dest)->grey, nullptr);
    ASSERT_EQ(ZEVA_MirrorImage(dest, true), ZEVA_SUCCESS);
    EXPECT_EQ(zeva::FindImage(dest)->grey, nullptr);  // the grey copy is dropped
    Picture d = Read(dest);
    // true mirrors left to right, sending x to 99 − x; every third row is checked.
    for (int y = 0; y < 80; y += 3)
        for (int x = 0; x < 100; ++x) ASSERT_TRUE(SamePixel(d, x, y, src, 99 - x, y));
    // 7 undoes the left-right mirror as true did, and 0 below mirrors top to bottom, sending y to
    // 79 − y, as false does.
    ASSERT_EQ(ZEVA_MirrorImage_uchar(dest, 7), ZEVA_SUCCESS);
    EXPECT_TRUE(Same(Read(dest), src));

    ASSERT_EQ(ZEVA_MirrorImage_uchar(dest, 0), ZEVA_SUCCESS);
    d = Read(dest);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 100; x += 3) ASSERT_TRUE(SamePixel(d, x, y, src, x, 79 - y));
    ASSERT_EQ(ZEVA_MirrorImage(dest, false), ZEVA_SUCCESS);
    EXPECT_TRUE(Same(Read(dest), src));

    // RGBA images mirror whole pixels.
    ZEVA_ImageHandle rgba;
    // The same kind of JPEG loaded with alpha; reading it as RGBA32 compares all four bytes, so a
    // pixel's channels must move together.
    ASSERT_EQ(ZEVA_LoadImageFromFileWithAlpha(&rgba, ZEVA_SHARED_DIR "/testdata/pair2.jpg"), ZEVA_SUCCESS);
    const Picture before = Read(rgba, ZEVA_LAYOUT_RGBA32);
    ASSERT_EQ(ZEVA_MirrorImage(rgba, true), ZEVA_SUCCESS);
    const Picture after = Read(rgba, ZEVA_LAYOUT_RGBA32);
    EXPECT_TRUE(SamePixel(after, 0, 5, before, before.width - 1, 5));
}

// Adds an RGBA background from group-a.jpg, its pixels kept in bg, and an empty patch handle that
// each test fills through DarkPatch.
class PasteAdjustColors : public ImageOps {
protected:
    void SetUp() override {
        ImageOps::SetUp();
        // A fatal failure or skip in ImageOps::SetUp returns only from that function, so this
        // check stops the rest of SetUp.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(ZEVA_LoadImageFromFileWithAlpha(&background, ZEVA_SHARED_DIR "/testdata/group-a.jpg"), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_CreateEmptyImage(&patch), ZEVA_SUCCESS);
        bg = Read(background, ZEVA_LAYOUT_RGBA32);
    }
    // The background's block at (x, y), darkened to 60 %, fully opaque.
    void DarkPatch(int x, int y, int w, int h) {
        // Colour channels are scaled by integer 6/10 (200 becomes 120) and alpha is set to 255;
        // the block must lie inside bg, since at() does not check bounds.
        std::vector<uint8_t> pixels(size_t(w) * h * 4);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                for (int c = 0; c < 4; ++c) {
                    const uint8_t v = bg.at(x + i, y + j)[c];
                    pixels[(size_t(j) * w + i) * 4 + c] = c == 3 ? 255 : uint8_t(v * 6 / 10);
                }
        ASSERT_EQ(ZEVA_AssignImageFromBuffer(patch, pixels.data(), w, h, w * 4, ZEVA_LAYOUT_RGBA32), ZEVA_SUCCESS);
    }
    ZEVA_ImageHandle background = 0, patch = 0;
    Picture bg;
};

TEST_F(PasteAdjustColors, MatchesTheCoveredColours) {
    DarkPatch(200, 150, 64, 48);
    // The patch goes back to the place it was cut from, so a colour-matching paste should come
    // close to the original block.
    ASSERT_EQ(ZEVA_PutImageAdjustColors(patch, 200, 150, background, dest), ZEVA_SUCCESS);
    const Picture d = Read(dest, ZEVA_LAYOUT_RGBA32);
    ASSERT_EQ(d.width, bg.width);
    ASSERT_EQ(d.height, bg.height);
    // Inside: the dark patch is brought back to the background's levels.
    double error = 0, darkError = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) {
                error += std::abs(d.at(200 + x, 150 + y)[c] - bg.at(200 + x, 150 + y)[c]);
                darkError += std::abs(bg.at(200 + x, 150 + y)[c] * 6 / 10 - bg.at(200 + x, 150 + y)[c]);
            }
    // The pasted block must differ from bg by under a quarter of what the plainly darkened patch
    // does.
    EXPECT_LT(error, darkError / 4);
    // Outside: the background unchanged.
    for (int y = 0; y < bg.height; y += 5)
        for (int x = 0; x < bg.width; x += 5)
            if (x < 200 || x >= 264 || y < 150 || y >= 198) {
                // The covered area is 200..263 × 150..197; every fifth pixel outside it must equal
                // bg.
                ASSERT_TRUE(SamePixel(d, x, y, bg, x, y)) << x << "," << y;
            }
}

TEST_F(PasteAdjustColors, EdgesAndRefusals) {
    DarkPatch(0, 0, 40, 30);
    // Partly outside the background, and wholly outside.
    ASSERT_EQ(ZEVA_PutImageAdjustColors(patch, -20, bg.height - 10, background, dest), ZEVA_SUCCESS);
    // The partly outside paste above is replaced by this one, which lies wholly to the right, so
    // only this result is compared with bg.
    ASSERT_EQ(ZEVA_PutImageAdjustColors(patch, bg.width, 0, background, dest), ZEVA_SUCCESS);
    EXPECT_TRUE(Same(Read(dest, ZEVA_LAYOUT_RGBA32), bg));
    // At x = INT_MAX, x plus the patch width of 40 passes INT_MAX.
    ASSERT_EQ(ZEVA_PutImageAdjustColors(patch, 2147483647, 0, background, dest), ZEVA_E_BAD_ARGUMENT);

    // An RGB source or background is refused and changes nothing.
    EXPECT_EQ(ZEVA_PutImageAdjustColors(source, 0, 0, background, dest), ZEVA_E_BAD_ARGUMENT);
    // source came from a photo loaded without alpha, so it is the RGB operand here, first as the
    // source and now as the background.
    EXPECT_EQ(ZEVA_PutImageAdjustColors(patch, 0, 0, source, dest), ZEVA_E_BAD_ARGUMENT);
    EXPECT_TRUE(Same(Read(dest, ZEVA_LAYOUT_RGBA32), bg));
    // A handle created and freed at once gives a number known to be stale.
    ZEVA_ImageHandle freed;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&freed), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_FreeImage(freed), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_PutImageAdjustColors(patch, 0, 0, background, freed), ZEVA_E_BAD_ARGUMENT);
}

// The background, or the source, as the destination itself.
TEST_F(PasteAdjustColors, SameHandleAsDestination) {
    DarkPatch(100, 100, 32, 32);
    ASSERT_EQ(ZEVA_PutImageAdjustColors(patch, 100, 100, background, dest), ZEVA_SUCCESS);
    const Picture expected = Read(dest, ZEVA_LAYOUT_RGBA32);
    // The in-place paste onto background must match the reference made into dest.
    ASSERT_EQ(ZEVA_PutImageAdjustColors(patch, 100, 100, background, background), ZEVA_SUCCESS);
    EXPECT_TRUE(Same(Read(background, ZEVA_LAYOUT_RGBA32), expected));

    ZEVA_ImageHandle bg2;
    // A fresh background replaces the one just changed in place; with patch as the destination,
    // the 32 × 32 patch becomes the whole pasted background.
    ASSERT_EQ(ZEVA_LoadImageFromFileWithAlpha(&bg2, ZEVA_SHARED_DIR "/testdata/group-a.jpg"), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_PutImageAdjustColors(patch, 100, 100, bg2, patch), ZEVA_SUCCESS);
    EXPECT_TRUE(Same(Read(patch, ZEVA_LAYOUT_RGBA32), expected));
}

// Every operation with the source as its own destination gives what it
// gives into another handle.
TEST_F(ImageOps, SameHandleAsSourceAndDestination) {
    // Each operation first runs from source into dest for the expected result, then on a copy of
    // the source that has a grey copy attached, as both source and destination; the grey copy must
    // be gone afterwards. The rectangle's y2 of 90 passes the bottom.
    const std::vector<std::pair<const char*, std::function<int(ZEVA_ImageHandle, ZEVA_ImageHandle)>>> ops = {
        {"copy", [](ZEVA_ImageHandle s, ZEVA_ImageHandle d) { return ZEVA_CopyImage(s, d); }},
        {"rect", [](ZEVA_ImageHandle s, ZEVA_ImageHandle d) { return ZEVA_CopyRect(s, -3, 4, 50, 90, d); }},
        {"rect replicated",
         [](ZEVA_ImageHandle s, ZEVA_ImageHandle d) { return ZEVA_CopyRectReplicateBorder(s, -3, 4, 50, 90, d); }},
        {"resize", [](ZEVA_ImageHandle s, ZEVA_ImageHandle d) { return ZEVA_ResizeImage(s, d, 0.7); }},
        {"resize 1", [](ZEVA_ImageHandle s, ZEVA_ImageHandle d) { return ZEVA_ResizeImage(s, d, 1.0); }},
        {"resize xy", [](ZEVA_ImageHandle s, ZEVA_ImageHandle d) { return ZEVA_ResizeImageXY(s, d, 1.5, 0.5); }},
        {"rotate", [](ZEVA_ImageHandle s, ZEVA_ImageHandle d) { return ZEVA_RotateImage(s, d, 12.5); }},
        {"rotate centre", [](ZEVA_ImageHandle s, ZEVA_ImageHandle d) { return ZEVA_RotateImageCenter(s, d, -30, 10, 70); }},
        {"rotate 90", [](ZEVA_ImageHandle s, ZEVA_ImageHandle d) { return ZEVA_RotateImage90(s, 1, d); }},
        {"rotate 180", [](ZEVA_ImageHandle s, ZEVA_ImageHandle d) { return ZEVA_RotateImage90(s, 2, d); }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.first);
        ASSERT_EQ(op.second(source, dest), ZEVA_SUCCESS);
        const Picture expected = Read(dest);
        ZEVA_ImageHandle self;
        ASSERT_EQ(ZEVA_CreateEmptyImage(&self), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_CopyImage(source, self), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_CreateGrayscaleMode(self), ZEVA_SUCCESS);
        ASSERT_EQ(op.second(self, self), ZEVA_SUCCESS);
        EXPECT_EQ(zeva::FindImage(self)->grey, nullptr);
        EXPECT_TRUE(Same(Read(self), expected));
        ASSERT_EQ(ZEVA_FreeImage(self), ZEVA_SUCCESS);
    }
}

TEST_F(ImageOps, RefusedCallsLeaveTheDestination) {
    ASSERT_EQ(ZEVA_CopyRect(source, 0, 0, 9, 9, dest), ZEVA_SUCCESS);
    const Picture before = Read(dest);
    ZEVA_ImageHandle freed;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&freed), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_FreeImage(freed), ZEVA_SUCCESS);
    const double nan = std::nan("");
    // Each call must return ZEVA_E_BAD_ARGUMENT and leave dest's 10 × 10 block unchanged. The
    // overflowing rectangle spans 2^32 columns, beyond int, the huge one 100000 × 100000 pixels,
    // and 999 is a handle never created.
    const std::vector<std::pair<const char*, std::function<int()>>> refused = {
        {"x2 < x1", [&] { return ZEVA_CopyRect(source, 10, 0, 9, 5, dest); }},
        {"y2 < y1", [&] { return ZEVA_CopyRectReplicateBorder(source, 0, 10, 5, 9, dest); }},
        {"huge rectangle", [&] { return ZEVA_CopyRect(source, 0, 0, 99999, 99999, dest); }},
        {"overflowing rectangle", [&] { return ZEVA_CopyRect(source, -2147483647 - 1, 0, 2147483647, 0, dest); }},
        {"scale 0", [&] { return ZEVA_ResizeImage(source, dest, 0.0); }},
        {"negative scale", [&] { return ZEVA_ResizeImageXY(source, dest, 1.0, -2.0); }},
        {"scale NaN", [&] { return ZEVA_ResizeImage(source, dest, nan); }},
        {"scale too large", [&] { return ZEVA_ResizeImage(source, dest, 1e7); }},
        {"angle NaN", [&] { return ZEVA_RotateImage(source, dest, nan); }},
        {"centre infinite", [&] { return ZEVA_RotateImageCenter(source, dest, 10, INFINITY, 0); }},
        {"freed source", [&] { return ZEVA_CopyImage(freed, dest); }},
        {"freed destination", [&] { return ZEVA_RotateImage90(source, 1, freed); }},
        {"unknown destination", [&] { return ZEVA_ResizeImage(source, 999, 2.0); }},
        {"freed mirror", [&] { return ZEVA_MirrorImage(freed, true); }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.first);
        EXPECT_EQ(r.second(), ZEVA_E_BAD_ARGUMENT);
        EXPECT_TRUE(Same(Read(dest), before));
    }
}

// No fixture calls ZEVA_Initialize here, so both calls run uninitialised and get ZEVA_E_GENERAL,
// whatever their handles.
TEST(ImageOpsLifecycle, RefusedWhileNotInitialised) {
    EXPECT_EQ(ZEVA_CopyImage(0, 1), ZEVA_E_GENERAL);
    EXPECT_EQ(ZEVA_MirrorImage(0, true), ZEVA_E_GENERAL);
}

}  // namespace
