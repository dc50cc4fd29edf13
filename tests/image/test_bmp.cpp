/*
 * Checks the BMP class and the image class's file bridge against BMP files assembled byte by byte
 * in memory. BuildBmp lays out the two headers, an optional colour table or mask block and the
 * padded rows, asking a callback for each row's bytes; DepthFixture uses it to make one file per
 * bit depth along with the colour each pixel must decode to. The parameterised test reads every
 * fixture both through BMP::GetPixel and through an RGB TIppiImage. The plain tests cover writing
 * and reading back, files that must be refused, the grey and RGBA bridge modes, and small class
 * helpers, each in its own TempDir.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/bmp.h"
#include "image/ippi_image.h"
#include "image_fixtures.h"

namespace {

using fixtures::TempDir;

struct Rgb {
    int r, g, b;
};

// Writes the low 16 bits low byte first, the little-endian order of every BMP header field.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
// Four bytes, low byte first, for the 32-bit header fields.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// A BMP file built by hand: headers, optional colour table or masks, then
// rows bottom-first produced by encodeRow(y_from_top, rowBuffer).
std::vector<uint8_t> BuildBmp(int depth, int width, int height, uint32_t compression,
                              const std::vector<uint8_t>& tableOrMasks,
                              const std::function<void(int, std::vector<uint8_t>&)>& encodeRow,
                              int64_t dataOffset = -1) {
    // Rows are padded to whole 32-bit words: width 13 at depth 4 is 52 bits, so (52 + 31) / 32 = 2
    // words, or 8 bytes; width 1 at depth 1 still takes 4 bytes.
    const int rowSize = ((width * depth + 31) / 32) * 4;
    // The default offset is the 14-byte file header plus the 40-byte info header, followed
    // directly by the table: 54 + 256 x 4 = 1078 for a full 8-bit table.
    if (dataOffset < 0) dataOffset = 54 + int64_t(tableOrMasks.size());
    std::vector<uint8_t> f = {'B', 'M'};
    Put32(f, uint32_t(dataOffset + int64_t(rowSize) * height));
    // Two reserved 16-bit fields, written as one zero word.
    Put32(f, 0);
    Put32(f, uint32_t(dataOffset));
    Put32(f, 40);
    Put32(f, uint32_t(width));
    // A positive height means rows are stored bottom-up, as the loop below writes them; one
    // refusal case makes it negative.
    Put32(f, uint32_t(height));
    Put16(f, 1);
    Put16(f, uint32_t(depth));
    // Compression as given: 0 for plain rows, 1 for RLE8 and 3 for bit-field masks in the cases of
    // this file.
    Put32(f, compression);
    Put32(f, uint32_t(rowSize * height));
    // 2835 pixels per metre, about 72 dpi, in both directions.
    Put32(f, 2835);
    Put32(f, 2835);
    // Colours used and colours important are both 0, so no header field says how many table
    // entries follow.
    Put32(f, 0);
    Put32(f, 0);
    f.insert(f.end(), tableOrMasks.begin(), tableOrMasks.end());
    // File rows run from the bottom picture row up, so the callback receives y counted from the
    // top; each row starts zeroed, so padding bytes are 0 and packed pixels can be ORed in.
    for (int y = height - 1; y >= 0; --y) {
        std::vector<uint8_t> row(size_t(rowSize), 0);
        encodeRow(y, row);
        f.insert(f.end(), row.begin(), row.end());
    }
    return f;
}

// A fixed colour for each table index, used both to write the table and to predict what each pixel
// decodes to.
Rgb PaletteColour(int i) { return {(i * 37 + 11) % 256, (i * 91 + 3) % 256, (i * 53 + 7) % 256}; }

// One bit depth with the compression value for its header; the name becomes the suffix of the test
// name.
struct DepthCase {
    const char* name;
    int depth;
    uint32_t compression;
};

class BmpDepths : public ::testing::TestWithParam<DepthCase> {};

// Builds a 13 x 5 file of the case's depth and the colours every pixel must
// decode to.
std::vector<uint8_t> DepthFixture(const DepthCase& c, std::vector<Rgb>& expected, int W, int H) {
    // Expected colours are row-major with row 0 at the top, the order in which GetPixel and
    // PictureRow are read below.
    expected.assign(size_t(W) * H, Rgb{0, 0, 0});
    std::vector<uint8_t> table;
    std::function<void(int, std::vector<uint8_t>&)> encode;
    // Palette depths: a full table of 2^depth entries, each stored blue, green, red, then a zero
    // byte.
    if (c.depth <= 8) {
        const int entries = 1 << c.depth;
        for (int i = 0; i < entries; ++i) {
            const Rgb col = PaletteColour(i);
            table.insert(table.end(), {uint8_t(col.b), uint8_t(col.g), uint8_t(col.r), 0});
        }
        // The index steps through the table along a row and shifts by two per row; at depth 1 it
        // is just x mod 2.
        auto index = [entries](int x, int y) { return (x + 2 * y) % entries; };
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) expected[size_t(y) * W + x] = PaletteColour(index(x, y));
        const int depth = c.depth;
        // Pixels are packed from the most significant bit: pixel x starts at bit x * depth, so at
        // depth 4 pixel 3 starts at bit 12 and lands in the low nibble of byte 1 (shift 8 - 4 - 4
        // = 0).
        encode = [=](int y, std::vector<uint8_t>& row) {
            for (int x = 0; x < W; ++x) {
                const int bit = x * depth;
                row[size_t(bit / 8)] |= uint8_t(index(x, y) << (8 - depth - bit % 8));
            }
        };
    } else if (c.depth == 16) {
        // Compression 3 adds three masks for a 5-6-5 layout; compression 0 gives the 5-5-5 layout
        // with the top bit clear.
        const bool masks = c.compression == 3;
        if (masks) {
            // The red, green and blue masks follow the info header, moving the default data offset
            // to 66.
            Put32(table, 0xF800);
            Put32(table, 0x07E0);
            Put32(table, 0x001F);
        }
        auto word = [masks](int x, int y) {
            const int r = (x * 3 + y) % 32, g = (x + 5 * y) % (masks ? 64 : 32), b = (7 * x + 2 * y) % 32;
            return masks ? uint16_t((r << 11) | (g << 5) | b) : uint16_t((r << 10) | (g << 5) | b);
        };
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const uint16_t w = word(x, y);
                // The 5-5-5 fields are expected scaled by 8, so 31 gives 248. In 5-6-5, red and
                // blue scale the same way but green drops its lowest bit first: g = 37 gives (37
                // >> 1) x 8 = 144.
                expected[size_t(y) * W + x] =
                    masks ? Rgb{((w & 0xF800) >> 11) * 8, (((w & 0x07E0) >> 6) * 8) & 0xFF, (w & 0x1F) * 8}
                          : Rgb{((w >> 10) & 31) * 8, ((w >> 5) & 31) * 8, (w & 31) * 8};
            }
        encode = [=](int y, std::vector<uint8_t>& row) {
            for (int x = 0; x < W; ++x) {
                // Each 16-bit word is stored low byte first.
                row[2 * size_t(x)] = uint8_t(word(x, y));
                row[2 * size_t(x) + 1] = uint8_t(word(x, y) >> 8);
            }
        };
    } else {
        // 24- and 32-bit files take their colours from the shared pattern, 3 or 4 bytes per pixel
        // stored blue, green, red.
        const int bpp = c.depth / 8;
        const std::vector<uint8_t> pattern = fixtures::Pattern(W, H, 3);
        for (int i = 0; i < W * H; ++i) expected[size_t(i)] = Rgb{pattern[3 * i], pattern[3 * i + 1], pattern[3 * i + 2]};
        encode = [=](int y, std::vector<uint8_t>& row) {
            for (int x = 0; x < W; ++x) {
                const uint8_t* p = &pattern[(size_t(y) * W + x) * 3];
                row[size_t(x) * bpp] = p[2];
                row[size_t(x) * bpp + 1] = p[1];
                row[size_t(x) * bpp + 2] = p[0];
                // The fourth byte of a 32-bit pixel is 77, and no expected colour depends on it.
                if (bpp == 4) row[size_t(x) * bpp + 3] = 77;
            }
        };
    }
    return BuildBmp(c.depth, W, H, c.compression, table, encode);
}

TEST_P(BmpDepths, ReadsEveryPixel) {
    const DepthCase c = GetParam();
    // Width 13 leaves padding at the end of each row at every depth but 32: at 24 bits, 39 bytes
    // are padded to 40.
    const int W = 13, H = 5;
    std::vector<Rgb> expected;
    TempDir dir;
    const std::string path = dir.path("depth.bmp");
    fixtures::WriteFile(path, DepthFixture(c, expected, W, H));

    BMP bmp;
    ASSERT_TRUE(bmp.ReadFromFile(path.c_str(), 0));
    ASSERT_EQ(bmp.TellWidth(), W);
    ASSERT_EQ(bmp.TellHeight(), H);
    EXPECT_EQ(bmp.TellBitDepth(), c.depth);
    // Through the bridge into an RGB image as well.
    TIppiImage image(TIM_RGB_8U);
    ASSERT_EQ(image.LoadFromFile(const_cast<char*>(path.c_str()), 0), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const Rgb e = expected[size_t(y) * W + x];
            // Both readers must agree: GetPixel counts y from the top, and the image row holds
            // red, green, blue in that order.
            const RGBApixel p = bmp.GetPixel(x, y);
            ASSERT_EQ(int(p.Red), e.r) << x << "," << y;
            ASSERT_EQ(int(p.Green), e.g) << x << "," << y;
            ASSERT_EQ(int(p.Blue), e.b) << x << "," << y;
            const uint8_t* q = image.PictureRow(y) + 3 * x;
            ASSERT_EQ(int(q[0]), e.r);
            ASSERT_EQ(int(q[1]), e.g);
            ASSERT_EQ(int(q[2]), e.b);
        }
}

// Seven cases: each palette depth, both 16-bit layouts, 24 and 32 bits; the lambda names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(AllDepths, BmpDepths,
                         ::testing::Values(DepthCase{"d1", 1, 0}, DepthCase{"d4", 4, 0}, DepthCase{"d8", 8, 0},
                                           DepthCase{"d16_555", 16, 0}, DepthCase{"d16_565", 16, 3},
                                           DepthCase{"d24", 24, 0}, DepthCase{"d32", 32, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bmp, WriteAndReadBackEveryDepth) {
    TempDir dir;
    for (int depth : {1, 4, 8, 16, 24, 32}) {
        BMP out;
        ASSERT_TRUE(out.SetBitDepth(depth));
        ASSERT_TRUE(out.SetSize(9, 4));
        // Colours every depth can hold exactly: entries of the standard table.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 9; ++x) {
                const bool white = (x + y) % 2 == 0;
                out.SetPixel(x, y, white ? RGBApixel{255, 255, 255, 0} : RGBApixel{0, 0, 0, 0});
            }
        const std::string path = dir.path("d" + std::to_string(depth) + ".bmp");
        ASSERT_TRUE(out.WriteToFile(path.c_str(), 0));
        BMP in;
        ASSERT_TRUE(in.ReadFromFile(path.c_str(), 0));
        ASSERT_EQ(in.TellBitDepth(), depth);
        // At depth 16 the writer keeps five bits per channel, so 255 comes back as 31 x 8 = 248,
        // the same scaling DepthFixture expects.
        const int whiteLevel = depth == 16 ? 248 : 255;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 9; ++x) {
                const int v = (x + y) % 2 == 0 ? whiteLevel : 0;
                ASSERT_EQ(int(in.GetPixel(x, y).Red), v) << depth;
                ASSERT_EQ(int(in.GetPixel(x, y).Blue), v) << depth;
            }
    }
    // A 1-bit bitmap of width 1: data offset 62, rows of 4 bytes.
    BMP one;
    one.SetBitDepth(1);
    one.SetSize(1, 3);
    const std::string path = dir.path("one.bmp");
    ASSERT_TRUE(one.WriteToFile(path.c_str(), 0));
    const std::vector<uint8_t> bytes = fixtures::ReadFile(path);
    // No pixels were set; the file is 54 header bytes, 2 table entries of 4 bytes and three 4-byte
    // rows, 74 in all, and byte 10 is the low byte of the data-offset field.
    EXPECT_EQ(bytes.size(), 62u + 4 * 3);
    EXPECT_EQ(bytes[10], 62);
}

TEST(Bmp, RefusalsAndPartialFiles) {
    TempDir dir;
    const std::string path = dir.path("f.bmp");
    auto rgbRows = [](int, std::vector<uint8_t>& row) { std::fill(row.begin(), row.end(), 10); };

    // "BA": refused, bitmap unchanged.
    std::vector<uint8_t> ba = BuildBmp(24, 4, 4, 0, {}, rgbRows);
    // Only the second signature byte changes; the rest of the file stays valid.
    ba[1] = 'A';
    fixtures::WriteFile(path, ba);
    BMP bmp;
    // The bitmap is sized first so the refusal can be seen to keep its state: width 3 and depth 24
    // remain, unlike the later cases that end at 1 x 1 and depth 1.
    bmp.SetSize(3, 2);
    EXPECT_FALSE(bmp.ReadFromFile(path.c_str(), 0));
    EXPECT_EQ(bmp.TellWidth(), 3);
    EXPECT_EQ(bmp.TellBitDepth(), 24);

    // Negative height (top-down), RLE, bad depth, huge size, short header:
    // refused with the reset bitmap.
    std::vector<std::vector<uint8_t>> refused;
    std::vector<uint8_t> f = BuildBmp(24, 4, 4, 0, {}, rgbRows);
    // Bytes 22 to 25 are the height field; FC FF FF FF read little-endian is -4.
    f[22] = 0xFC, f[23] = f[24] = f[25] = 0xFF;  // height -4
    refused.push_back(f);
    // An 8-bit file with a full 256-entry table but compression 1, so only the compression is at
    // fault.
    f = BuildBmp(8, 4, 4, 1, std::vector<uint8_t>(1024), rgbRows);
    refused.push_back(f);
    f = BuildBmp(24, 4, 4, 0, {}, rgbRows);
    // Byte 28 is the low byte of the bit depth; 7 is not a BMP depth.
    f[28] = 7;
    refused.push_back(f);
    f = BuildBmp(24, 1, 1, 0, {}, rgbRows);
    // Width (bytes 18 to 21) and height (22 to 25) both become 0x7FFFFFFF on a file that holds one
    // pixel.
    f[18] = f[19] = f[20] = 0xFF, f[21] = 0x7F;  // width 2^31 - 1
    f[22] = f[23] = f[24] = 0xFF, f[25] = 0x7F;
    refused.push_back(f);
    f = BuildBmp(24, 4, 4, 0, {}, rgbRows);
    // Thirty bytes stop inside the info header, which ends at byte 54.
    f.resize(30);
    refused.push_back(f);
    // Cut inside the pixel data (two rows of 12 bytes and a piece): the
    // declared rows are not in the file.
    f = BuildBmp(24, 4, 4, 0, {}, rgbRows);
    // A 4-pixel row at 24 bits is exactly 12 bytes, so this keeps the first two stored rows and 5
    // bytes of the third.
    f.resize(54 + 12 * 2 + 5);
    refused.push_back(f);
    // A header alone declaring 23170 x 23170 pixels (2 GB).
    f = BuildBmp(24, 1, 1, 0, {}, rgbRows);
    f.resize(54);
    // 82 5A read little-endian is 23170; 23170 squared is 536,848,900 pixels, and at four bytes
    // each that is just under 2^31 bytes, with no pixel data behind the header.
    f[18] = 0x82, f[19] = 0x5A, f[20] = f[21] = 0;  // width 23170
    f[22] = 0x82, f[23] = 0x5A, f[24] = f[25] = 0;  // height 23170
    refused.push_back(f);
    // Every refused file must leave a fresh BMP in its reset state of 1 x 1 at depth 1, and the
    // bridge must return -1 without allocating a buffer.
    for (size_t i = 0; i < refused.size(); ++i) {
        fixtures::WriteFile(path, refused[i]);
        BMP r;
        EXPECT_FALSE(r.ReadFromFile(path.c_str(), 0)) << i;
        EXPECT_EQ(r.TellWidth(), 1) << i;
        EXPECT_EQ(r.TellHeight(), 1) << i;
        EXPECT_EQ(r.TellBitDepth(), 1) << i;
        TIppiImage image(TIM_RGB_8U);
        EXPECT_EQ(image.LoadFromFile(const_cast<char*>(path.c_str()), 0), -1) << i;
        EXPECT_EQ(image.data, nullptr);
    }

    // An 8-bit file whose offset leaves room for 16 colours: entries from
    // 16 on are white, and the pixels follow those 64 bytes.
    std::vector<uint8_t> table(64, 0);
    // Entries are blue, green, red, reserved, so byte 4 x 3 + 2 is the red of entry 3.
    table[4 * 3 + 2] = 200;  // entry 3: red 200
    f = BuildBmp(8, 4, 1, 0, table, [](int, std::vector<uint8_t>& row) {
        // Pixel 0 uses entry 3 and pixel 1 uses entry 20, past the 16 entries present.
        row[0] = 3;
        row[1] = 20;
    });
    fixtures::WriteFile(path, f);
    BMP partial;
    ASSERT_TRUE(partial.ReadFromFile(path.c_str(), 0));
    EXPECT_EQ(int(partial.GetPixel(0, 0).Red), 200);
    EXPECT_EQ(int(partial.GetPixel(1, 0).Green), 255);
}

TEST(Bmp, BridgeModesAndEmptySave) {
    TempDir dir;
    const std::string path = dir.path("px.bmp");
    // Two equal pixels: red 10, green 20, blue 30 and a zero fourth byte.
    fixtures::WriteFile(path, BuildBmp(32, 2, 1, 0, {}, [](int, std::vector<uint8_t>& row) {
                            const uint8_t px[8] = {30, 20, 10, 0, 30, 20, 10, 0};  // B G R A
                            std::memcpy(row.data(), px, 8);
                        }));
    TIppiImage grey(TIM_GRAY_8U), rgba(TIM_RGBA_8U);
    ASSERT_EQ(grey.LoadFromFile(const_cast<char*>(path.c_str()), 0), 0);
    // Grey uses the weights 1225, 2404 and 467 over 4096: (1225 x 10 + 2404 x 20 + 467 x 30) >> 12
    // = 74340 >> 12 = 18.
    EXPECT_EQ(int(grey.PictureRow(0)[0]), 18);
    ASSERT_EQ(rgba.LoadFromFile(const_cast<char*>(path.c_str()), 0), 0);
    // RGBA puts red first and sets alpha to 255, although the file's fourth byte is 0.
    EXPECT_EQ(int(rgba.PictureRow(0)[0]), 10);
    EXPECT_EQ(int(rgba.PictureRow(0)[3]), 255);

    // Grey saves as three equal channels; an empty image is refused.
    const std::string out = dir.path("grey.bmp");
    // The grey image is written as a 24-bit file whose channels all carry the grey value 18.
    ASSERT_EQ(grey.SaveToFile(const_cast<char*>(out.c_str()), 0), 0);
    BMP back;
    ASSERT_TRUE(back.ReadFromFile(out.c_str(), 0));
    EXPECT_EQ(back.TellBitDepth(), 24);
    EXPECT_EQ(int(back.GetPixel(1, 0).Red), 18);
    EXPECT_EQ(int(back.GetPixel(1, 0).Blue), 18);
    TIppiImage empty(TIM_RGB_8U);
    const std::string none = dir.path("none.bmp");
    EXPECT_EQ(empty.SaveToFile(const_cast<char*>(none.c_str()), 0), -1);
    // ReadFile yields no bytes, so nothing was written under that name.
    EXPECT_TRUE(fixtures::ReadFile(none).empty());
}

TEST(Bmp, HelpersOfTheClass) {
    BMP bmp;
    bmp.SetSize(10, 10);
    // RGBApixel lists blue, green, red, alpha, so this pixel's red is 3.
    bmp.SetPixel(0, 9, RGBApixel{1, 2, 3, 4});
    // Coordinates out of range are clamped: (-5, 100) reads pixel (0, 9).
    EXPECT_EQ(bmp.GetPixel(-5, 100).Red, 3);
    EXPECT_EQ(bmp.TellHorizontalDPI(), 96);
    BMP copy(bmp);
    EXPECT_EQ(copy.TellVerticalDPI(), 95);  // 3780 -> 96 dpi -> 3779 per metre
    bmp.SetBitDepth(4);
    // The 4-bit grey table has 16 steps of 17, so entry 1 is 17 and entry 15 is 255.
    ASSERT_TRUE(CreateGrayscaleColorTable(bmp));
    EXPECT_EQ(bmp.GetColor(1).Red, 17);
    EXPECT_EQ(bmp.GetColor(15).Red, 255);
    RGBApixel nearly{30, 30, 30, 0};
    // Grey 30 lies 4 from entry 2 (34) and 13 from entry 1 (17).
    EXPECT_EQ(bmp.FindClosestColor(nearly), 2);  // grey 34 is nearest

    BMP small;
    small.SetSize(3, 3);
    small.SetPixel(2, 2, RGBApixel{9, 8, 7, 6});
    // The mode letter 'x' is refused and the bitmap keeps its size.
    EXPECT_FALSE(Rescale(small, 'x', 50));
    EXPECT_EQ(small.TellWidth(), 3);
    // Fifty percent of 3 pixels gives a width of 1.
    ASSERT_TRUE(Rescale(small, 'p', 50));
    EXPECT_EQ(small.TellWidth(), 1);
    // Blue 9 is the value of the one coloured pixel, so the result is not a mix with the eight
    // white ones.
    EXPECT_EQ(small.GetPixel(0, 0).Blue, 9);
}

}  // namespace
