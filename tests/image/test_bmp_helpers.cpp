#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "image/bmp.h"

namespace {

// Source pixel (i, j) of a 4 x 3 bitmap: blue 10 i + j, green 1, red 2.
RGBApixel SourcePixel(int i, int j) { return RGBApixel{uint8_t(10 * i + j), 1, 2, 0}; }
constexpr RGBApixel kUntouched{255, 255, 255, 0};  // SetSize makes every pixel white

struct Moved {
    int dx, dy, sx, sy;  // destination (dx, dy) receives source (sx, sy)
};

struct RectCase {
    const char* name;
    int left, right, bottom, top, toX, toY;
    std::vector<Moved> moved;  // every other destination pixel stays white
};

// Rectangle copies into a 5 x 4 destination: rows counted from the top, the
// two row arguments in either order, clipped to the source and then to the
// room right of and below (toX, toY); positions left of or above the
// destination land on its first column or row.
TEST(BmpHelpers, RectangleCopyClipping) {
    const std::vector<RectCase> cases = {
        {"inside", 1, 2, 2, 1, 0, 0, {{0, 0, 1, 1}, {1, 0, 2, 1}, {0, 1, 1, 2}, {1, 1, 2, 2}}},
        {"rows swapped", 1, 2, 1, 2, 0, 0, {{0, 0, 1, 1}, {1, 0, 2, 1}, {0, 1, 1, 2}, {1, 1, 2, 2}}},
        {"clipped to the source", -3, 10, 10, -2, 1, 1,
         {{1, 1, 0, 0}, {2, 1, 1, 0}, {3, 1, 2, 0}, {4, 1, 3, 0},
          {1, 2, 0, 1}, {2, 2, 1, 1}, {3, 2, 2, 1}, {4, 2, 3, 1},
          {1, 3, 0, 2}, {2, 3, 1, 2}, {3, 3, 2, 2}, {4, 3, 3, 2}}},
        {"clipped to the destination", 0, 3, 2, 0, 3, 2, {{3, 2, 0, 0}, {4, 2, 1, 0}, {3, 3, 0, 1}, {4, 3, 1, 1}}},
        // Columns -2 and -1 land on column 0, which keeps the last of them.
        {"left of the destination", 0, 3, 0, 0, -2, 0, {{0, 0, 2, 0}, {1, 0, 3, 0}}},
        {"no room right", 0, 3, 2, 0, 5, 0, {}},
        {"no room below", 0, 3, 2, 0, 0, 4, {}},
        {"columns reversed", 3, 1, 0, 0, 0, 0, {}},
        {"far beyond the ends of int", 0, 3, 2, 0, INT_MAX, INT_MAX, {}},
        // Everything lands on pixel (0, 0); the last source pixel stays.
        {"far before the ends of int", 0, 3, 2, 0, INT_MIN, INT_MIN, {{0, 0, 3, 2}}},
    };
    for (const RectCase& c : cases) {
        BMP from, to;
        ASSERT_TRUE(from.SetSize(4, 3));
        ASSERT_TRUE(to.SetSize(5, 4));
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i) from.SetPixel(i, j, SourcePixel(i, j));
        RangedPixelToPixelCopy(from, c.left, c.right, c.bottom, c.top, to, c.toX, c.toY);
        std::vector<RGBApixel> expected(20, kUntouched);
        for (const Moved& m : c.moved) expected[size_t(m.dy * 5 + m.dx)] = SourcePixel(m.sx, m.sy);
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 5; ++i) {
                const RGBApixel got = to.GetPixel(i, j), want = expected[size_t(j * 5 + i)];
                EXPECT_TRUE(got.Blue == want.Blue && got.Green == want.Green && got.Red == want.Red)
                    << c.name << ": pixel (" << i << ", " << j << ") blue " << int(got.Blue) << ", expected "
                    << int(want.Blue);
            }
    }
}

// The transparent forms skip pixels equal in red, green and blue (alpha not
// compared); the single-pixel forms clamp both positions.
TEST(BmpHelpers, TransparentAndSingleCopies) {
    BMP from, to;
    ASSERT_TRUE(from.SetSize(2, 1));
    ASSERT_TRUE(to.SetSize(2, 1));
    from.SetPixel(0, 0, RGBApixel{5, 6, 7, 99});
    from.SetPixel(1, 0, RGBApixel{1, 2, 3, 0});
    RGBApixel key{5, 6, 7, 0};
    RangedPixelToPixelCopyTransparent(from, 0, 1, 0, 0, to, 0, 0, key);
    EXPECT_EQ(to.GetPixel(0, 0).Blue, 255);  // skipped
    EXPECT_EQ(to.GetPixel(1, 0).Blue, 1);

    PixelToPixelCopyTransparent(from, 0, 0, to, 1, 0, key);
    EXPECT_EQ(to.GetPixel(1, 0).Blue, 1);
    PixelToPixelCopy(from, -4, 9, to, 7, -1);  // source (0, 0) to destination (1, 0)
    EXPECT_EQ(to.GetPixel(1, 0).Blue, 5);
    EXPECT_EQ(to.GetPixel(1, 0).Alpha, 99);
}

}  // namespace
