// The exported file and encoded-data functions, EXIF orientation included.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <cstdlib>
#include <string>
#include <vector>

#include "frame/image_table.h"
#include "image/exif_reader.h"
#include "image_fixtures.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

using fixtures::MaxDifference;
using fixtures::TempDir;

class ImageFiles : public ::testing::Test {
protected:
    // Every test initializes the library afresh and finalizes it in TearDown, so handles never
    // carry over from one test to the next.
    void SetUp() override { ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS); }
    void TearDown() override {
        // Tests change the global JPEG quality, so TearDown sets it back to 90 before finalizing.
        ZEVA_SetJpegCompressionQuality(90);
        ZEVA_Finalize();
    }

    static ZEVA_ImageHandle FromPixels(const std::vector<uint8_t>& pixels, int w, int h, ZEVA_PIXEL_LAYOUT layout) {
        // Bytes per pixel: 4 for RGBA32, 1 for GREY8, and 3 for anything else. The rows are
        // tightly packed, so the stride is w * bpp.
        const int bpp = layout == ZEVA_LAYOUT_RGBA32 ? 4 : layout == ZEVA_LAYOUT_GREY8 ? 1 : 3;
        ZEVA_ImageHandle handle = 0;
        EXPECT_EQ(ZEVA_LoadImageFromBuffer(&handle, pixels.data(), w, h, w * bpp, layout), ZEVA_SUCCESS);
        return handle;
    }
    // Asks for the buffer size in the requested layout first, then fills a vector of exactly that
    // size.
    static std::vector<uint8_t> Pixels(ZEVA_ImageHandle handle, ZEVA_PIXEL_LAYOUT layout) {
        int size = 0;
        EXPECT_EQ(ZEVA_GetImageBufferSize(handle, &size, layout), ZEVA_SUCCESS);
        std::vector<uint8_t> out(static_cast<size_t>(size));
        EXPECT_EQ(ZEVA_SaveImageToBuffer(handle, out.data(), layout), ZEVA_SUCCESS);
        return out;
    }
    // The -1 defaults stay in place if a query fails, so a bad handle shows up as (-1, -1).
    static std::pair<int, int> Size(ZEVA_ImageHandle handle) {
        int w = -1, h = -1;
        ZEVA_GetImageWidth(handle, &w);
        ZEVA_GetImageHeight(handle, &h);
        return {w, h};
    }
    // A handle counts as valid when the width query on it succeeds.
    static bool Valid(ZEVA_ImageHandle handle) {
        int w = 0;
        return ZEVA_GetImageWidth(handle, &w) == ZEVA_SUCCESS;
    }
};

// ------------------------------------------------------------------ round trips

TEST_F(ImageFiles, RoundTripsThroughEveryFormat) {
    TempDir dir;
    const int w = 37, h = 21;
    struct Case {
        const char* file;
        ZEVA_PIXEL_LAYOUT layout;
        bool withAlpha;
        int tolerance;
    };
    // BMP and PNG are lossless; BMP drops alpha. JPEG (4:2:0 chroma) of a
    // smooth picture at quality 100: every sample within 8.
    const Case cases[] = {{"rgb.bmp", ZEVA_LAYOUT_RGB24, false, 0},   {"rgba.bmp", ZEVA_LAYOUT_RGBA32, false, 0},
                          {"rgb.png", ZEVA_LAYOUT_RGB24, false, 0},   {"rgba.png", ZEVA_LAYOUT_RGBA32, true, 0},
                          {"grey.png", ZEVA_LAYOUT_GREY8, false, 0},  {"rgb.jpg", ZEVA_LAYOUT_RGB24, false, 8},
                          {"rgba.jpeg", ZEVA_LAYOUT_RGBA32, true, 8}};
    // Quality 100 keeps the JPEG error within the 8 allowed in the cases table.
    ASSERT_EQ(ZEVA_SetJpegCompressionQuality(100), ZEVA_SUCCESS);
    for (const Case& c : cases) {
        const int bpp = c.layout == ZEVA_LAYOUT_RGBA32 ? 4 : c.layout == ZEVA_LAYOUT_GREY8 ? 1 : 3;
        std::vector<uint8_t> picture = fixtures::Pattern(w, h, bpp);
        // For JPEG cases the pattern is replaced by a gradient, 30 + 2x + 2y + 20 * channel. Its
        // largest value here is 30 + 72 + 40 + 60 = 202 (x = 36, y = 20, channel 3), so no sample
        // wraps past 255.
        if (c.tolerance > 0)  // a smooth picture for JPEG
            for (size_t i = 0; i < picture.size(); ++i) {
                // i / bpp is the pixel index, and its remainder and quotient by w give the column
                // and row.
                const size_t px = i / bpp, x = px % w, y = px / w;
                picture[i] = uint8_t(30 + 2 * x + 2 * y + 20 * (i % bpp));
            }
        if (c.layout == ZEVA_LAYOUT_RGBA32 && !c.withAlpha)
            for (size_t i = 3; i < picture.size(); i += 4) picture[i] = 255;  // alpha is not kept
        if (c.tolerance > 0 && bpp == 4)
            for (size_t i = 3; i < picture.size(); i += 4) picture[i] = 255;  // JPEG has no alpha
        const ZEVA_ImageHandle src = FromPixels(picture, w, h, c.layout);
        const std::string path = dir.path(c.file);
        ASSERT_EQ(ZEVA_SaveImageToFile(src, path.c_str()), ZEVA_SUCCESS) << c.file;
        ZEVA_ImageHandle back = 0;
        // Cases marked withAlpha load through the alpha-keeping loader; the rest use the plain
        // loader, which gives opaque pixels.
        ASSERT_EQ(c.withAlpha ? ZEVA_LoadImageFromFileWithAlpha(&back, path.c_str())
                              : ZEVA_LoadImageFromFile(&back, path.c_str()),
                  ZEVA_SUCCESS)
            << c.file;
        EXPECT_EQ(Size(back), std::make_pair(w, h));
        const std::vector<uint8_t> got = Pixels(back, c.layout);
        // A grey source comes back through R = G = B, so a difference of 1 from rounding is
        // allowed even though PNG itself is lossless.
        if (c.layout == ZEVA_LAYOUT_GREY8) {
            // Saved as R = G = B: the grey value comes back within rounding.
            EXPECT_LE(MaxDifference(got, picture), 1) << c.file;
        } else {
            EXPECT_LE(MaxDifference(got, picture), c.tolerance) << c.file;
        }
        ZEVA_FreeImage(src);
        ZEVA_FreeImage(back);
    }
    // The format follows the ending, case-insensitively.
    const ZEVA_ImageHandle img = FromPixels(fixtures::Pattern(4, 4, 3), 4, 4, ZEVA_LAYOUT_RGB24);
    // The upper-case .BMP ending must still produce BMP data, which starts with 'B'.
    ASSERT_EQ(ZEVA_SaveImageToFile(img, dir.path("upper.BMP").c_str()), ZEVA_SUCCESS);
    EXPECT_EQ(fixtures::ReadFile(dir.path("upper.BMP"))[0], 'B');
    ASSERT_EQ(ZEVA_SaveImageToFile(img, dir.path("x.tiff").c_str()), ZEVA_SUCCESS);
    // The file saved as .tiff starts with 0xFF, as JPEG data does. So an ending that is neither
    // BMP nor PNG is written as JPEG.
    EXPECT_EQ(fixtures::ReadFile(dir.path("x.tiff"))[0], 0xFF);
}

TEST_F(ImageFiles, JpegQualityOfLibraryAndContext) {
    TempDir dir;
    const int w = 64, h = 64;
    const ZEVA_ImageHandle img = FromPixels(fixtures::Pattern(w, h, 3), w, h, ZEVA_LAYOUT_RGB24);
    // Quality must lie in 0..100; 101 and -1 are rejected, and so is a context index of 999 in the
    // _C form.
    EXPECT_EQ(ZEVA_SetJpegCompressionQuality(101), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetJpegCompressionQuality(-1), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetJpegCompressionQuality_C(50, 999), ZEVA_E_BAD_ARGUMENT);
    ASSERT_EQ(ZEVA_SetJpegCompressionQuality(0), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SaveImageToFile(img, dir.path("low.jpg").c_str()), ZEVA_SUCCESS);
    // The _C calls set quality and save through context 0, while low.jpg was written with the
    // global quality set to 0. The test expects the high-quality file to be more than three times
    // larger.
    ASSERT_EQ(ZEVA_SetJpegCompressionQuality_C(100, 0), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SaveImageToFile_C(img, dir.path("high.jpg").c_str(), 0), ZEVA_SUCCESS);
    EXPECT_LT(fixtures::ReadFile(dir.path("low.jpg")).size() * 3, fixtures::ReadFile(dir.path("high.jpg")).size());
}

// ------------------------------------------------------------------ failures

TEST_F(ImageFiles, LoadFailuresReturnTheirStatus) {
    TempDir dir;
    // The handle starts at a known value so the test can see that failed loads leave it alone.
    ZEVA_ImageHandle handle = 12345;
    EXPECT_EQ(ZEVA_LoadImageFromFile(nullptr, "x"), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_LoadImageFromFile(&handle, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_LoadImageFromFile(&handle, dir.path("missing.jpg").c_str()), ZEVA_E_OPEN_INPUT);
    fixtures::WriteFile(dir.path("three"), {0xFF, 0xD8, 0xFF});
    EXPECT_EQ(ZEVA_LoadImageFromFile(&handle, dir.path("three").c_str()), ZEVA_E_READ_WRITE);
    // Missing files, null arguments and a three-byte read failure all leave *handle unchanged, and
    // no image exists at handle 0.
    EXPECT_EQ(handle, 12345u);
    EXPECT_FALSE(Valid(0));  // no handle was created

    fixtures::WriteFile(dir.path("text.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});
    // Unrecognised content still produces a 0 x 0 image and writes its handle. The caller must
    // free it even though the status is an error.
    ASSERT_EQ(ZEVA_LoadImageFromFile(&handle, dir.path("text.txt").c_str()), ZEVA_E_UNKNOWN_IMAGE_TYPE);
    EXPECT_EQ(Size(handle), std::make_pair(0, 0));  // an empty image the host frees
    EXPECT_EQ(ZEVA_FreeImage(handle), ZEVA_SUCCESS);

    // Truncated or damaged files of each kind.
    const std::vector<uint8_t> jpeg = fixtures::EncodeJpeg(32, 32, 3, fixtures::Pattern(32, 32, 3));
    fixtures::PngSpec spec;
    spec.width = spec.height = 32;
    spec.rows = fixtures::Pattern(32, 32, 3);
    const std::vector<uint8_t> png = fixtures::EncodePng(spec);
    // Each entry damages a different format: a JPEG cut to 30 bytes, a PNG missing its last 30
    // bytes, a 16-byte BMP header, and a header whose signature is 'BA' instead of 'BM'.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> broken = {
        {"cut.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 30)},
        {"cut.png", std::vector<uint8_t>(png.begin(), png.begin() + long(png.size()) - 30)},
        {"cut.bmp", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0}},
        {"ba.bmp", {'B', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0}},
    };
    for (const auto& [name, bytes] : broken) {
        fixtures::WriteFile(dir.path(name), bytes);
        // Malformed data reports ZEVA_E_MALFORMED_DATA but still hands back a valid handle, which
        // is freed before the next case.
        EXPECT_EQ(ZEVA_LoadImageFromFile(&handle, dir.path(name).c_str()), ZEVA_E_MALFORMED_DATA) << name;
        EXPECT_TRUE(Valid(handle)) << name;
        ZEVA_FreeImage(handle);
    }

    // Memory loaders.
    EXPECT_EQ(ZEVA_LoadImageFromJpegBuffer(&handle, nullptr, 10), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_LoadImageFromJpegBuffer(nullptr, jpeg.data(), 10), ZEVA_E_BAD_ARGUMENT);
    // Three bytes are too few to decode, and a negative length is rejected as a read failure
    // rather than as a bad argument.
    EXPECT_EQ(ZEVA_LoadImageFromJpegBuffer(&handle, jpeg.data(), 3), ZEVA_E_READ_WRITE);
    EXPECT_EQ(ZEVA_LoadImageFromPngBuffer(&handle, png.data(), -5), ZEVA_E_READ_WRITE);
    std::vector<uint8_t> corrupt = png;
    // A single flipped byte inside the PNG must make the decode fail with ZEVA_E_READ_WRITE.
    corrupt[40] ^= 0xFF;
    EXPECT_EQ(ZEVA_LoadImageFromPngBuffer(&handle, corrupt.data(), int(corrupt.size())), ZEVA_E_READ_WRITE);
    ZEVA_FreeImage(handle);
    EXPECT_EQ(ZEVA_LoadImageFromJpegBuffer(&handle, jpeg.data(), 30), ZEVA_E_READ_WRITE);
    ZEVA_FreeImage(handle);
    // JPEG or PNG by the first bytes, whichever function is called.
    ASSERT_EQ(ZEVA_LoadImageFromJpegBuffer(&handle, png.data(), int(png.size())), ZEVA_SUCCESS);
    EXPECT_EQ(Size(handle), std::make_pair(32, 32));
    ZEVA_FreeImage(handle);
    // The buffer loaders decide between JPEG and PNG by the data's first bytes, so PNG bytes given
    // to the JPEG loader decode at 32 x 32. A JPEG given to the alpha-keeping PNG loader decodes
    // with alpha 255.
    ASSERT_EQ(ZEVA_LoadImageFromPngBufferWithAlpha(&handle, jpeg.data(), int(jpeg.size())), ZEVA_SUCCESS);
    EXPECT_EQ(Pixels(handle, ZEVA_LAYOUT_RGBA32)[3], 255);
}

// The loaders store the new handle before they read the path or the bytes
// again: a handle inside the path text or the encoded bytes would change
// them under the decoder. Refused before any handle is made.
TEST_F(ImageFiles, HandleInsideThePathOrTheBytesIsRefused) {
    TempDir dir;
    fixtures::PngSpec spec;
    spec.width = spec.height = 16;
    spec.rows = fixtures::Pattern(16, 16, 3);
    std::vector<uint8_t> png = fixtures::EncodePng(spec);
    fixtures::WriteFile(dir.path("picture.png"), png);
    std::string path = dir.path("picture.png");
    const std::string pathBefore = path;
    const std::vector<uint8_t> pngBefore = png;
    // Turns an address inside the path string or the PNG vector into a handle pointer, so that
    // writing the handle would overwrite the loader's own input.
    auto inside = [](void* at) { return reinterpret_cast<ZEVA_ImageHandle*>(at); };
    const struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"handle at the start of the path", [&] { return ZEVA_LoadImageFromFile(inside(&path[0]), path.c_str()); }},
        {"handle inside the path", [&] { return ZEVA_LoadImageFromFileWithAlpha(inside(&path[4]), path.c_str()); }},
        {"handle inside the PNG bytes",
         [&] { return ZEVA_LoadImageFromPngBuffer(inside(&png[8]), png.data(), int(png.size())); }},
        {"handle at the start of the bytes",
         [&] { return ZEVA_LoadImageFromJpegBuffer(inside(&png[0]), png.data(), int(png.size())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), ZEVA_E_BAD_ARGUMENT);
        // After each refused call, the path and bytes must be unchanged and no image may exist at
        // handle 0.
        EXPECT_EQ(path, pathBefore);
        EXPECT_EQ(png, pngBefore);
        EXPECT_FALSE(Valid(0));  // no handle was created
    }
}

TEST_F(ImageFiles, FailedSaveNeverDestroysAFile) {
    TempDir dir;
    const std::string target = dir.path("keep.png");
    const std::vector<uint8_t> original = {'o', 'l', 'd'};
    fixtures::WriteFile(target, original);

    // A null path is refused, as is handle 77, which no load produced.
    EXPECT_EQ(ZEVA_SaveImageToFile(0, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SaveImageToFile(77, target.c_str()), ZEVA_E_BAD_ARGUMENT);  // invalid handle
    ZEVA_ImageHandle empty = 0;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&empty), ZEVA_SUCCESS);
    // An empty image has no pixels to encode, so saving it fails with ZEVA_E_READ_WRITE for both
    // PNG and BMP endings. The existing file still holds its three bytes afterwards.
    EXPECT_EQ(ZEVA_SaveImageToFile(empty, target.c_str()), ZEVA_E_READ_WRITE);  // nothing to save
    EXPECT_EQ(ZEVA_SaveImageToFile(empty, dir.path("empty.bmp").c_str()), ZEVA_E_READ_WRITE);
    EXPECT_EQ(fixtures::ReadFile(target), original);

    const ZEVA_ImageHandle img = FromPixels(fixtures::Pattern(8, 8, 3), 8, 8, ZEVA_LAYOUT_RGB24);
    EXPECT_EQ(ZEVA_SaveImageToFile(img, dir.path("no/such/folder/x.jpg").c_str()), ZEVA_E_OPEN_OUTPUT);
    // Both a path into a missing folder and a path naming a folder fail at the point of opening
    // the output.
    EXPECT_EQ(ZEVA_SaveImageToFile(img, dir.dir().c_str()), ZEVA_E_OPEN_OUTPUT);  // a folder
    // A JPEG wider than the format allows fails inside the codec.
    std::vector<uint8_t> wide(size_t(70000) * 3, 100);
    // A 70000-pixel width is beyond the 65535 limit of the JPEG format, so the encoder fails. The
    // earlier keep.jpg contents must survive that failure.
    const ZEVA_ImageHandle tooWide = FromPixels(wide, 70000, 1, ZEVA_LAYOUT_RGB24);
    const std::string jpgTarget = dir.path("keep.jpg");
    fixtures::WriteFile(jpgTarget, original);
    EXPECT_EQ(ZEVA_SaveImageToFile(tooWide, jpgTarget.c_str()), ZEVA_E_READ_WRITE);
    EXPECT_EQ(fixtures::ReadFile(jpgTarget), original);

    // A read-only file is not replaced (as writing into it would fail).
    if (geteuid() != 0) {
        // The check runs only for non-root users, since root can write a 0444 file. Permissions go
        // back to 0644 so later steps can use the file.
        chmod(target.c_str(), 0444);
        EXPECT_EQ(ZEVA_SaveImageToFile(img, target.c_str()), ZEVA_E_OPEN_OUTPUT);
        EXPECT_EQ(fixtures::ReadFile(target), original);
        chmod(target.c_str(), 0644);
    }
    // A successful save replaces the file and keeps its permissions; no
    // temporary file is left behind.
    chmod(target.c_str(), 0640);
    ASSERT_EQ(ZEVA_SaveImageToFile(img, target.c_str()), ZEVA_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The second byte of the PNG signature is 'P', which shows the new PNG data replaced the three
    // old bytes.
    EXPECT_EQ(fixtures::ReadFile(target)[1], 'P');
    size_t entries = 0;
    // Counts directory entries whose names start with '.'. Zero means the save left no hidden
    // temporary file behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.dir())) entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u);
}

// ------------------------------------------------------------------ EXIF orientation

// A picture of 3 x 2 flat 8 x 8 blocks, each its own colour, so that JPEG
// keeps every block's colour closely.
constexpr int kBlock = 8, kCols = 3, kRows = 2;
// Colours are indexed as [block row][block column], and every channel value is 10, 128 or 250, so
// the 12-level tolerance below separates any two blocks.
const uint8_t kColours[kRows][kCols][3] = {{{250, 10, 10}, {10, 250, 10}, {10, 10, 250}},
                                            {{250, 250, 10}, {10, 250, 250}, {128, 128, 128}}};

std::vector<uint8_t> BlockPicture() {
    // Rows are stored top to bottom, each pixel as 3 bytes. The picture is 24 x 16 pixels.
    std::vector<uint8_t> p(size_t(kCols * kBlock) * kRows * kBlock * 3);
    for (int y = 0; y < kRows * kBlock; ++y)
        for (int x = 0; x < kCols * kBlock; ++x)
            for (int c = 0; c < 3; ++c) p[(size_t(y) * kCols * kBlock + x) * 3 + c] = kColours[y / kBlock][x / kBlock][c];
    return p;
}

// Where block (bx, by) of the stored picture ends up once upright, for the
// orientation value: returns the upright block grid (columns, rows).
std::vector<std::vector<int>> UprightGrid(int v) {
    // Stored block ids: id = by * kCols + bx.
    std::vector<std::vector<int>> g(kRows, std::vector<int>(kCols));
    // The grid holds block ids 0..5, so the checks can look up the stored colour of the block
    // expected at each upright position.
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kCols; ++x) g[y][x] = y * kCols + x;
    // The mirror lambdas take their grid by value and return the changed copy, so g itself stays
    // unchanged across cases.
    auto mirrorLR = [](auto m) {
        for (auto& row : m) std::reverse(row.begin(), row.end());
        return m;
    };
    auto mirrorTB = [](auto m) {
        std::reverse(m.begin(), m.end());
        return m;
    };
    // A clockwise turn sends cell (y, x) to row x, column H - 1 - y. In the 2 x 3 grid, id 0 at
    // the top left ends up at the top right of the resulting 3 x 2 grid.
    auto turnCW = [](const std::vector<std::vector<int>>& m) {
        const size_t H = m.size(), W = m[0].size();
        std::vector<std::vector<int>> r(W, std::vector<int>(H));
        for (size_t y = 0; y < H; ++y)
            for (size_t x = 0; x < W; ++x) r[x][H - 1 - y] = m[y][x];
        return r;
    };
    // A counter-clockwise turn is three clockwise turns.
    auto turnCCW = [&](const std::vector<std::vector<int>>& m) { return turnCW(turnCW(turnCW(m))); };
    // Values 5 to 8 swap width and height. 1 and any other value, including the 9 this file tests,
    // leave the grid as stored.
    switch (v) {
        case 2: return mirrorLR(g);
        case 3: return mirrorTB(mirrorLR(g));
        case 4: return mirrorTB(g);
        case 5: return turnCCW(mirrorLR(g));
        case 6: return turnCW(g);
        case 7: return turnCW(mirrorLR(g));
        case 8: return turnCCW(g);
        default: return g;
    }
}

void ExpectUpright(ZEVA_ImageHandle handle, int v, const std::vector<uint8_t>& pixels) {
    const auto grid = UprightGrid(v);
    // The size check uses the upright grid, so for values 5..8 the expected image is 16 x 24
    // instead of 24 x 16.
    const int rows = int(grid.size()), cols = int(grid[0].size());
    const int w = cols * kBlock;
    ASSERT_EQ(pixels.size(), size_t(w) * rows * kBlock * 3) << "orientation " << v;
    for (int by = 0; by < rows; ++by)
        for (int bx = 0; bx < cols; ++bx) {
            const int id = grid[by][bx];
            const uint8_t* want = kColours[id / kCols][id % kCols];
            // Each block is sampled at its centre pixel, offset kBlock / 2 = 4 in both directions,
            // away from any JPEG bleeding at block edges.
            const uint8_t* got = &pixels[((size_t(by) * kBlock + kBlock / 2) * w + bx * kBlock + kBlock / 2) * 3];
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(int(got[c]), int(want[c]), 12) << "orientation " << v << " block " << bx << "," << by;
        }
    (void)handle;
}

TEST_F(ImageFiles, AllEightOrientations) {
    TempDir dir;
    const std::vector<uint8_t> picture = BlockPicture();
    // Values run from 1 to 9, one past the eight defined orientations, and each is written in both
    // byte orders.
    for (int v = 1; v <= 9; ++v) {
        for (bool bigEndian : {false, true}) {
            const std::vector<uint8_t> jpeg = fixtures::EncodeJpeg(kCols * kBlock, kRows * kBlock, 3, picture, 100,
                                                                   fixtures::ExifOrientationPayload(v, bigEndian));
            // orientation_of returns the stored value unchanged, even 9.
            EXPECT_EQ(exif_reader::orientation_of(jpeg.data(), jpeg.size()), v);
            // From a file, into an empty table.
            const std::string path = dir.path("o" + std::to_string(v) + ".jpg");
            fixtures::WriteFile(path, jpeg);
            ZEVA_ImageHandle handle = 99;
            ASSERT_EQ(ZEVA_LoadImageFromFile(&handle, path.c_str()), ZEVA_SUCCESS);
            // For values 5..8, the loaded image comes back as handle 1 with nothing at handle 0.
            // For the others, it is handle 0. The turned load therefore takes a second table slot.
            const bool turned = v >= 5 && v <= 8;
            EXPECT_EQ(handle, turned ? 1u : 0u) << v;
            EXPECT_EQ(Valid(0), !turned) << v;
            ExpectUpright(handle, v, Pixels(handle, ZEVA_LAYOUT_RGB24));
            ZEVA_FreeImage(handle);
            // From memory.
            ASSERT_EQ(ZEVA_LoadImageFromJpegBuffer(&handle, jpeg.data(), int(jpeg.size())), ZEVA_SUCCESS);
            ExpectUpright(handle, v, Pixels(handle, ZEVA_LAYOUT_RGB24));
            ZEVA_FreeImage(handle);
        }
    }
}

TEST(ExifReader, SegmentsAndDirectories) {
    const std::vector<uint8_t> picture = BlockPicture();
    auto jpegWith = [&](const std::vector<uint8_t>& app1, const std::vector<uint8_t>& extra = {}) {
        return fixtures::EncodeJpeg(kCols * kBlock, kRows * kBlock, 3, picture, 90, app1, extra);
    };
    // A first APP1 of other metadata hides a later EXIF segment.
    const std::vector<uint8_t> xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0};
    std::vector<uint8_t> j = jpegWith(xmp, fixtures::ExifOrientationPayload(6, false));
    // The first APP1 segment carries other metadata, so the EXIF segment after it is not read and
    // orientation_of gives 0.
    EXPECT_EQ(exif_reader::orientation_of(j.data(), j.size()), 0);

    // The identifier: any sixth byte, but a zero fifth byte.
    std::vector<uint8_t> payload = fixtures::ExifOrientationPayload(3, false);
    // Byte 5 of the identifier is not checked, but a nonzero byte 4 makes read_exif fail with -1.
    payload[5] = 'x';
    j = jpegWith(payload);
    EXPECT_EQ(exif_reader::orientation_of(j.data(), j.size()), 3);
    payload[4] = 1;
    j = jpegWith(payload);
    exif_reader::tags none;
    EXPECT_EQ(exif_reader::read_exif(j.data(), static_cast<unsigned long>(j.size()), none), -1);

    // An IFD0 declaring more entries than fit is skipped; the block still reads.
    payload = fixtures::ExifOrientationPayload(3, false);
    // Byte 14 is the low byte of IFD0's entry count: 6 identifier bytes plus the 8-byte TIFF
    // header. A count of 200 cannot fit the segment, so the directory is skipped while read_exif
    // still returns 0.
    payload[14] = 200;  // entry count
    j = jpegWith(payload);
    exif_reader::tags list;
    // Registers tag 0x0112 as an unsigned short, so after the read its found flag shows whether
    // the skipped directory was looked at.
    auto* orientation = list.add<exif_reader::number_tag<unsigned short>>(0x0112);
    EXPECT_EQ(exif_reader::read_exif(j.data(), static_cast<unsigned long>(j.size()), list), 0);
    EXPECT_FALSE(orientation->found);

    // Orientation 3 in IFD0 and 6 in the Exif IFD: the Exif IFD's value wins.
    std::vector<uint8_t> p = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    // Appends one little-endian 12-byte IFD entry: tag, type, count, and a 4-byte value or offset.
    auto entry = [&](unsigned tag, unsigned type, uint32_t count, uint32_t value) {
        p.insert(p.end(), {uint8_t(tag), uint8_t(tag >> 8), uint8_t(type), uint8_t(type >> 8)});
        for (int i = 0; i < 4; ++i) p.push_back(uint8_t(count >> (8 * i)));
        for (int i = 0; i < 4; ++i) p.push_back(uint8_t(value >> (8 * i)));
    };
    p.insert(p.end(), {2, 0});
    entry(0x0112, 3, 1, 3);
    // The Exif IFD offset is 38: IFD0 starts at 8, then come its 2-byte count, two 12-byte entries
    // and the 4-byte next-IFD link.
    entry(0x8769, 4, 1, 8 + 2 + 24 + 4);  // the Exif IFD follows IFD0
    p.insert(p.end(), {0, 0, 0, 0});
    p.insert(p.end(), {1, 0});
    entry(0x0112, 3, 1, 6);
    j = jpegWith(p);
    // IFD0 says 3 and the Exif IFD says 6; the Exif IFD's value is the one returned.
    EXPECT_EQ(exif_reader::orientation_of(j.data(), j.size()), 6);
    // An offset far past the segment is ignored.
    p[6 + 8 + 2 + 12 + 8] = 0xFF;
    // Bytes 36 and 39 are the low and high bytes of the second entry's offset value: 6 + 8 + 2
    // bytes, plus 12 for the first entry, plus 8 into the entry. Together they make the offset
    // 0x7F0000FF, so the Exif IFD is not read and IFD0's 3 stands.
    p[6 + 8 + 2 + 12 + 11] = 0x7F;
    j = jpegWith(p);
    EXPECT_EQ(exif_reader::orientation_of(j.data(), j.size()), 3);

    // Not JPEG data, nothing, a file that is missing.
    const unsigned char png[4] = {0x89, 'P', 'N', 'G'};
    // Data that is not JPEG gives ZEVA_E_BAD_ARGUMENT, a zero length gives -1, and a missing path
    // gives ZEVA_E_MISSING_FILE.
    EXPECT_EQ(exif_reader::read_exif(png, 4ul, none), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(exif_reader::read_exif(png, 0ul, none), -1);
    EXPECT_EQ(exif_reader::read_exif("/nonexistent/file.jpg", none), ZEVA_E_MISSING_FILE);
}

TEST_F(ImageFiles, RealPhotosLoadWithTheirSizes) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg", "testdata/group-a.jpg", "testdata/pair2.jpg", "testdata/group-b.jpg");
    const std::pair<const char*, std::pair<int, int>> photos[] = {{"group5.jpg", {1024, 1388}},
                                                                  {"group-a.jpg", {1024, 1388}},
                                                                  {"pair2.jpg", {1024, 683}},
                                                                  {"group-b.jpg", {500, 371}}};
    for (const auto& [name, size] : photos) {
        // Each photo must load with the width and height listed for it, as (width, height).
        const std::string path = std::string(ZEVA_SHARED_DIR) + "/testdata/" + name;
        ZEVA_ImageHandle handle = 0;
        ASSERT_EQ(ZEVA_LoadImageFromFile(&handle, path.c_str()), ZEVA_SUCCESS) << name;
        EXPECT_EQ(Size(handle), size) << name;
        ZEVA_FreeImage(handle);
    }
}

}  // namespace
