/*
 * Checks the copy and channel-reordering kernels on small byte and float buffers, with steps in
 * bytes throughout. Border copies must refuse a block that does not fit without touching the
 * destination. Mirror and transpose must move pixels while leaving row padding alone. The channel
 * conversions, plane split and merge must place each byte where the worked examples put it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "imaging/imaging.h"

namespace {

using imaging::Size;

TEST(ImagingCopies, BorderCopiesRefuseBlocksThatDoNotFit) {
    uint8_t src[64] = {1}, dst[64];
    // Refused placements: a zero-width or zero-height block, a block running past the 4 x 4
    // destination (left 2 + width 3, top 2 + height 3), negative offsets, and 2 channels.
    struct Case {
        Size block, dstRoi;
        int top, left, channels;
    } cases[] = {
        {{0, 2}, {4, 4}, 0, 0, 1}, {{2, 0}, {4, 4}, 0, 0, 1}, {{3, 2}, {4, 4}, 0, 2, 1}, {{2, 3}, {4, 4}, 2, 0, 1},
        {{2, 2}, {4, 4}, -1, 0, 1}, {{2, 2}, {4, 4}, 0, -1, 1}, {{2, 2}, {4, 4}, 0, 0, 2},
    };
    for (const Case& c : cases) {
        std::fill(std::begin(dst), std::end(dst), 77);
        // A nonzero status is a refusal; both copies must leave every 77 in place.
        EXPECT_NE(imaging::copy_const_border_8u(src, 8, c.block, dst, 16, c.dstRoi, c.top, c.left, c.channels), 0);
        EXPECT_NE(imaging::copy_replicate_border_8u(src, 8, c.block, dst, 16, c.dstRoi, c.top, c.left, c.channels), 0);
        for (uint8_t v : dst) ASSERT_EQ(v, 77);
    }
}

TEST(ImagingCopies, MirrorAndTranspose) {
    // 3x2 RGB, buffer rows: row 0 = A B C, row 1 = D E F (each pixel v, v+1, v+2).
    const int step = 12;
    std::vector<uint8_t> img(step * 2, 0xEE);
    const uint8_t base[2][3] = {{10, 20, 30}, {40, 50, 60}};
    auto fill = [&] {
        for (int r = 0; r < 2; ++r)
            for (int x = 0; x < 3; ++x)
                for (int c = 0; c < 3; ++c) img[r * step + x * 3 + c] = uint8_t(base[r][x] + c);
    };
    auto at = [&](int r, int x) { return img[r * step + x * 3]; };
    fill();
    // Horizontal swaps the rows, so row 0 starts with pixel D (40) and the last pixel of row 1 is
    // C (30).
    imaging::mirror_inplace_8u(img.data(), step, Size{3, 2}, 3, imaging::Axis::Horizontal);
    EXPECT_EQ(at(0, 0), 40);
    EXPECT_EQ(at(1, 2), 30);
    fill();
    // Vertical reverses pixels within a row but keeps channel order: row 0 starts with C, 30 then
    // 31.
    imaging::mirror_inplace_8u(img.data(), step, Size{3, 2}, 3, imaging::Axis::Vertical);
    EXPECT_EQ(at(0, 0), 30);
    EXPECT_EQ(img[1], 31);
    EXPECT_EQ(at(1, 2), 40);
    fill();
    imaging::mirror_inplace_8u(img.data(), step, Size{3, 2}, 3, imaging::Axis::Both);
    EXPECT_EQ(at(0, 0), 60);
    EXPECT_EQ(at(1, 2), 10);
    EXPECT_EQ(img[9], 0xEE);  // padding untouched
    fill();
    std::vector<uint8_t> t(3 * 8, 0);
    // The 2 x 3 transpose uses 6 bytes of each 8-byte destination row; dst row 2, x 1 is src row
    // 1, x 2, which is F (60).
    imaging::transpose_8u(img.data(), step, Size{3, 2}, t.data(), 8, 3);
    EXPECT_EQ(t[0], 10);       // (0,0)
    EXPECT_EQ(t[3], 40);       // dst row 0, x 1 = src row 1, x 0
    EXPECT_EQ(t[2 * 8 + 3], 60);
}

TEST(ImagingCopies, ChannelShuffles) {
    const uint8_t grey[2] = {7, 200};
    uint8_t rgb[6], rgba[8] = {0, 0, 0, 9, 0, 0, 0, 9};
    imaging::grey_to_rgb(grey, 2, rgb, 6, Size{2, 1});
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 6), (std::vector<uint8_t>{7, 7, 7, 200, 200, 200}));
    // grey_to_rgba overwrites the old alpha 9 with 255, while rgb_to_rgba_keep_alpha below keeps 9
    // and 8.
    imaging::grey_to_rgba(grey, 2, rgba, 8, Size{2, 1});
    EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 8), (std::vector<uint8_t>{7, 7, 7, 255, 200, 200, 200, 255}));
    const uint8_t colours[6] = {1, 2, 3, 4, 5, 6};
    uint8_t keep[8] = {0, 0, 0, 9, 0, 0, 0, 8};
    imaging::rgb_to_rgba_keep_alpha(colours, 6, keep, 8, Size{2, 1});
    EXPECT_EQ(std::vector<uint8_t>(keep, keep + 8), (std::vector<uint8_t>{1, 2, 3, 9, 4, 5, 6, 8}));
    // grey_to_alpha writes only the alpha bytes.
    imaging::grey_to_alpha(grey, 2, keep, 8, Size{2, 1});
    EXPECT_EQ(keep[3], 7);
    EXPECT_EQ(keep[7], 200);
    uint8_t back[6];
    imaging::rgba_to_rgb(keep, 8, back, 6, Size{2, 1});
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    imaging::swap_rb_c3_inplace(back, 6, Size{2, 1});
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));

    const float px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    float p0[2], p1[2], p2[2], p3[2];
    float* const planes[4] = {p0, p1, p2, p3};
    // A source step of 32 bytes is two RGBA float pixels; each plane row is 8 bytes.
    imaging::split_c4_32f(px, 32, planes, 8, Size{2, 1});
    EXPECT_EQ(p1[1], 6);
    EXPECT_EQ(p3[0], 4);
    const float* const three[3] = {p0, p1, p2};
    float merged[8];
    // The fourth channel of each merged pixel is set to 0.
    imaging::merge_c3_zero_32f(three, 8, merged, 32, Size{2, 1});
    EXPECT_EQ(std::vector<float>(merged, merged + 8), (std::vector<float>{1, 2, 3, 0, 5, 6, 7, 0}));
}

}  // namespace
