// Colour operations, compositing, warp and morph of the image class, on
// real photos where the pixels matter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "image/blur_kernel.h"
#include "image/ippi_image.h"
#include "image_test_util.h"
#include "shared_data.h"

using image_test::MakePattern;
using image_test::Pixel;

namespace {

// A w x h block of a real photo, in the given 8-bit colour mode.
std::unique_ptr<TIppiImage> Photo(TIppiImageMode mode, int w, int h, int x0 = 200, int y0 = 150) {
    // The decoded photo lives in a function-local static, so the JPEG file is read on the first
    // call only. A failed load is reported through EXPECT_EQ rather than aborting the test, and a
    // later call tries the load again while HasPixels stays false.
    static TIppiImage file(TIM_RGB_8U);  // decoded once
    if (!file.HasPixels()) {
        const std::string path = ZEVA_SHARED_DIR "/testdata/group5.jpg";
        EXPECT_EQ(file.LoadFromJpegFile((void*)path.c_str(), 0), 0);
        EXPECT_EQ(file.mode, TIM_RGB_8U);
    }
    auto rgb = std::make_unique<TIppiImage>();
    // CopyTo takes inclusive corner coordinates, hence the -1. With the defaults and w = 40, h =
    // 30, it copies columns 200..239 and rows 150..179.
    file.CopyTo(*rgb, x0, y0, x0 + w - 1, y0 + h - 1);
    if (mode == TIM_RGB_8U) return rgb;
    auto out = std::make_unique<TIppiImage>(mode);
    out->AllocNew(w, h);
    // Only the three RGB bytes of each pixel are copied, so in a four-channel mode the fourth byte
    // keeps whatever AllocNew left there. The tests that depend on alpha set it themselves.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::memcpy(Pixel(*out, x, y), Pixel(*rgb, x, y), 3);
    return out;
}

// Rows are compared one at a time through each image's own step, so any padding bytes past width *
// bytes-per-pixel are ignored. Two images whose steps differ can therefore still count as equal.
bool SamePixels(TIppiImage& a, TIppiImage& b) {
    if (a.mode != b.mode || a.width != b.width || a.height != b.height) return false;
    const int bytes = a.width * BytesPerPixel(a.mode);
    for (int r = 0; r < a.height; ++r)
        if (std::memcmp(a.data + r * a.step, b.data + r * b.step, bytes) != 0) return false;
    return true;
}

TEST(ColourOps, BlurKernelSizes) {
    // The expected sizes follow the rule spelled out at the 3.0 case. For example, 20.0 gives 30,
    // which is made odd as 31.
    EXPECT_EQ(BlurKernelSize(100 * 0.083333336f), 13);
    EXPECT_EQ(BlurKernelSize(20.0f), 31);
    EXPECT_EQ(BlurKernelSize(1.0f), 3);
    EXPECT_EQ(BlurKernelSize(3.0f), 5);  // 4.5 rounds to 4, then odd
    // A NaN sigma falls back to the smallest kernel, 3.
    EXPECT_EQ(BlurKernelSize(NAN), 3);
}

TEST(ColourOps, BlurOfRgbaKeepsFlatColourAndZeroesAlpha) {
    TIppiImage src(TIM_RGBA_8U), dst;
    src.AllocNew(30, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) {
            uint8_t* p = Pixel(src, x, y);
            p[0] = 100, p[1] = 50, p[2] = 200, p[3] = 17;
        }
    // The blur replaces dst with a 32-bit float RGBA image of the source's size. A flat colour
    // stays flat away from the edges, and the alpha channel comes out as zero.
    ApplyGaussianBlurAC4R(src, dst, 1.0f);
    ASSERT_EQ(dst.mode, TIM_RGBA_32F);
    ASSERT_EQ(dst.width, 30);
    // There are four floats per pixel, so an offset of 15 * 4 floats into row 10 reaches pixel
    // (15, 10), the centre of the 30 x 20 image.
    const float* centre = reinterpret_cast<const float*>(dst.PictureRow(10)) + 15 * 4;
    EXPECT_NEAR(centre[0], 100, 1e-3);
    EXPECT_NEAR(centre[2], 200, 1e-3);
    EXPECT_EQ(centre[3], 0.0f);
    const float* corner = reinterpret_cast<const float*>(dst.PictureRow(0));
    EXPECT_LT(corner[0], 60);  // pixels outside count as 0

    // A source that is not RGBA gives zeros.
    std::unique_ptr<TIppiImage> rgb(MakePattern(TIM_RGB_8U, 8, 8));
    // dst still holds the RGBA result from the call above. The check reads pixel (4, 4), which is
    // 16 floats into row 4, to see that the non-RGBA call overwrote it with zeros.
    ApplyGaussianBlurAC4R(*rgb, dst, 2.0f);
    const float* p = reinterpret_cast<const float*>(dst.PictureRow(4)) + 16;
    EXPECT_EQ(p[0], 0.0f);
}

TEST(ColourOps, AdjustLevelsWithAlphaRefusesRgb) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    auto rgb = Photo(TIM_RGB_8U, 40, 30);
    TIppiImage copy;
    copy.Assign(*rgb);
    // An RGB image has no alpha to work with, so the call returns -1 and SamePixels confirms that
    // no colour byte changed.
    EXPECT_EQ(rgb->AdjustLevelsWithAlpha(copy), -1);
    EXPECT_TRUE(SamePixels(*rgb, copy));
}

TEST(ColourOps, AdjustLevelsWithAlphaOfItsOwnReference) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    auto target = Photo(TIM_RGBA_8U, 64, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) Pixel(*target, x, y)[3] = x < 32 ? 100 : 40;
    TIppiImage reference, before;
    reference.Assign(*target);
    before.Assign(*target);
    // Target and reference are identical, so the colour bytes must come back unchanged. The alpha
    // is rewritten, and the test pins the results: 100 becomes 255 on the left half and 40 becomes
    // 135 on the right.
    ASSERT_EQ(target->AdjustLevelsWithAlpha(reference), 0);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            ASSERT_EQ(std::memcmp(Pixel(*target, x, y), Pixel(before, x, y), 3), 0) << x << "," << y;
            ASSERT_EQ(Pixel(*target, x, y)[3], x < 32 ? 255 : 135);
        }
}

// A darker copy of a region is brought back to the region's levels.
TEST(ColourOps, AdjustLevelsWithAlphaMatchesLocalLevels) {
    // Every colour sample is halved, and the adjustment against the untouched reference must bring
    // the mean absolute error below 2 per sample.
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    auto reference = Photo(TIM_RGBA_8U, 64, 64);
    TIppiImage target;
    target.Assign(*reference);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) Pixel(target, x, y)[c] = uint8_t(Pixel(target, x, y)[c] / 2);
    ASSERT_EQ(target.AdjustLevelsWithAlpha(*reference), 0);
    double error = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) error += std::abs(Pixel(target, x, y)[c] - Pixel(*reference, x, y)[c]);
    EXPECT_LT(error / (64 * 64 * 3), 2.0);
}

TEST(ColourOps, CentralBlockLevels) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    auto reference = Photo(TIM_RGB_8U, 60, 45);
    TIppiImage target;
    target.Assign(*reference);
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 60; ++x) Pixel(target, x, y)[1] = uint8_t(Pixel(target, x, y)[1] * 3 / 4);
    target.AdjustLevelsWith(*reference);
    double error = 0;
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 60; ++x) error += std::abs(Pixel(target, x, y)[1] - Pixel(*reference, x, y)[1]);
    EXPECT_LT(error / (60 * 45), 1.5);

    // A target of another size is left alone.
    std::unique_ptr<TIppiImage> small(MakePattern(TIM_RGB_8U, 10, 10));
    TIppiImage keep;
    keep.Assign(*small);
    // The reference is 60 x 45 and the target is 10 x 10. Because the sizes differ, channel 0 of
    // the target is left byte for byte as it was.
    TIppiImage::AdjustLevelsSingleChannel(*reference, *small, 0);
    EXPECT_TRUE(SamePixels(*small, keep));
}

TEST(ColourOps, AddAlpha) {
    std::unique_ptr<TIppiImage> grey(MakePattern(TIM_GRAY_8U, 9, 7));
    std::unique_ptr<TIppiImage> rgb(MakePattern(TIM_RGB_8U, 9, 7));
    TIppiImage rgbBefore;
    rgbBefore.Assign(*rgb);
    // An RGB image has no alpha slot, so AddAlpha leaves it unchanged. An RGBA image gets the grey
    // value copied into byte 3 of each pixel.
    rgb->AddAlpha(*grey);
    EXPECT_TRUE(SamePixels(*rgb, rgbBefore));

    std::unique_ptr<TIppiImage> rgba(MakePattern(TIM_RGBA_8U, 9, 7));
    rgba->AddAlpha(*grey);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) EXPECT_EQ(Pixel(*rgba, x, y)[3], Pixel(*grey, x, y)[0]);
}

TEST(ColourOps, PutOverGeometry) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    std::unique_ptr<TIppiImage> overlay(MakePattern(TIM_RGBA_8U, 10, 10));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) Pixel(*overlay, x, y)[3] = 255;
    auto background = Photo(TIM_RGBA_8U, 30, 20);
    TIppiImage dst;
    dst.Assign(*background);

    ASSERT_EQ(overlay->PutOver(*background, dst, -3, -3), 0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) {
            // At offset (-3, -3), the 10 x 10 overlay covers destination pixels 0..6 in each
            // direction and shows its own pixels 3..9 there. Everything else must equal the
            // background.
            const uint8_t* expected = x < 7 && y < 7 ? Pixel(*overlay, x + 3, y + 3) : Pixel(*background, x, y);
            ASSERT_EQ(std::memcmp(Pixel(dst, x, y), expected, 4), 0) << x << "," << y;
        }

    TIppiImage untouched;
    untouched.Assign(*background);
    EXPECT_EQ(overlay->PutOver(*background, untouched, 30, 0), 0);
    EXPECT_EQ(overlay->PutOver(*background, untouched, 0, 20), 0);
    EXPECT_EQ(overlay->PutOver(*background, untouched, -10, 0), 0);
    // Each of these placements lies wholly outside the 30 x 20 background: starting at column 30,
    // starting at row 20, ending at column -1, or at the extreme int values where adding the
    // overlay size would overflow. All of them must succeed and paint nothing.
    EXPECT_EQ(overlay->PutOver(*background, untouched, 2147483647, -2147483647 - 1), 0);
    EXPECT_TRUE(SamePixels(untouched, *background));

    // Bottom-right corner, partly outside.
    ASSERT_EQ(overlay->PutOver(*background, dst, 25, 15), 0);
    // At (25, 15) the overlay covers destination columns 25..29 and rows 15..19, so pixel (29, 19)
    // shows overlay pixel (4, 4).
    EXPECT_EQ(std::memcmp(Pixel(dst, 29, 19), Pixel(*overlay, 4, 4), 4), 0);

    // A destination that is not the background's size is refused.
    TIppiImage wrong(TIM_RGBA_8U);
    wrong.AllocNew(5, 5);
    // The destination must match the background's size; a 5 x 5 destination gets a nonzero return.
    EXPECT_NE(overlay->PutOver(*background, wrong, 0, 0), 0);
}

// ------------------------------------------------------------------ warp and morph

class Warp : public testing::Test {
protected:
    // Each Warp test works on a 160 x 120 RGB block taken from (300, 200) of the photo, and is
    // skipped when the shared data is absent.
    void SetUp() override {
        ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
        image = Photo(TIM_RGB_8U, 160, 120, 300, 200);
    }
    // GetWarpBufSize is in bytes, so dividing by 4 gives the number of floats. For the 160 x 120
    // image that is 16 * 19200 / 4 = 76800 floats, four per pixel.
    std::vector<float> Buffer() { return std::vector<float>(size_t(image->GetWarpBufSize()) / 4); }
    std::unique_ptr<TIppiImage> image;
};

TEST_F(Warp, BufferSizes) {
    // The warp buffer takes 16 bytes per pixel and the morph buffer twice that.
    EXPECT_EQ(image->GetWarpBufSize(), 16 * 160 * 120);
    EXPECT_EQ(image->GetMorphBufSize(), 32 * 160 * 120);
    std::vector<float> buffer = Buffer();
    // A buffer one byte smaller than required is refused with -1 before any point is read.
    EXPECT_EQ(image->InitWarp(nullptr, nullptr, 0, buffer.data(), 16 * 160 * 120 - 1), -1);
    EXPECT_EQ(image->InitMorph(nullptr, nullptr, 0, buffer.data(), 32 * 160 * 120 - 1), -1);
    EXPECT_EQ(image->InitWarp(nullptr, nullptr, 0, nullptr, 16 * 160 * 120), -1);
    // A count of 2 with null point arrays is refused rather than dereferenced.
    EXPECT_EQ(image->InitWarp(nullptr, nullptr, 2, buffer.data(), 16 * 160 * 120), -1);  // points missing
    TIppiImage huge(TIM_RGB_8U);
    // Only the size fields are set; no pixels are allocated. 100000 * 100000 * 16 bytes does not
    // fit an int, so GetWarpBufSize reports -1.
    huge.width = 100000;  // sizes only: the buffer would not fit an int
    huge.height = 100000;
    EXPECT_EQ(huge.GetWarpBufSize(), -1);
}

TEST_F(Warp, StillPointsLeaveTheImageUnchanged) {
    IppiPoint pts[3] = {{20, 30}, {80, 60}, {140, 100}};
    std::vector<float> buffer = Buffer();
    // Passing the same array as source and target gives a zero displacement field.
    ASSERT_EQ(image->InitWarp(pts, pts, 3, buffer.data(), image->GetWarpBufSize()), 0);
    TIppiImage out;
    ASSERT_EQ(image->WarpTo(out, 1.0f, buffer.data()), 0);
    // Inside, nothing moves. The maps keep every target at or right of
    // column 1 and at or above the picture's last row but one: column 0
    // shows column 1 and the bottom row the row above it.
    const int w = image->width, h = image->height;
    // The loops leave out columns 0 and 1 and the last two rows, which the border rule described
    // above governs. Every other pixel must be byte-identical to the source.
    for (int y = 0; y < h - 2; ++y)
        for (int x = 2; x < w; ++x) ASSERT_EQ(std::memcmp(Pixel(out, x, y), Pixel(*image, x, y), 3), 0) << x << " " << y;
    for (int y = 0; y < h - 2; ++y) ASSERT_EQ(std::memcmp(Pixel(out, 0, y), Pixel(*image, 1, y), 3), 0) << y;
    for (int x = 2; x < w; ++x) ASSERT_EQ(std::memcmp(Pixel(out, x, h - 1), Pixel(*image, x, h - 2), 3), 0) << x;
}

TEST_F(Warp, OnePointMovesItsNeighbourhood) {
    IppiPoint from[1] = {{80, 60}}, to[1] = {{86, 56}};
    std::vector<float> buffer = Buffer();
    ASSERT_EQ(image->InitWarp(from, to, 1, buffer.data(), image->GetWarpBufSize()), 0);
    const float* dx = buffer.data();
    // The buffer holds the x displacement plane first, and the y plane starts 160 * 120 floats
    // later.
    const float* dy = buffer.data() + 160 * 120;
    // Buffer rows run from the bottom of the picture, so picture row y is buffer row 119 - y.
    // Picture row 60 is buffer row 59.
    auto at = [&](const float* map, int x, int y) { return map[(119 - y) * 160 + x]; };
    EXPECT_NEAR(at(dx, 80, 60), 6.0f, 0.5f);
    // The target is at y = 56, four picture rows above the control point at y = 60. Since buffer
    // rows count upward, that shows up as +4 in the y map, and the x map shows 86 - 80 = 6.
    EXPECT_NEAR(at(dy, 80, 60), 4.0f, 0.5f);  // 4 up the picture is 4 buffer rows up
    EXPECT_NEAR(at(dx, 82, 61), 6.0f, 1.0f);
    // Both far corners, (5, 5) and (155, 115), must see a displacement under one pixel in x.
    EXPECT_LT(std::fabs(at(dx, 5, 5)), 1.0f);
    EXPECT_LT(std::fabs(at(dx, 155, 115)), 1.0f);

    TIppiImage out;
    // The warped pixel at the control point is compared per channel with a tolerance of 12, which
    // allows for interpolation.
    ASSERT_EQ(image->WarpTo(out, 1.0f, buffer.data()), 0);
    // The pixel at the control point now shows what was at its target.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(Pixel(out, 80, 60)[c], Pixel(*image, 86, 56)[c], 12) << c;
    // Far from the point the field nearly vanishes; column 0 shows column 1.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(Pixel(out, 0, 0)[c], Pixel(*image, 1, 0)[c], 12) << c;
}

TEST_F(Warp, DuplicateAndCornerPointsGiveFiniteMaps) {
    // The same source point appears twice with different targets, and two points sit on the
    // image's corners. The solve must still give finite maps.
    IppiPoint from[4] = {{40, 40}, {40, 40}, {0, 0}, {159, 119}};
    IppiPoint to[4] = {{44, 40}, {36, 44}, {3, 3}, {150, 110}};
    std::vector<float> buffer = Buffer();
    ASSERT_EQ(image->InitWarp(from, to, 4, buffer.data(), image->GetWarpBufSize()), 0);
    // Only the two displacement planes, 2 * 160 * 120 floats, are checked for NaN and infinity.
    for (size_t i = 0; i < 2 * 160 * 120; ++i) ASSERT_TRUE(std::isfinite(buffer[i])) << i;
    TIppiImage out;
    EXPECT_EQ(image->WarpTo(out, 1.0f, buffer.data()), 0);

    // Points at the ends of the integer range: finite maps inside the image.
    IppiPoint far[2] = {{2147483647, -2147483647 - 1}, {-2147483647 - 1, 2147483647}};
    // With a count of 1, far[0] is the source point and far[1] the target. Each displaced position
    // x + u and r + v must still land inside 0..159 and 0..119.
    ASSERT_EQ(image->InitWarp(far, far + 1, 1, buffer.data(), image->GetWarpBufSize()), 0);
    for (int r = 0; r < 120; ++r)
        for (int x = 0; x < 160; ++x) {
            const float u = buffer[r * 160 + x], v = buffer[160 * 120 + r * 160 + x];
            ASSERT_TRUE(x + u >= 0 && x + u <= 159 && r + v >= 0 && r + v <= 119) << x << "," << r;
        }
}

TEST_F(Warp, WarpOntoItselfAndRefusals) {
    IppiPoint from[1] = {{80, 60}}, to[1] = {{84, 60}};
    std::vector<float> buffer = Buffer();
    ASSERT_EQ(image->InitWarp(from, to, 1, buffer.data(), image->GetWarpBufSize()), 0);
    TIppiImage expected;
    ASSERT_EQ(image->WarpTo(expected, 1.0f, buffer.data()), 0);
    // Warping an image into itself must give the same pixels as warping into a separate image, so
    // the result cannot depend on source pixels already overwritten.
    ASSERT_EQ(image->WarpTo(*image, 1.0f, buffer.data()), 0);
    EXPECT_TRUE(SamePixels(*image, expected));

    TIppiImage grey(TIM_GRAY_8U), out;
    grey.AllocNew(160, 120);
    // A grey source is refused with -1, while a grey destination is re-created as RGB.
    EXPECT_EQ(grey.WarpTo(out, 1.0f, buffer.data()), -1);
    // A destination of another mode becomes RGB: it is never overrun.
    TIppiImage greyDst(TIM_GRAY_8U);
    ASSERT_EQ(image->WarpTo(greyDst, 1.0f, buffer.data()), 0);
    EXPECT_EQ(greyDst.mode, TIM_RGB_8U);
}

TEST_F(Warp, MorphEnds) {
    auto other = Photo(TIM_RGB_8U, 160, 120, 500, 300);
    IppiPoint pts[2] = {{50, 50}, {100, 80}};
    std::vector<float> buffer(size_t(image->GetMorphBufSize()) / 4);
    ASSERT_EQ(image->InitMorph(pts, pts, 2, buffer.data(), image->GetMorphBufSize()), 0);
    // With identical point sets, t = 0 must reproduce the first image and t = 1 the second, up to
    // the 255/256 scale of the blend.
    for (float t : {0.0f, 1.0f}) {
        TIppiImage out;
        ASSERT_EQ(image->MorphWith(*other, out, t, buffer.data()), 0);
        TIppiImage& source = t == 0 ? *image : *other;
        for (int y = 0; y < 120; y += 7)
            for (int x = 0; x < 160; x += 5)
                for (int c = 0; c < 3; ++c) {
                    const int v = Pixel(source, x, y)[c];
                    // The expected value is v * 255 / 256, within 0.51. For v = 200 that is
                    // 199.22, so an output of 199 passes and 200 fails.
                    ASSERT_NEAR(Pixel(out, x, y)[c], v * 255 / 256.0, 0.51) << t << " " << x << "," << y;
                }
    }
    TIppiImage out;
    auto small = Photo(TIM_RGB_8U, 50, 50);
    EXPECT_EQ(image->MorphWith(*small, out, 0.5f, buffer.data()), -1);
}

TEST_F(Warp, RemapThroughGivenMaps) {
    std::vector<float> xm(160 * 120), ym(160 * 120);
    for (int r = 0; r < 120; ++r)
        for (int x = 0; x < 160; ++x) {
            // xm gives the source column for each output pixel and ym the source row, so this pair
            // mirrors the image left to right and keeps the rows.
            xm[r * 160 + x] = float(159 - x);  // mirror left to right
            ym[r * 160 + x] = float(r);
        }
    TIppiImage out;
    // The fourth argument is the map row step in bytes, 160 floats * 4 = 640. A step of 100 bytes
    // is shorter than a map row and is refused.
    ASSERT_EQ(WarpImageColor_ippi(*image, xm.data(), ym.data(), 160 * 4, out), 0);
    EXPECT_EQ(std::memcmp(Pixel(out, 0, 10), Pixel(*image, 159, 10), 3), 0);
    EXPECT_NE(WarpImageColor_ippi(*image, xm.data(), ym.data(), 100, out), 0);
}

}  // namespace
