/*
 * Exercises the library's host-buffer entry points end to end. Pixels are loaded or assigned from
 * a host buffer into a numbered handle. They are then read back packed in a chosen layout, sized,
 * or exposed as the handle's own storage, and the handle is freed. Stored images keep their rows
 * bottom-up with zeroed bytes after each row's pixels, while host buffers are read and written
 * top-down. Handles live in an image table, so each test loads before it queries and frees what it
 * loads. The refusal cases check that a refused call leaves its outputs, handles and stored images
 * as they were.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/image_table.h"
#include "zeva.h"
#include "library_test.h"

namespace {

class RawBuffers : public LibraryTest {
protected:

    // A handle holding an image built in the test (e.g. a grey one).
    static ZEVA_ImageHandle adopt(std::unique_ptr<TIppiImage> image) {
        // h starts at 0 so the returned value is defined even if the call fails without writing
        // it; EXPECT is used because gtest's ASSERT cannot appear in a function that returns a
        // value.
        ZEVA_ImageHandle h = 0;
        EXPECT_EQ(zeva::CreateImageHandle(&h, std::move(image)), ZEVA_SUCCESS);
        return h;
    }
};

int bytes_per_pixel(ZEVA_PIXEL_LAYOUT layout) {
    // GREY8 is 1 byte and RGBA32 is 4; every other value, RGB24 and unknown ones alike, is 3,
    // matching the sizes the library reports for unknown layouts in BufferSizesByLayout.
    return layout == ZEVA_LAYOUT_GREY8 ? 1 : layout == ZEVA_LAYOUT_RGBA32 ? 4 : 3;
}

// Distinct bytes for every position, so row or channel mix-ups show.
std::vector<uint8_t> pattern(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    // Byte i is i*7 + seed*13 + i/5 kept to its low 8 bits: with seed 1, bytes 0, 1 and 5 are 13,
    // 20 and 49, so neighbouring bytes differ and another seed shifts every byte.
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed * 13 + (i / 5));
    return v;
}

// Odd widths such as 31 and 33 give packed rows whose byte counts are not multiples of 4, so any
// row padding in storage must be dropped again on save; heights cover a single row and several.
TEST_F(RawBuffers, RoundTripsAreExactForEveryLayoutAndOddWidths) {
    const ZEVA_PIXEL_LAYOUT layouts[] = {ZEVA_LAYOUT_GREY8, ZEVA_LAYOUT_RGB24, ZEVA_LAYOUT_RGBA32};
    const int widths[] = {1, 3, 5, 31, 33, 97};
    const int heights[] = {1, 2, 7};
    for (ZEVA_PIXEL_LAYOUT layout : layouts)
        for (int w : widths)
            for (int h : heights) {
                SCOPED_TRACE(testing::Message() << "layout " << layout << " " << w << "x" << h);
                const int bpp = bytes_per_pixel(layout);
                // Host rows are packed with scan line w*bpp; for example, 33 wide RGB24 is 99
                // bytes a row.
                std::vector<uint8_t> in = pattern(size_t(w) * h * bpp, w + h);
                ZEVA_ImageHandle handle;
                ASSERT_EQ(ZEVA_LoadImageFromBuffer(&handle, in.data(), w, h, w * bpp, layout), ZEVA_SUCCESS);
                int size = 0;
                ASSERT_EQ(ZEVA_GetImageBufferSize(handle, &size, layout), ZEVA_SUCCESS);
                // The reported size must be width x height x bytes per pixel, with no storage
                // padding in it.
                ASSERT_EQ(size_t(size), in.size());
                // 16 guard bytes of 0xAB past the packed size catch any write beyond it.
                std::vector<uint8_t> out(in.size() + 16, 0xAB);
                ASSERT_EQ(ZEVA_SaveImageToBuffer(handle, out.data(), layout), ZEVA_SUCCESS);
                EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
                // Nothing is written past the packed size.
                for (size_t i = in.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB);
                // Each of the 3 x 6 x 3 = 54 handles is freed before the next load.
                ZEVA_FreeImage(handle);
            }
}

TEST_F(RawBuffers, ImageStoresHostRowsBottomUp) {
    // 2 x 3 RGB, row y filled with y + 1.
    std::vector<uint8_t> in;
    for (int y = 0; y < 3; ++y) in.insert(in.end(), 6, uint8_t(y + 1));
    ZEVA_ImageHandle h;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, in.data(), 2, 3, 6, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    unsigned char* pixels = nullptr;
    int w = 0, hh = 0, scan = 0;
    ZEVA_PIXEL_LAYOUT layout = ZEVA_LAYOUT_GREY8;
    ASSERT_EQ(ZEVA_GetImageData(h, &pixels, &w, &hh, &scan, &layout), ZEVA_SUCCESS);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(hh, 3);
    EXPECT_EQ(scan, 4 * ((2 + 31) / 4) * 3);
    EXPECT_EQ(layout, ZEVA_LAYOUT_RGB24);
    // Storage row 0 holds host row 2 (value 3) and storage row 2 holds host row 0 (value 1), which
    // is 3 - row.
    for (int row = 0; row < 3; ++row) EXPECT_EQ(pixels[row * scan], 3 - row) << "buffer row " << row;
}

TEST_F(RawBuffers, GreyInputBecomesRgbWithEqualChannels) {
    const uint8_t grey[] = {0, 77, 200, 255};
    ZEVA_ImageHandle h;
    // Grey input is widened on load: each grey byte becomes three equal channels of an RGB24
    // pixel, so the stored layout differs from the one passed in.
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, grey, 4, 1, 4, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
    unsigned char* pixels;
    int w, hh, scan;
    ZEVA_PIXEL_LAYOUT layout;
    ASSERT_EQ(ZEVA_GetImageData(h, &pixels, &w, &hh, &scan, &layout), ZEVA_SUCCESS);
    EXPECT_EQ(layout, ZEVA_LAYOUT_RGB24);
    // With one row, bottom-up order makes no difference, so pixel x starts at byte x*3.
    for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(pixels[x * 3 + c], grey[x]);
}

TEST_F(RawBuffers, LongerScanLinesAreHonoured) {
    // 3 x 2 RGBA with 5 bytes of junk after each row.
    const int scan = 3 * 4 + 5;
    // The whole buffer starts as 0xEE, so the 5 bytes after each row stay junk the load must skip;
    // rows start at bytes 0 and 17.
    std::vector<uint8_t> in(size_t(scan) * 2, 0xEE);
    std::vector<uint8_t> packed = pattern(3 * 2 * 4, 1);
    for (int y = 0; y < 2; ++y) std::memcpy(&in[size_t(y) * scan], &packed[size_t(y) * 12], 12);
    ZEVA_ImageHandle h;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, in.data(), 3, 2, scan, ZEVA_LAYOUT_RGBA32), ZEVA_SUCCESS);
    std::vector<uint8_t> out(packed.size());
    ASSERT_EQ(ZEVA_SaveImageToBuffer(h, out.data(), ZEVA_LAYOUT_RGBA32), ZEVA_SUCCESS);
    // The saved copy is packed at 12 bytes a row, so it must equal the pattern without the junk.
    EXPECT_EQ(out, packed);
}

// A large picture handed in after another of its size is freed lands in the
// first one's storage: its bytes, padding included, are the new picture's
// alone.
TEST_F(RawBuffers, ALargePictureInReusedStorageHoldsOnlyItsOwnBytes) {
    const int w = 1100, h = 700;  // 2.4 MB: kept for reuse when freed
    // Seed 2's pattern differs from seed 1's at every byte (by 13 mod 256), so any byte left over
    // from the first pass fails the row comparison.
    for (int seed : {1, 2}) {
        const std::vector<uint8_t> host = pattern(size_t(w) * h * 3, seed);
        ZEVA_ImageHandle handle = 0;
        ASSERT_EQ(ZEVA_LoadImageFromBuffer(&handle, host.data(), w, h, w * 3, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
        unsigned char* pixels = nullptr;
        int width = 0, height = 0, scanLine = 0;
        ZEVA_PIXEL_LAYOUT layout = ZEVA_LAYOUT_GREY8;
        ASSERT_EQ(ZEVA_GetImageData(handle, &pixels, &width, &height, &scanLine, &layout), ZEVA_SUCCESS);
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = pixels + size_t(h - 1 - y) * size_t(scanLine);  // stored bottom-up
            ASSERT_EQ(std::memcmp(row, host.data() + size_t(y) * w * 3, size_t(w) * 3), 0) << "row " << y;
            // Bytes from w*3 up to the scan line are padding and must read zero even though the
            // previous pass filled them with 0xEE.
            for (int i = w * 3; i < scanLine; ++i) ASSERT_EQ(row[i], 0) << "padding of row " << y;
        }
        std::memset(pixels, 0xEE, size_t(scanLine) * h);  // the next picture must not see this
        ZEVA_FreeImage(handle);
    }
}

TEST_F(RawBuffers, BufferSizesByLayout) {
    // A zeroed 640 x 480 RGB24 image: only sizes are checked, so the pixel values do not matter.
    std::vector<uint8_t> in(640 * 480 * 3);
    ZEVA_ImageHandle h;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, in.data(), 640, 480, 640 * 3, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    // Layout 0 gives 640*480 = 307200 bytes, 1 gives 921600 (3 a pixel) and 2 gives 1228800 (4 a
    // pixel); 3, -1 and 1000 are sized like RGB24.
    const struct {
        int layout;
        int size;
    } cases[] = {{0, 307200}, {1, 921600}, {2, 1228800}, {3, 921600}, {-1, 921600}, {1000, 921600}};
    for (const auto& c : cases) {
        int size = 0;
        EXPECT_EQ(ZEVA_GetImageBufferSize(h, &size, ZEVA_PIXEL_LAYOUT(c.layout)), ZEVA_SUCCESS) << c.layout;
        EXPECT_EQ(size, c.size) << c.layout;
    }
    // A null size pointer is refused.
    EXPECT_EQ(ZEVA_GetImageBufferSize(h, nullptr, ZEVA_LAYOUT_RGB24), ZEVA_E_BAD_ARGUMENT);
    int size = -5;
    // h + 1 is not a loaded handle here; the refusal must leave size at its sentinel -5.
    EXPECT_EQ(ZEVA_GetImageBufferSize(h + 1, &size, ZEVA_LAYOUT_RGB24), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(size, -5);
}

// Each source mode saved in each layout: one pixel (10, 20, 30), alpha 77.
TEST_F(RawBuffers, SaveConvertsBetweenModesAndLayouts) {
    // Three 1 x 1 images, one per source mode, are built directly and handed to the library
    // through adopt rather than loaded from a host buffer.
    auto rgba = std::make_unique<TIppiImage>(TIM_RGBA_8U);
    ASSERT_TRUE(rgba->AllocNew(1, 1));
    const uint8_t px[4] = {10, 20, 30, 77};
    std::memcpy(rgba->data, px, 4);
    auto rgb = std::make_unique<TIppiImage>(TIM_RGB_8U);
    ASSERT_TRUE(rgb->AllocNew(1, 1));
    std::memcpy(rgb->data, px, 3);
    auto grey = std::make_unique<TIppiImage>(TIM_GRAY_8U);
    ASSERT_TRUE(grey->AllocNew(1, 1));
    // 18 is the grey level of (10, 20, 30): 0.299*10 + 0.587*20 + 0.114*30 = 18.15, rounded to 18.
    grey->data[0] = 18;
    const ZEVA_ImageHandle hRgba = adopt(std::move(rgba)), hRgb = adopt(std::move(rgb)), hGrey = adopt(std::move(grey));

    // Layouts 0, 1 and 2 are GREY8, RGB24 and RGBA32. A source without alpha saves alpha 255, RGBA
    // to RGB24 drops alpha, and unknown layout 9 is written as RGB24.
    const struct {
        ZEVA_ImageHandle handle;
        int layout;
        std::vector<uint8_t> expected;
    } cases[] = {
        {hRgba, 2, {10, 20, 30, 77}}, {hRgba, 0, {18}}, {hRgba, 1, {10, 20, 30}},
        {hRgb, 2, {10, 20, 30, 255}}, {hRgb, 0, {18}},  {hRgb, 1, {10, 20, 30}},
        {hGrey, 2, {18, 18, 18, 255}}, {hGrey, 0, {18}}, {hGrey, 1, {18, 18, 18}},
        {hRgb, 9, {10, 20, 30}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(4, 0x55);
        ASSERT_EQ(ZEVA_SaveImageToBuffer(c.handle, out.data(), ZEVA_PIXEL_LAYOUT(c.layout)), ZEVA_SUCCESS);
        // Only the first expected-size bytes are compared; the 0x55 bytes after them are not
        // checked.
        out.resize(c.expected.size());
        EXPECT_EQ(out, c.expected) << "handle " << c.handle << " layout " << c.layout;
    }
}

// GREY8 output rounds 0.299 R + 0.587 G + 0.114 B to the nearest level.
TEST_F(RawBuffers, GreyOutputRoundsToNearest) {
    const uint8_t rgb[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 1, 2, 200, 100, 50};
    ZEVA_ImageHandle h;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, rgb, 5, 1, 15, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    uint8_t out[5];
    ASSERT_EQ(ZEVA_SaveImageToBuffer(h, out, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
    // Traced: (255,0,0) gives 76.245 to 76, (0,255,0) gives 149.685 to 150, (0,0,255) gives 29.07
    // to 29, (1,1,2) gives 1.114 to 1 and (200,100,50) gives 124.2 to 124.
    const uint8_t expected[] = {76, 150, 29, 1, 124};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST_F(RawBuffers, BadHostBuffersAreRefusedAndCreateNoHandle) {
    std::vector<uint8_t> data(64);
    // 42 is a sentinel: every refused load must leave it, and the image table must stay empty.
    ZEVA_ImageHandle h = 42;
    // Scan lines below width x bytes per pixel are refused per layout, with unknown layout 7
    // taking 3 bytes a pixel. 0x40000000 x 4 is 2^32, which an int cannot hold, and 46341 x 46341
    // is 2147488281, above 2^31 even before the 3 bytes a pixel.
    const struct {
        const char* what;
        bool nullHandle;
        bool nullData;
        int width, height, scanLine, layout;
    } cases[] = {
        {"null handle pointer", true, false, 2, 2, 6, 1},
        {"null data", false, true, 2, 2, 6, 1},
        {"zero width", false, false, 0, 2, 6, 1},
        {"zero height", false, false, 2, 0, 6, 1},
        {"negative width", false, false, -2, 2, 6, 1},
        {"negative height", false, false, 2, -2, 6, 1},
        {"negative scan line", false, false, 2, 2, -6, 1},
        {"zero scan line", false, false, 2, 2, 0, 1},
        {"scan line below width x 3", false, false, 2, 2, 5, 1},
        {"scan line below width x 4", false, false, 2, 2, 7, 2},
        {"scan line below width x 3, unknown layout", false, false, 2, 2, 5, 7},
        {"scan line below width x 1", false, false, 2, 2, 1, 0},
        {"width x bpp beyond int", false, false, 0x40000000, 1, 0x7fffffff, 2},
        {"image of 2^31 bytes or more", false, false, 46341, 46341, 46341 * 3, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZEVA_LoadImageFromBuffer(c.nullHandle ? nullptr : &h, c.nullData ? nullptr : data.data(), c.width,
                                           c.height, c.scanLine, ZEVA_PIXEL_LAYOUT(c.layout)),
                  ZEVA_E_BAD_ARGUMENT)
            << c.what;
        EXPECT_EQ(h, 42u) << c.what;
        EXPECT_EQ(zeva::ImageTableLength(), 0u) << c.what;
    }
    // A scan line of exactly width x bytes a pixel is fine.
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, data.data(), 2, 2, 2, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
    // The table is still empty at this point, so the successful load is expected to return handle
    // 0.
    EXPECT_EQ(h, 0u);
}

TEST_F(RawBuffers, AssignReplacesTheImageOrLeavesItAlone) {
    const uint8_t first[] = {1, 2, 3, 4, 5, 6};
    ZEVA_ImageHandle h;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, first, 2, 1, 6, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);

    const uint8_t second[] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Assign changes size and layout in one call: the 2 x 1 RGB24 image becomes 1 x 2 RGBA32 under
    // the same handle.
    ASSERT_EQ(ZEVA_AssignImageFromBuffer(h, second, 1, 2, 4, ZEVA_LAYOUT_RGBA32), ZEVA_SUCCESS);
    int w = 0, hh = 0;
    ZEVA_GetImageWidth(h, &w);
    ZEVA_GetImageHeight(h, &hh);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(hh, 2);
    uint8_t out[8];
    ASSERT_EQ(ZEVA_SaveImageToBuffer(h, out, ZEVA_LAYOUT_RGBA32), ZEVA_SUCCESS);
    EXPECT_EQ(0, std::memcmp(out, second, 8));

    // Refused arguments leave the image as it was.
    EXPECT_EQ(ZEVA_AssignImageFromBuffer(h, nullptr, 1, 2, 4, ZEVA_LAYOUT_RGBA32), ZEVA_E_BAD_ARGUMENT);
    // A scan line of 3 is below 1 x 4 bytes.
    EXPECT_EQ(ZEVA_AssignImageFromBuffer(h, second, 1, 2, 3, ZEVA_LAYOUT_RGBA32), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_AssignImageFromBuffer(h, second, -1, 2, 4, ZEVA_LAYOUT_RGBA32), ZEVA_E_BAD_ARGUMENT);
    // 46341 x 46341 x 4 bytes is beyond an int.
    EXPECT_EQ(ZEVA_AssignImageFromBuffer(h, second, 46341, 46341, 46341 * 4, ZEVA_LAYOUT_RGBA32),
              ZEVA_E_BAD_ARGUMENT);
    // h + 1 is not a loaded handle.
    EXPECT_EQ(ZEVA_AssignImageFromBuffer(h + 1, second, 1, 2, 4, ZEVA_LAYOUT_RGBA32), ZEVA_E_BAD_ARGUMENT);
    // Width still 1 and the bytes still those of second show that no refused call touched the
    // image.
    ZEVA_GetImageWidth(h, &w);
    EXPECT_EQ(w, 1);
    ASSERT_EQ(ZEVA_SaveImageToBuffer(h, out, ZEVA_LAYOUT_RGBA32), ZEVA_SUCCESS);
    EXPECT_EQ(0, std::memcmp(out, second, 8));
}

// A handle whose storage holds the new picture takes it in place: same
// storage, the new pixels, zero bytes past each row's pixels as in fresh
// storage, and no stale grey copy. Storage that does not fit (larger, far
// smaller, another mode) is made anew; the pixels are right either way.
TEST_F(RawBuffers, AssignReusesStorageThatFits) {
    // reused says whether assign is expected to keep the storage pointer; each case starts from a
    // 37 x 21 RGB24 image.
    struct Case {
        int width, height;
        ZEVA_PIXEL_LAYOUT layout;
        bool reused;
    };
    // GREY8 37 x 21 is stored as RGB24 and so fits the same storage, and 33 x 20 is smaller and
    // still reused; 41 x 21 is wider, 10 x 10 counts as far smaller, and RGBA32 is another mode.
    const Case cases[] = {{37, 21, ZEVA_LAYOUT_RGB24, true},   {37, 21, ZEVA_LAYOUT_GREY8, true},
                          {33, 20, ZEVA_LAYOUT_RGB24, true},   {41, 21, ZEVA_LAYOUT_RGB24, false},
                          {10, 10, ZEVA_LAYOUT_RGB24, false},  {37, 21, ZEVA_LAYOUT_RGBA32, false}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> before = pattern(size_t(37) * 21 * 3, 1);
        ZEVA_ImageHandle h;
        ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, before.data(), 37, 21, 37 * 3, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
        // A grey copy is made both before and after the storage is scribbled, so one exists when
        // assign runs and assign must drop it.
        ASSERT_EQ(ZEVA_CreateGrayscaleMode(h), ZEVA_SUCCESS);
        unsigned char* storage = nullptr;
        int w, hh, scan;
        ZEVA_PIXEL_LAYOUT layout;
        ASSERT_EQ(ZEVA_GetImageData(h, &storage, &w, &hh, &scan, &layout), ZEVA_SUCCESS);
        std::memset(storage, 0xEE, size_t(scan) * size_t(hh));  // padding included
        ASSERT_EQ(ZEVA_CreateGrayscaleMode(h), ZEVA_SUCCESS);

        // hostScan adds 5 junk bytes after each host row, so assign must honour the scan line.
        const int bpp = bytes_per_pixel(c.layout), hostScan = c.width * bpp + 5;
        const std::vector<uint8_t> host = pattern(size_t(hostScan) * size_t(c.height), 2);
        ASSERT_EQ(ZEVA_AssignImageFromBuffer(h, host.data(), c.width, c.height, hostScan, c.layout), ZEVA_SUCCESS);
        // FindImage exposes the table entry, so the grey copy can be checked directly.
        EXPECT_EQ(zeva::FindImage(h)->grey, nullptr);
        unsigned char* now = nullptr;
        ASSERT_EQ(ZEVA_GetImageData(h, &now, &w, &hh, &scan, &layout), ZEVA_SUCCESS);
        EXPECT_EQ(now == storage, c.reused) << c.width << "x" << c.height << " layout " << int(c.layout);
        ASSERT_EQ(w, c.width);
        ASSERT_EQ(hh, c.height);
        // Picture row y is stored bottom-up; its pixels, then zeros.
        const int pixelBytes = c.layout == ZEVA_LAYOUT_RGBA32 ? 4 : 3;
        for (int y = 0; y < c.height; ++y) {
            const unsigned char* row = now + size_t(c.height - 1 - y) * size_t(scan);
            const uint8_t* src = host.data() + size_t(y) * size_t(hostScan);
            // Grey input is stored as three equal channels, so every byte of pixel x compares with
            // src[x]; other layouts compare byte for byte.
            for (int x = 0; x < c.width; ++x)
                for (int k = 0; k < pixelBytes; ++k)
                    ASSERT_EQ(row[x * pixelBytes + k], c.layout == ZEVA_LAYOUT_GREY8 ? src[x] : src[x * bpp + k])
                        << x << "," << y;
            // Padding must read zero even where the old storage held 0xEE.
            for (int b = c.width * pixelBytes; b < scan; ++b) ASSERT_EQ(row[b], 0) << "padding of row " << y;
        }
        ZEVA_FreeImage(h);
    }
}

// Host buffers over the image's own storage (ZEVA_GetImageData's pixels,
// rows bottom-up): a packed copy saved over it would overwrite rows not yet
// read, spoiling both, so it is refused and the image stays; an image
// assigned from it (its rows read top-down: the picture upside down) comes
// out as from a copy of those bytes. GetImageData's outputs written over
// one another are refused.
TEST_F(RawBuffers, BuffersOverTheImagesOwnStorage) {
    const int w = 7, h = 5;
    const std::vector<uint8_t> picture = pattern(size_t(w) * h * 3, 4);
    ZEVA_ImageHandle image, copy;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&image, picture.data(), w, h, w * 3, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    unsigned char* storage = nullptr;
    int width, height, scan;
    ZEVA_PIXEL_LAYOUT layout;
    ASSERT_EQ(ZEVA_GetImageData(image, &storage, &width, &height, &scan, &layout), ZEVA_SUCCESS);
    // Snapshot of the storage, padding included, taken before any call that might change it.
    const std::vector<uint8_t> stored(storage, storage + size_t(scan) * h);

    // A packed RGB24 save would write 7*3*5 = 105 bytes starting at the storage itself; GREY8 at
    // an offset inside the storage overlaps it too.
    EXPECT_EQ(ZEVA_SaveImageToBuffer(image, storage, ZEVA_LAYOUT_RGB24), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SaveImageToBuffer(image, storage + scan * 2 + 1, ZEVA_LAYOUT_GREY8), ZEVA_E_BAD_ARGUMENT);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), storage));

    // The copy reads the snapshot top-down with the storage's scan line, the same bytes that
    // assign will read from the live storage.
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&copy, stored.data(), w, h, scan, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_AssignImageFromBuffer(image, storage, w, h, scan, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    std::vector<uint8_t> got(picture.size()), want(picture.size());
    ASSERT_EQ(ZEVA_SaveImageToBuffer(image, got.data(), ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SaveImageToBuffer(copy, want.data(), ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    EXPECT_EQ(got, want);

    // With 8-byte pointers and 4-byte ints, words[1] occupies the upper half of pixels, so passing
    // both as outputs makes the pixel and width outputs overlap.
    union {
        unsigned char* pixels;
        int words[2];
    } both;
    both.pixels = nullptr;
    int shared = -1;
    EXPECT_EQ(ZEVA_GetImageData(image, &both.pixels, &both.words[1], &height, &scan, &layout), ZEVA_E_BAD_ARGUMENT);
    // Width and height given the same int also overlap and are refused.
    EXPECT_EQ(ZEVA_GetImageData(image, &storage, &shared, &shared, &scan, &layout), ZEVA_E_BAD_ARGUMENT);
    // Neither refusal may write any output.
    EXPECT_EQ(both.pixels, nullptr);
    EXPECT_EQ(shared, -1);
    ZEVA_FreeImage(image);
    ZEVA_FreeImage(copy);
}

TEST_F(RawBuffers, SaveAndGetDataRefuseBadArguments) {
    ZEVA_ImageHandle h;
    // An empty image: GetImageData below reports it as 0 x 0.
    ASSERT_EQ(ZEVA_CreateEmptyImage(&h), ZEVA_SUCCESS);
    uint8_t out[4] = {7, 7, 7, 7};
    EXPECT_EQ(ZEVA_SaveImageToBuffer(h, nullptr, ZEVA_LAYOUT_RGB24), ZEVA_E_BAD_ARGUMENT);
    // h + 1 is not a loaded handle.
    EXPECT_EQ(ZEVA_SaveImageToBuffer(h + 1, out, ZEVA_LAYOUT_RGB24), ZEVA_E_BAD_ARGUMENT);
    // An empty image saves nothing.
    EXPECT_EQ(ZEVA_SaveImageToBuffer(h, out, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    EXPECT_EQ(out[0], 7);

    unsigned char* pixels;
    int w, hh, scan;
    ZEVA_PIXEL_LAYOUT layout;
    EXPECT_EQ(ZEVA_GetImageData(h + 1, &pixels, &w, &hh, &scan, &layout), ZEVA_E_BAD_ARGUMENT);
    // Each of the five output pointers is refused when null, one at a time.
    EXPECT_EQ(ZEVA_GetImageData(h, nullptr, &w, &hh, &scan, &layout), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetImageData(h, &pixels, nullptr, &hh, &scan, &layout), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetImageData(h, &pixels, &w, nullptr, &scan, &layout), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetImageData(h, &pixels, &w, &hh, nullptr, &layout), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetImageData(h, &pixels, &w, &hh, &scan, nullptr), ZEVA_E_BAD_ARGUMENT);
    ASSERT_EQ(ZEVA_GetImageData(h, &pixels, &w, &hh, &scan, &layout), ZEVA_SUCCESS);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(hh, 0);
}

// A packed copy that an int cannot size is refused, not wrapped. The image
// has no buffer; only its size counts here.
TEST_F(RawBuffers, PackedSizesBeyondIntAreRefused) {
    auto big = std::make_unique<TIppiImage>(TIM_RGB_8U);
    big->width = 30000;
    big->height = 20000;  // 2.4e9 bytes as RGBA32, 1.8e9 as RGB24
    ZEVA_ImageHandle h = adopt(std::move(big));
    int size = -1;
    // 30000 x 20000 x 4 = 2.4e9 exceeds the int maximum 2147483647, so the query is refused and
    // size keeps -1.
    EXPECT_EQ(ZEVA_GetImageBufferSize(h, &size, ZEVA_LAYOUT_RGBA32), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(size, -1);
    // At 3 bytes a pixel, 1.8e9 fits in an int.
    EXPECT_EQ(ZEVA_GetImageBufferSize(h, &size, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    EXPECT_EQ(size, 1800000000);
    uint8_t out[4];
    // The same int limit refuses the RGBA32 save; out has room for only 4 bytes.
    EXPECT_EQ(ZEVA_SaveImageToBuffer(h, out, ZEVA_LAYOUT_RGBA32), ZEVA_E_BAD_ARGUMENT);
}

}  // namespace
