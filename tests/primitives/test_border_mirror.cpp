/*
 * Checks the border-copy and mirror primitives on 8-bit, int and float images. Small hand-worked
 * cases fix the exact layout and return codes, and the sizes from test_sizes are compared element
 * by element with a reference mapping. Destinations are Guarded buffers, so each comparison is
 * followed by a guards check that catches writes into row padding or past either end. Refused
 * calls must return their error code and leave the destination's bytes as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "guarded_image.h"
#include "zeva.hpp"

using primtest::Guarded;

namespace {

// Arguments run source, step, width, height, then destination, step, width, height, then left and
// top offsets, fill value and values per pixel; here a 2x2 source lands at (1,1) of a 4x4
// destination, leaving a one-pixel ring of 7.
TEST(Borders, ConstantRingAndEmptySource) {
    const unsigned char src[4] = {1, 2, 3, 4};
    unsigned char dst[16];
    const unsigned char seven = 7;
    ASSERT_EQ(CopyConstBorder(src, 2, 2, 2, dst, 4, 4, 4, 1, 1, &seven, 1), 0);
    const unsigned char want[16] = {7, 7, 7, 7, 7, 1, 2, 7, 7, 3, 4, 7, 7, 7, 7, 7};
    EXPECT_EQ(std::memcmp(dst, want, 16), 0);
    std::memset(dst, 0, 16);
    // A source height of 0 is accepted and gives a destination made only of the fill value.
    ASSERT_EQ(CopyConstBorder(src, 2, 2, 0, dst, 4, 4, 4, 1, 1, &seven, 1), 0);
    for (unsigned char v : dst) EXPECT_EQ(v, 7);
}

TEST(Borders, ConstantMarginStartsAtPixelBoundary) {
    const unsigned char src[3] = {9, 9, 9}, value[3] = {1, 2, 3};
    unsigned char dst[9 * 2];
    // One 3-value pixel placed at (1,1) of a 3x2 destination: the fill puts value[k] in channel k
    // of each border pixel, so row 0 reads 1,2,3 three times and row 1 puts 9,9,9 between two fill
    // pixels.
    ASSERT_EQ(CopyConstBorder(src, 3, 1, 1, dst, 9, 3, 2, 1, 1, value, 3), 0);
    const unsigned char want[18] = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 9, 9, 9, 1, 2, 3};
    EXPECT_EQ(std::memcmp(dst, want, 18), 0);
}

TEST(Borders, ReplicatedRow) {
    const unsigned char src[3] = {5, 6, 7};
    unsigned char dst[21];
    // A 3x1 source placed at left 2, top 1 in a 7x3 destination: the left margin repeats 5, the
    // right repeats 7, and the rows above and below repeat the single source row.
    ASSERT_EQ(CopyReplicateBorder(src, 3, 3, 1, dst, 7, 7, 3, 2, 1, 1), 0);
    const unsigned char row[7] = {5, 5, 5, 6, 7, 7, 7};
    for (int y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(dst + 7 * y, row, 7), 0);
}

TEST(Borders, BadGeometryIsRefusedWithoutWriting) {
    Guarded<uint8_t> src(3, 3, 1), dst(5, 5, 1);
    std::mt19937 rng(2);
    src.randomize(rng);
    dst.fill(42);
    const Guarded<uint8_t> before = dst;
    const unsigned char v = 0;
    // Each entry is one refused geometry: negative left, left 3 so the 3-wide source overruns
    // width 5, top 3 likewise, a source step of 2 below width 3, a destination step of 4 below
    // width 5, and a negative source width.
    struct Geo {
        int sw, sh, dw, dh, left, top, sstep, dstep;
    } bad[] = {
        {3, 3, 5, 5, -1, 0, 8, 8}, {3, 3, 5, 5, 3, 0, 8, 8}, {3, 3, 5, 5, 0, 3, 8, 8},
        {3, 3, 5, 5, 0, 0, 2, 8},  {3, 3, 5, 5, 0, 0, 8, 4}, {-1, 3, 5, 5, 0, 0, 8, 8},
    };
    for (const Geo& g : bad) {
        EXPECT_EQ(CopyConstBorder(src.data(), g.sstep, g.sw, g.sh, dst.data(), g.dstep, g.dw, g.dh, g.left, g.top, &v, 1),
                  -3);
        if (g.top == 0) {  // the replicated border takes any top
            EXPECT_EQ(CopyReplicateBorder(src.data(), g.sstep, g.sw, g.sh, dst.data(), g.dstep, g.dw, g.dh, g.left, g.top, 1),
                      -3);
        }
    }
    // Unlike CopyConstBorder with zero height, the replicated copy refuses a zero source width or
    // height.
    EXPECT_EQ(CopyReplicateBorder(src.data(), 8, 0, 3, dst.data(), 8, 5, 5, 0, 0, 1), -3);
    EXPECT_EQ(CopyReplicateBorder(src.data(), 8, 3, 0, dst.data(), 8, 5, 5, 0, 0, 1), -3);
    // Comparing the whole buffer, guards included, shows that no refused call wrote anything.
    EXPECT_EQ(dst.mem, before.mem);
}

// Both border copies against a per-pixel reference, 8-bit, int and float.
TEST(Borders, MatchPerPixelReference) {
    std::mt19937 rng(5);
    for (primtest::Dim d : primtest::test_sizes())
        for (int c : {1, 3}) {
            // Margins are drawn per size and channel count and may be zero, so some cases have no
            // border on a side.
            const int left = int(rng() % 4), top = int(rng() % 3), right = int(rng() % 4), bottom = int(rng() % 3);
            const int dw = d.w + left + right, dh = d.h + top + bottom;
            Guarded<uint8_t> src(d.w, d.h, c), dst(dw, dh, c);
            src.randomize(rng);
            const unsigned char value[3] = {11, 22, 33};
            ASSERT_EQ(CopyConstBorder(src.data(), src.step(), d.w, d.h, dst.data(), dst.step(), dw, dh, left, top, value, c), 0);
            ASSERT_TRUE(dst.guards_intact());
            for (int y = 0; y < dh; ++y)
                for (int x = 0; x < dw; ++x)
                    for (int k = 0; k < c; ++k) {
                        const bool in = x >= left && x < left + d.w && y >= top && y < top + d.h;
                        ASSERT_EQ(dst.at(x, y, k), in ? src.at(x - left, y - top, k) : value[k]);
                    }

            // With ytop negative, destination row y reads source row clamp(y - ytop); for ytop -2,
            // row 0 reads source row 2, so the top source rows are cut and the last row repeats
            // further down.
            const int ytop = int(rng() % 5) - 2;  // may be negative
            Guarded<float> fsrc(d.w, d.h, c), fdst(dw, dh, c);
            fsrc.randomize(rng, -5, 5);
            ASSERT_EQ(CopyReplicateBorder(fsrc.data(), fsrc.step(), d.w, d.h, fdst.data(), fdst.step(), dw, dh, left, ytop, c), 0);
            ASSERT_TRUE(fdst.guards_intact());
            for (int y = 0; y < dh; ++y)
                for (int x = 0; x < dw; ++x)
                    for (int k = 0; k < c; ++k) {
                        const int sx = std::clamp(x - left, 0, d.w - 1), sy = std::clamp(y - ytop, 0, d.h - 1);
                        ASSERT_EQ(fdst.at(x, y, k), fsrc.at(sx, sy, k));
                    }

            Guarded<int> isrc(d.w, d.h, c), idst(dw, dh, c);
            isrc.randomize(rng, -1000, 1000);
            const int ivalue[3] = {-1, 2, -3};
            ASSERT_EQ(CopyConstBorder(isrc.data(), isrc.step(), d.w, d.h, idst.data(), idst.step(), dw, dh, left, top, ivalue, c), 0);
            ASSERT_TRUE(idst.guards_intact());
            // For int only the bottom-right value is checked: it is fill when a right or bottom
            // margin exists, otherwise the last source pixel.
            ASSERT_EQ(idst.at(dw - 1, dh - 1, c - 1), (right || bottom) ? ivalue[c - 1] : isrc.at(d.w - 1, d.h - 1, c - 1));
        }
}

TEST(Mirrors, EdgeCases) {
    unsigned char px[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // In place with both flips the 3x3 image turns half a turn.
    EXPECT_EQ(MirrorGray(px, 3, 3, 3, true, true), 0);
    const unsigned char rot[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(px, rot, 9), 0);

    unsigned char two[8] = {1, 2, 3, 10, 4, 5, 6, 20};
    // Two 4-byte pixels mirrored horizontally: the first three values trade pixels and the fourth
    // stays where it was.
    MirrorWithoutAlpha(two, 8, 2, 1, true, false);
    const unsigned char want[8] = {4, 5, 6, 10, 1, 2, 3, 20};
    EXPECT_EQ(std::memcmp(two, want, 8), 0);

    unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dst[8] = {};
    // Two values a pixel is refused with -2 for a horizontal flip, copying or in place, and the
    // destination stays zero.
    EXPECT_EQ(Mirror(src, 4, dst, 4, 2, 2, 2, true, false), -2);
    EXPECT_EQ(Mirror(src, 4, 2, 2, 2, true, true), -2);
    for (unsigned char v : dst) EXPECT_EQ(v, 0);
    // The same two-value pixels are accepted for a vertical-only flip, which swaps the two 4-byte
    // rows whole.
    EXPECT_EQ(Mirror(src, 4, dst, 4, 2, 2, 2, false, true), 0);
    const unsigned char flipped[8] = {5, 6, 7, 8, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(dst, flipped, 8), 0);
    unsigned char none[8] = {};
    // With neither flip the copying calls return 0 yet write nothing, even for 5 values a pixel.
    EXPECT_EQ(Mirror(src, 4, none, 4, 2, 2, 5, false, false), 0);
    EXPECT_EQ(MirrorAlpha(src, 8, none, 8, 2, 1, false, false), 0);
    for (unsigned char v : none) EXPECT_EQ(v, 0);
}

// Copying and in-place forms of every mirror against the pixel mapping.
TEST(Mirrors, MatchPixelMapping) {
    std::mt19937 rng(9);
    for (primtest::Dim d : primtest::test_sizes())
        for (int c : {1, 3, 4})
            for (int flags = 1; flags < 4; ++flags) {
                // flags runs from 1 to 3, so at least one axis is flipped in each case.
                const bool H = flags & 1, V = flags & 2;
                Guarded<uint8_t> src(d.w, d.h, c), copy(d.w, d.h, c), inplace(d.w, d.h, c), generic(d.w, d.h, c);
                src.randomize(rng);
                // Copying mem whole gives the in-place buffers the source pixels with their guards
                // intact.
                inplace.mem = src.mem;
                Guarded<uint8_t> generic_inplace = inplace;
                if (c == 1) {
                    MirrorGray(src.data(), src.step(), copy.data(), copy.step(), d.w, d.h, H, V);
                    MirrorGray(inplace.data(), inplace.step(), d.w, d.h, H, V);
                } else if (c == 3) {
                    MirrorColor(src.data(), src.step(), copy.data(), copy.step(), d.w, d.h, H, V);
                    MirrorColor(inplace.data(), inplace.step(), d.w, d.h, H, V);
                } else {
                    MirrorAlpha(src.data(), src.step(), copy.data(), copy.step(), d.w, d.h, H, V);
                    MirrorAlpha(inplace.data(), inplace.step(), d.w, d.h, H, V);
                }
                Mirror(src.data(), src.step(), generic.data(), generic.step(), d.w, d.h, c, H, V);
                Mirror(generic_inplace.data(), generic_inplace.step(), d.w, d.h, c, H, V);
                for (auto* g : {&copy, &inplace, &generic, &generic_inplace}) ASSERT_TRUE(g->guards_intact());
                for (int y = 0; y < d.h; ++y)
                    for (int x = 0; x < d.w; ++x)
                        for (int k = 0; k < c; ++k) {
                            // Output (x,y) takes source column w-1-x when H is set and row h-1-y
                            // when V is set; for width 3 with H, x 0 reads x 2.
                            const uint8_t want = src.at(H ? d.w - 1 - x : x, V ? d.h - 1 - y : y, k);
                            ASSERT_EQ(copy.at(x, y, k), want);
                            ASSERT_EQ(inplace.at(x, y, k), want);
                            ASSERT_EQ(generic.at(x, y, k), want);
                            ASSERT_EQ(generic_inplace.at(x, y, k), want);
                        }
                if (c == 4) {
                    // MirrorWithoutAlpha on 4 values a pixel moves the first three with the pixel
                    // and leaves the fourth in place.
                    Guarded<uint8_t> na = src;
                    MirrorWithoutAlpha(na.data(), na.step(), d.w, d.h, H, V);
                    ASSERT_TRUE(na.guards_intact());
                    for (int y = 0; y < d.h; ++y)
                        for (int x = 0; x < d.w; ++x) {
                            for (int k = 0; k < 3; ++k)
                                ASSERT_EQ(na.at(x, y, k), src.at(H ? d.w - 1 - x : x, V ? d.h - 1 - y : y, k));
                            ASSERT_EQ(na.at(x, y, 3), src.at(x, y, 3));
                        }
                }
            }
}

}  // namespace
