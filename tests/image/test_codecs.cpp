// JPEG and PNG codecs of the image class, on fixtures made in memory.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image/ippi_image.h"
#include "image_fixtures.h"

namespace {

using fixtures::MaxDifference;
using fixtures::TempDir;

// Every save here uses this value, and the round-trip error bound below is stated for it.
constexpr int kQuality = 90;  // the library's default

// The picture of an image as top-down packed pixels.
std::vector<uint8_t> TopDown(const TIppiImage& img) {
    // Copies only width x bytes-per-pixel bytes of each row, so any padding after a picture row is
    // dropped and the result compares directly with packed fixtures.
    const int bpp = BytesPerPixel(img.mode);
    std::vector<uint8_t> out;
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* row = img.PictureRow(y);
        out.insert(out.end(), row, row + size_t(img.width) * bpp);
    }
    return out;
}

// Allocates, then copies each top-down row into the picture row of the same number. A failed
// ASSERT here ends only this helper; the calling test goes on.
void FillFrom(TIppiImage& img, int w, int h, const std::vector<uint8_t>& topDown) {
    ASSERT_TRUE(img.AllocNew(w, h));
    const int bpp = BytesPerPixel(img.mode);
    for (int y = 0; y < h; ++y) std::copy_n(topDown.data() + size_t(y) * w * bpp, size_t(w) * bpp, img.PictureRow(y));
}

// A smooth picture, which JPEG keeps closely.
std::vector<uint8_t> Smooth(int w, int h) {
    // Red ramps 0 to 255 across, green 0 to 255 down, blue stays near 128; w and h must be at
    // least 2, as both are divided by one less.
    std::vector<uint8_t> p(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* q = &p[(size_t(y) * w + x) * 3];
            q[0] = uint8_t(x * 255 / (w - 1));
            q[1] = uint8_t(y * 255 / (h - 1));
            // Integer division truncates toward zero, so on a 96 x 64 picture blue ranges from 97
            // to 175.
            q[2] = uint8_t(128 + (x - y) / 2);
        }
    return p;
}

// ------------------------------------------------------------------ JPEG

TEST(JpegCodec, GreyAndColourIntoEachMode) {
    const int w = 40, h = 24;
    std::vector<uint8_t> grey(size_t(w) * h);
    // Values i x 3 wrap past 255, giving a sawtooth with sharp steps.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 3);
    // The fixture encoder's default quality 95 applies to every JPEG made in memory here.
    std::vector<uint8_t> greyJpeg = fixtures::EncodeJpeg(w, h, 1, grey);

    TIppiImage rgb(TIM_RGB_8U), rgba(TIM_RGBA_8U), g(TIM_GRAY_8U);
    ASSERT_EQ(rgb.LoadFromJpegBuffer(greyJpeg.data(), unsigned(greyJpeg.size())), 0);
    ASSERT_EQ(rgba.LoadFromJpegBuffer(greyJpeg.data(), unsigned(greyJpeg.size())), 0);
    ASSERT_EQ(g.LoadFromJpegBuffer(greyJpeg.data(), unsigned(greyJpeg.size())), 0);
    ASSERT_EQ(rgb.width, w);
    ASSERT_EQ(rgb.height, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t v = g.PictureRow(y)[x];
            const uint8_t* p = rgb.PictureRow(y) + 3 * x;
            const uint8_t* q = rgba.PictureRow(y) + 4 * x;
            // A grey JPEG gives three channels equal to the grey decode in RGB, and the same with
            // alpha 255 in RGBA.
            ASSERT_TRUE(p[0] == v && p[1] == v && p[2] == v);
            ASSERT_TRUE(q[0] == v && q[1] == v && q[2] == v && q[3] == 255);
        }

    // A colour JPEG into a grey image gives the luma of the decoded RGB.
    std::vector<uint8_t> colourJpeg = fixtures::EncodeJpeg(w, h, 3, Smooth(w, h));
    ASSERT_EQ(rgb.LoadFromJpegBuffer(colourJpeg.data(), unsigned(colourJpeg.size())), 0);
    ASSERT_EQ(rgba.LoadFromJpegBuffer(colourJpeg.data(), unsigned(colourJpeg.size())), 0);
    ASSERT_EQ(g.LoadFromJpegBuffer(colourJpeg.data(), unsigned(colourJpeg.size())), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = rgb.PictureRow(y) + 3 * x;
            const uint8_t* q = rgba.PictureRow(y) + 4 * x;
            // The weights sum to 4096, so this is about 0.299, 0.587 and 0.114 in 12-bit fixed
            // point, truncated: white gives 255 x 4096 >> 12 = 255.
            ASSERT_EQ(int(g.PictureRow(y)[x]), (1225 * p[0] + 2404 * p[1] + 467 * p[2]) >> 12);
            ASSERT_TRUE(q[0] == p[0] && q[1] == p[1] && q[2] == p[2] && q[3] == 255);
        }
}

TEST(JpegCodec, DamagedData) {
    const int w = 64, h = 48;
    std::vector<uint8_t> jpeg = fixtures::EncodeJpeg(w, h, 3, Smooth(w, h));
    TIppiImage img(TIM_RGB_8U);
    // Cut inside the scan data: decodes, full size.
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + long(jpeg.size() * 2 / 3));
    EXPECT_EQ(img.LoadFromJpegBuffer(cut.data(), unsigned(cut.size())), 0);
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    // Nothing, not JPEG, header only.
    unsigned char none = 0;
    // A length of zero.
    EXPECT_EQ(img.LoadFromJpegBuffer(&none, 0), -1);
    std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    EXPECT_EQ(img.LoadFromJpegBuffer(text.data(), unsigned(text.size())), -1);
    // Twenty bytes hold the start marker and only part of the first segment.
    std::vector<uint8_t> header(jpeg.begin(), jpeg.begin() + 20);
    EXPECT_EQ(img.LoadFromJpegBuffer(header.data(), unsigned(header.size())), -1);
    // A frame header claiming 65000 x 65000 is refused before allocation.
    std::vector<uint8_t> huge = jpeg;
    // Finds the SOF0 marker FF C0; after it come a 2-byte length and a 1-byte precision, then
    // height at i + 5 and width at i + 7, both big-endian, so FD E8 writes 65000 into each.
    for (size_t i = 2; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 0xFD, huge[i + 6] = 0xE8, huge[i + 7] = 0xFD, huge[i + 8] = 0xE8;
            break;
        }
    EXPECT_EQ(img.LoadFromJpegBuffer(huge.data(), unsigned(huge.size())), -1);
    // Two components: -2, and the image is left without a buffer.
    std::vector<uint8_t> two = fixtures::EncodeJpeg(8, 8, 2, std::vector<uint8_t>(128, 90));
    // A good load first gives the image a buffer, so the next check shows the -2 result leaves
    // data null afterwards.
    ASSERT_EQ(img.LoadFromJpegBuffer(jpeg.data(), unsigned(jpeg.size())), 0);
    EXPECT_EQ(img.LoadFromJpegBuffer(two.data(), unsigned(two.size())), -2);
    EXPECT_EQ(img.data, nullptr);
}

TEST(JpegCodec, SaveRoundTripsWithinStatedError) {
    TempDir dir;
    const int w = 96, h = 64;
    const std::vector<uint8_t> picture = Smooth(w, h);
    TIppiImage rgb(TIM_RGB_8U);
    FillFrom(rgb, w, h, picture);
    const std::string path = dir.path("smooth.jpg");
    ASSERT_EQ(rgb.SaveToJpegFile(const_cast<char*>(path.c_str()), 0, kQuality), 0);
    TIppiImage back(TIM_RGB_8U);
    ASSERT_EQ(back.LoadFromJpegFile(const_cast<char*>(path.c_str()), 0), 0);
    // Quality 90 with 4:2:0 chroma on a smooth picture: every sample within 12.
    EXPECT_LE(MaxDifference(TopDown(back), picture), 12);

    // A grey image is written as three equal components.
    TIppiImage grey(TIM_GRAY_8U);
    std::vector<uint8_t> g(size_t(w) * h);
    // A horizontal ramp 0, 2, ..., 190 repeated on every row.
    for (int i = 0; i < w * h; ++i) g[size_t(i)] = uint8_t((i % w) * 2);
    FillFrom(grey, w, h, g);
    ASSERT_EQ(grey.SaveToJpegFile(const_cast<char*>(path.c_str()), 0, kQuality), 0);
    ASSERT_EQ(back.LoadFromJpegFile(const_cast<char*>(path.c_str()), 0), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = back.PictureRow(y) + 3 * x;
            // The three decoded channels may differ by rounding in colour conversion; together
            // they stay within 2.
            ASSERT_LE(std::abs(p[0] - p[1]) + std::abs(p[1] - p[2]), 2);
        }
    // Nothing to save: refused without creating the file.
    TIppiImage empty(TIM_RGB_8U);
    const std::string none = dir.path("none.jpg");
    EXPECT_EQ(empty.SaveToJpegFile(const_cast<char*>(none.c_str()), 0, kQuality), -1);
    EXPECT_TRUE(fixtures::ReadFile(none).empty());
}

// ------------------------------------------------------------------ PNG

struct PngCase {
    const char* name;
    // PNG colour type number: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA.
    int colorType;
    int bitDepth;
    bool interlaced;
    // Whether palette images get a transparency list; other types ignore it.
    bool trns;
};

// Builds a PNG of the case and the RGBA value every pixel must decode to.
std::vector<uint8_t> PngFixture(const PngCase& c, int w, int h, std::vector<uint8_t>& rgbaExpected) {
    fixtures::PngSpec spec;
    spec.width = w;
    spec.height = h;
    spec.colorType = c.colorType;
    spec.bitDepth = c.bitDepth;
    spec.interlaced = c.interlaced;
    // Samples per pixel; palette images store one index each.
    const int channels = c.colorType == PNG_COLOR_TYPE_GRAY ? 1
                         : c.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                         : c.colorType == PNG_COLOR_TYPE_RGB ? 3
                         : c.colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                   : 1;
    // Largest sample value at the bit depth; 16-bit samples come from a separate formula below.
    const int maxSample = (1 << c.bitDepth) - 1;
    if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
        // One palette entry per possible index, each colour computed from the index and cut to a
        // byte.
        for (int i = 0; i <= maxSample; ++i) spec.palette.insert(spec.palette.end(), {uint8_t(i * 40), uint8_t(255 - i * 30), uint8_t(i * 17)});
        if (c.trns)
            for (int i = 0; i <= maxSample; ++i) spec.trnsAlpha.push_back(uint8_t(255 - i * 50));
    }
    // Rows are packed bits rounded up to whole bytes: 11 pixels at depth 1 need 2 bytes.
    const size_t rowBits = size_t(w) * channels * c.bitDepth;
    const size_t rowBytes = (rowBits + 7) / 8;
    spec.rows.assign(rowBytes * h, 0);
    // Every expected byte starts at 255, so types without alpha expect opaque pixels.
    rgbaExpected.assign(size_t(w) * h * 4, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* e = &rgbaExpected[(size_t(y) * w + x) * 4];
            for (int ch = 0; ch < channels; ++ch) {
                // The sample depends on column, row and channel, wrapped to the depth's range.
                const int s = (x * 3 + y * 5 + ch * 7) % (maxSample + 1);
                // 16-bit samples that are multiples of 257 reduce to 8 bits exactly.
                const int stored = c.bitDepth == 16 ? ((x * 3 + y * 5 + ch * 7) % 256) * 257 : s;
                const size_t bit = (size_t(x) * channels + ch) * c.bitDepth;
                uint8_t* row = &spec.rows[size_t(y) * rowBytes];
                if (c.bitDepth == 16) {
                    // 16-bit samples are written high byte first, as PNG stores them.
                    row[bit / 8] = uint8_t(stored >> 8);
                    row[bit / 8 + 1] = uint8_t(stored);
                } else {
                    // Smaller samples fill each byte from its high bit: at depth 2, the sample of
                    // grey pixel 1 starts at bit 2 and is shifted left by 8 - 2 - 2 = 4.
                    row[bit / 8] |= uint8_t(stored << (8 - c.bitDepth - bit % 8));
                }
                // The 8-bit value each sample must decode to: lower depths scale to 0..255, so s =
                // 1 gives 85 at depth 2, 17 at depth 4 and 255 at depth 1.
                const int value8 = c.bitDepth == 16 ? stored / 257 : c.bitDepth == 8 ? s : s * 255 / maxSample;
                if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
                    // A palette index selects its entry's colour, and with transparency its alpha
                    // too.
                    e[0] = spec.palette[3 * s], e[1] = spec.palette[3 * s + 1], e[2] = spec.palette[3 * s + 2];
                    if (c.trns) e[3] = spec.trnsAlpha[size_t(s)];
                } else if (channels <= 2) {
                    // Grey fills red, green and blue; the second channel of grey with alpha goes
                    // to alpha.
                    if (ch == 0) e[0] = e[1] = e[2] = uint8_t(value8);
                    else e[3] = uint8_t(value8);
                } else {
                    // RGB and RGBA samples map one to one, the fourth to alpha.
                    e[ch] = uint8_t(value8);
                }
            }
        }
    return fixtures::EncodePng(spec);
}

class PngLayouts : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngLayouts, DecodeToEightBitSamples) {
    const PngCase c = GetParam();
    // Odd sizes leave partial bytes at the end of sub-byte rows and partial passes in interlaced
    // images.
    const int w = 11, h = 7;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> png = PngFixture(c, w, h, expected);
    TIppiImage rgb(TIM_RGB_8U), rgba(TIM_RGBA_8U), grey(TIM_GRAY_8U);
    ASSERT_EQ(rgb.LoadFromPngBuffer(png.data(), unsigned(png.size())), 0);
    ASSERT_EQ(rgba.LoadFromPngBuffer(png.data(), unsigned(png.size())), 0);
    ASSERT_EQ(grey.LoadFromPngBuffer(png.data(), unsigned(png.size())), 0);
    ASSERT_EQ(rgb.width, w);
    ASSERT_EQ(rgb.height, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* e = &expected[(size_t(y) * w + x) * 4];
            const uint8_t* p = rgb.PictureRow(y) + 3 * x;
            const uint8_t* q = rgba.PictureRow(y) + 4 * x;
            ASSERT_TRUE(p[0] == e[0] && p[1] == e[1] && p[2] == e[2]) << x << "," << y;
            ASSERT_TRUE(q[0] == e[0] && q[1] == e[1] && q[2] == e[2] && q[3] == e[3]) << x << "," << y;
            // Grey loads use the same truncated weights as the JPEG test, applied to the decoded
            // colour; alpha plays no part.
            ASSERT_EQ(int(grey.PictureRow(y)[x]), (1225 * e[0] + 2404 * e[1] + 467 * e[2]) >> 12);
        }
}

// Covers every colour type, with sub-byte, 8-bit and 16-bit depths and interlaced variants.
INSTANTIATE_TEST_SUITE_P(
    AllLayouts, PngLayouts,
    ::testing::Values(PngCase{"grey1", 0, 1, false, false}, PngCase{"grey2", 0, 2, false, false},
                      PngCase{"grey4", 0, 4, true, false}, PngCase{"grey8", 0, 8, false, false},
                      PngCase{"grey16", 0, 16, false, false}, PngCase{"greyAlpha8", 4, 8, false, false},
                      PngCase{"palette2", 3, 2, false, false}, PngCase{"palette4Trns", 3, 4, false, true},
                      PngCase{"palette8Interlaced", 3, 8, true, true}, PngCase{"rgb8", 2, 8, false, false},
                      PngCase{"rgb8Interlaced", 2, 8, true, false}, PngCase{"rgb16", 2, 16, false, false},
                      PngCase{"rgba8", 6, 8, false, false}, PngCase{"rgba16Interlaced", 6, 16, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngCodec, DamagedData) {
    std::vector<uint8_t> expected;
    std::vector<uint8_t> png = PngFixture(PngCase{"rgb", 2, 8, false, false}, 64, 64, expected);
    TIppiImage img(TIM_RGB_8U);
    std::vector<uint8_t> notPng = png;
    // The second byte of the 8-byte PNG signature is changed.
    notPng[1] = 'X';
    EXPECT_EQ(img.LoadFromPngBuffer(notPng.data(), unsigned(notPng.size())), -1);
    // Seven bytes do not even hold the whole signature.
    EXPECT_EQ(img.LoadFromPngBuffer(png.data(), 7), -1);
    // Twenty bytes hold the signature, the IHDR length and type, and only four bytes of its data.
    EXPECT_EQ(img.LoadFromPngBuffer(png.data(), 20), -5);                      // inside the header
    EXPECT_EQ(img.LoadFromPngBuffer(png.data(), unsigned(png.size() - 40)), -6);  // inside the pixels
    std::vector<uint8_t> badCrc = png;
    badCrc[20] ^= 0x55;  // width byte of IHDR: the chunk's CRC no longer matches
    EXPECT_EQ(img.LoadFromPngBuffer(badCrc.data(), unsigned(badCrc.size())), -5);
}

TEST(PngCodec, SaveWritesRgbaAndRoundTrips) {
    TempDir dir;
    const int w = 17, h = 9;
    const std::string path = dir.path("x.png");
    // Each mode is saved to the same path, then loaded into its own mode and into RGBA.
    for (TIppiImageMode mode : {TIM_GRAY_8U, TIM_RGB_8U, TIM_RGBA_8U}) {
        TIppiImage src(mode);
        // The pattern has as many channels as the mode has bytes per pixel.
        const std::vector<uint8_t> picture = fixtures::Pattern(w, h, BytesPerPixel(mode));
        FillFrom(src, w, h, picture);
        ASSERT_EQ(src.SaveToPngFile(const_cast<char*>(path.c_str()), 0), 0);
        TIppiImage same(mode), asRgba(TIM_RGBA_8U);
        ASSERT_EQ(same.LoadFromPngFile(const_cast<char*>(path.c_str()), 0), 0);
        ASSERT_EQ(asRgba.LoadFromPngFile(const_cast<char*>(path.c_str()), 0), 0);
        // Reloading into the same mode must give back every byte.
        EXPECT_EQ(TopDown(same), picture) << mode;  // lossless in every mode
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* q = asRgba.PictureRow(y) + 4 * x;
                const uint8_t* s = &picture[(size_t(y) * w + x) * BytesPerPixel(mode)];
                if (mode == TIM_GRAY_8U) {
                    // A grey file loaded as RGBA repeats the grey value and is opaque; an RGB file
                    // gains alpha 255.
                    ASSERT_TRUE(q[0] == s[0] && q[1] == s[0] && q[2] == s[0] && q[3] == 255);
                } else if (mode == TIM_RGB_8U) {
                    ASSERT_EQ(q[3], 255);
                }
            }
    }
    TIppiImage img(TIM_RGB_8U);
    // A missing file gives -1 and a file that is not PNG gives -2, while the buffer loader gives
    // -1 for a bad signature.
    EXPECT_EQ(img.LoadFromPngFile(const_cast<char*>(dir.path("missing.png").c_str()), 0), -1);
    fixtures::WriteFile(dir.path("text.png"), {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    EXPECT_EQ(img.LoadFromPngFile(const_cast<char*>(dir.path("text.png").c_str()), 0), -2);
}

}  // namespace
