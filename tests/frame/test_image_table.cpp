#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "detection/detection_warm_up.h"
#include "frame/image_table.h"
#include "host/host_children.h"
#include "pool/page_store.h"
#include "zeva.h"
#include "library_test.h"

namespace {

class ImageTable : public LibraryTest {
protected:

    static ZEVA_ImageHandle create() {
        ZEVA_ImageHandle h = 0xdeadbeef;
        EXPECT_EQ(ZEVA_CreateEmptyImage(&h), ZEVA_SUCCESS);
        return h;
    }
};

TEST_F(ImageTable, HandlesAreReusedLowestFirst) {
    EXPECT_EQ(create(), 0u);
    EXPECT_EQ(create(), 1u);
    EXPECT_EQ(create(), 2u);
    EXPECT_EQ(create(), 3u);
    ASSERT_EQ(ZEVA_FreeImage(2), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_FreeImage(1), ZEVA_SUCCESS);
    EXPECT_EQ(create(), 1u);
    EXPECT_EQ(create(), 2u);
    EXPECT_EQ(create(), 4u);
    EXPECT_EQ(zeva::ImageTableLength(), 5u);
}

TEST_F(ImageTable, HandlesStartAtZeroAfterShutdown) {
    create();
    create();
    create();
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    EXPECT_EQ(zeva::ImageTableLength(), 0u);
    EXPECT_EQ(create(), 0u);
    int w = -1;
    EXPECT_EQ(ZEVA_GetImageWidth(1, &w), ZEVA_E_BAD_ARGUMENT);
}

TEST_F(ImageTable, NewImageIsEmptyRgb) {
    ZEVA_ImageHandle h = create();
    int w = -1, hgt = -1;
    EXPECT_EQ(ZEVA_GetImageWidth(h, &w), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_GetImageHeight(h, &hgt), ZEVA_SUCCESS);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(hgt, 0);
    ippiImgStruct* slot = zeva::FindImage(h);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->image->mode, TIM_RGB_8U);
    EXPECT_EQ(slot->grey, nullptr);
}

TEST_F(ImageTable, FreeingUnknownOrFreedHandlesSucceeds) {
    ZEVA_ImageHandle h = create();
    for (ZEVA_ImageHandle handle : {h, h, ZEVA_ImageHandle(7), ZEVA_ImageHandle(0xffffffffu)})
        EXPECT_EQ(ZEVA_FreeImage(handle), ZEVA_SUCCESS) << handle;
}

// Every look-up of a handle that names no image is refused.
TEST_F(ImageTable, LookUpsOfInvalidHandlesAreRefused) {
    ZEVA_ImageHandle live = create();
    ZEVA_ImageHandle freed = create();
    ASSERT_EQ(ZEVA_FreeImage(freed), ZEVA_SUCCESS);
    const ZEVA_ImageHandle invalid[] = {freed, 2, 1000, 0x7fffffffu, 0xffffffffu};
    for (ZEVA_ImageHandle h : invalid) {
        int v = 12345;
        EXPECT_EQ(ZEVA_GetImageWidth(h, &v), ZEVA_E_BAD_ARGUMENT) << h;
        EXPECT_EQ(ZEVA_GetImageHeight(h, &v), ZEVA_E_BAD_ARGUMENT) << h;
        EXPECT_EQ(v, 12345);
        EXPECT_EQ(ZEVA_CreateGrayscaleMode(h), ZEVA_E_BAD_ARGUMENT) << h;
        EXPECT_EQ(zeva::FindImage(h), nullptr);
        IncImagesReads();
        EXPECT_FALSE(ValidImage(h));
        EXPECT_EQ(GetIppiImage(h), nullptr);
        DecImagesReads();
    }
    ippiImgStruct* slots[2];
    const ZEVA_ImageHandle pair[] = {live, freed};
    EXPECT_FALSE(zeva::FindImages(pair, slots, 2));
    const ZEVA_ImageHandle same[] = {live, live};
    ASSERT_TRUE(zeva::FindImages(same, slots, 2));
    EXPECT_EQ(slots[0], slots[1]);
    EXPECT_EQ(GetImagesReads(), 0);
}

TEST_F(ImageTable, NullResultPointersAreRefused) {
    ZEVA_ImageHandle h = create();
    EXPECT_EQ(ZEVA_CreateEmptyImage(nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetImageWidth(h, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetImageHeight(h, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(zeva::ImageTableLength(), 1u);
}

// A freed large picture's storage is kept for the next one, and goes back to
// the system at the first call of any ZEVA_ function once it has been idle
// for its time: a host that goes on with small pictures does not hold it.
TEST_F(ImageTable, IdleLargePictureStorageGoesBackAtTheNextCall) {
    if (host_children::kAddressSanitizer)
        GTEST_SKIP() << "under AddressSanitizer freed storage goes to free, none is kept";
    const std::vector<unsigned char> pixels(size_t(1200) * 900 * 3, 90);
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"ZEVA_GetNumThreads", [] { int threads = 0; ZEVA_GetNumThreads(&threads); }},
        {"ZEVA_GetVersionInfo", [] { const char* text = nullptr; ZEVA_GetVersionInfo(&text); }},
        {"ZEVA_FreeMJpegFrame", [] { char* frame = nullptr; ZEVA_FreeMJpegFrame(&frame); }},
        {"ZEVA_resData", [] { (void)ZEVA_resData("MW"); }},
        {"ZEVA_InitializeAttributeDetection", [] { ZEVA_InitializeAttributeDetection(); }},
    };
    finish_detection_warm_up();  // it gives back pages of its own meanwhile (the detector's storage)
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        page_store::release_kept();
        page_store::Clock::time_point freed;
        {
            const page_store::IdleHold hold;  // not idle yet, however long the calls take
            ZEVA_ImageHandle large = 0;
            ASSERT_EQ(ZEVA_LoadImageFromBuffer(&large, pixels.data(), 1200, 900, 1200 * 3, ZEVA_LAYOUT_RGB24),
                      ZEVA_SUCCESS);
            ASSERT_EQ(ZEVA_FreeImage(large), ZEVA_SUCCESS);
            freed = page_store::Clock::now();
            ASSERT_GE(page_store::usage().kept, pixels.size());
            call.second();
            EXPECT_GE(page_store::usage().kept, pixels.size()) << "not idle yet";
        }
        while (page_store::Clock::now() - freed < page_store::idle_release())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        call.second();
        EXPECT_LT(page_store::usage().kept, pixels.size());
    }
}

#if HOST_CHILDREN_ADDRESS_SANITIZER
// Under AddressSanitizer a picture's storage holds its rows and nothing
// more, however large the picture: a host that writes one byte past the
// last row of ZEVA_GetImageData's pixels, or reads them once the handle is
// freed, is reported. So is one that writes past the rows of a picture
// taken in place into the larger storage of the one before.
TEST_F(ImageTable, HostAccessesOutsideThePixelsAreReportedUnderAddressSanitizer) {
    // The library's threads are running: the child starts afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int width, height;
        int before;  // width of a picture whose storage the handle holds first, or 0
        const char* pastTheRows;
    };
    const Case cases[] = {
        {400, 400, 0, "heap-buffer-overflow"},
        {1000, 1000, 0, "heap-buffer-overflow"},
        {3000, 3000, 0, "heap-buffer-overflow"},
        {1000, 1000, 1100, "use-after-poison"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " after width " << c.before);
        const std::vector<unsigned char> rgb(size_t(std::max(c.width, c.before)) * c.height * 3, 77);
        ZEVA_ImageHandle h;
        if (c.before) {
            ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, rgb.data(), c.before, c.height, c.before * 3, ZEVA_LAYOUT_RGB24),
                      ZEVA_SUCCESS);
            ASSERT_EQ(ZEVA_AssignImageFromBuffer(h, rgb.data(), c.width, c.height, c.width * 3, ZEVA_LAYOUT_RGB24),
                      ZEVA_SUCCESS);
        } else {
            ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, rgb.data(), c.width, c.height, c.width * 3, ZEVA_LAYOUT_RGB24),
                      ZEVA_SUCCESS);
        }
        unsigned char* pixels = nullptr;
        int width = 0, height = 0, scan = 0;
        ZEVA_PIXEL_LAYOUT layout;
        ASSERT_EQ(ZEVA_GetImageData(h, &pixels, &width, &height, &scan, &layout), ZEVA_SUCCESS);
        ASSERT_EQ(height, c.height);
        volatile unsigned char* const first = pixels;
        volatile unsigned char* const pastTheRows = pixels + size_t(scan) * size_t(height);
        pastTheRows[-1] = 1;  // the last row's last byte is the host's
        EXPECT_DEATH(*pastTheRows = 1, std::string("AddressSanitizer: ") + c.pastTheRows);
        ASSERT_EQ(ZEVA_FreeImage(h), ZEVA_SUCCESS);
        EXPECT_DEATH((void)*first, "AddressSanitizer: heap-use-after-free");
    }
}
#endif

TEST(ImageTableUninitialised, CallsAreRefused) {
    ZEVA_ImageHandle h;
    int v;
    EXPECT_EQ(ZEVA_CreateEmptyImage(&h), ZEVA_E_GENERAL);
    EXPECT_EQ(ZEVA_FreeImage(0), ZEVA_E_GENERAL);
    EXPECT_EQ(ZEVA_GetImageWidth(0, &v), ZEVA_E_GENERAL);
    EXPECT_EQ(ZEVA_CreateGrayscaleMode(0), ZEVA_E_GENERAL);
}

TEST_F(ImageTable, GreyCopyIsMadeOnceAndDroppedByWrites) {
    const uint8_t rgb[2 * 3] = {10, 20, 30, 255, 255, 255};
    ZEVA_ImageHandle h;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, rgb, 2, 1, 6, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    ippiImgStruct* slot = zeva::FindImage(h);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->grey, nullptr);
    ASSERT_EQ(ZEVA_CreateGrayscaleMode(h), ZEVA_SUCCESS);
    TIppiImage* grey = slot->grey;
    ASSERT_NE(grey, nullptr);
    EXPECT_EQ(grey->mode, TIM_GRAY_8U);
    EXPECT_EQ(grey->data[0], 18);
    EXPECT_EQ(grey->data[1], 255);
    ASSERT_EQ(ZEVA_CreateGrayscaleMode(h), ZEVA_SUCCESS);
    EXPECT_EQ(slot->grey, grey);
    EXPECT_EQ(zeva::GreyCopy(slot), grey);

    // A write through the table's look-up drops it.
    EXPECT_EQ(zeva::FindImageForWriting(h), slot);
    EXPECT_EQ(slot->grey, nullptr);

    // So do the raw-buffer writers.
    zeva::GreyCopy(slot);
    ASSERT_EQ(ZEVA_AssignImageFromBuffer(h, rgb, 1, 1, 3, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    EXPECT_EQ(slot->grey, nullptr);
    zeva::GreyCopy(slot);
    unsigned char* pixels;
    int w, hh, scan;
    ZEVA_PIXEL_LAYOUT layout;
    ASSERT_EQ(ZEVA_GetImageData(h, &pixels, &w, &hh, &scan, &layout), ZEVA_SUCCESS);
    EXPECT_EQ(slot->grey, nullptr);
}

TEST_F(ImageTable, ReplaceImageSwapsTheImageAndDropsTheGreyCopy) {
    ZEVA_ImageHandle h = create();
    ippiImgStruct* slot = zeva::FindImage(h);
    zeva::GreyCopy(slot);
    auto image = std::make_unique<TIppiImage>(TIM_RGBA_8U);
    ASSERT_TRUE(image->AllocNew(3, 2));
    TIppiImage* raw = image.get();
    zeva::ReplaceImage(slot, std::move(image));
    EXPECT_EQ(slot->image, raw);
    EXPECT_EQ(slot->grey, nullptr);
    int w = 0;
    EXPECT_EQ(ZEVA_GetImageWidth(h, &w), ZEVA_SUCCESS);
    EXPECT_EQ(w, 3);
}

// Creation waits while a look-up holds the reader count, and completes once
// the count is back at 0.
TEST_F(ImageTable, CreationWaitsForReaders) {
    IncImagesReads();
    std::atomic<bool> created{false};
    ZEVA_ImageHandle h = 99;
    std::thread writer([&] {
        EXPECT_EQ(ZEVA_CreateEmptyImage(&h), ZEVA_SUCCESS);
        created = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(created.load());
    DecImagesReads();
    writer.join();
    EXPECT_TRUE(created.load());
    EXPECT_EQ(h, 0u);
}

// Several threads create, fill, look up and free handles at once; each
// checks that its own images keep their own pixels, and looks up handles of
// the other threads, which may be valid or not at any moment.
TEST_F(ImageTable, ConcurrentCreateLookUpAndFree) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 400;
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &ready] {
            // Start together so that look-ups and writers really overlap.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            std::mt19937 rng(1234u + t);
            std::vector<ZEVA_ImageHandle> mine;
            for (int round = 0; round < kRounds; ++round) {
                const int width = 1 + (round + t) % 7;
                const uint8_t value = uint8_t(t * 40 + round % 40);
                std::vector<uint8_t> pixels(size_t(width) * 2 * 3, value);
                ZEVA_ImageHandle h;
                if (ZEVA_LoadImageFromBuffer(&h, pixels.data(), width, 2, width * 3, ZEVA_LAYOUT_RGB24) !=
                    ZEVA_SUCCESS) {
                    ++failures;
                    continue;
                }
                mine.push_back(h);
                int w = 0;
                if (ZEVA_GetImageWidth(h, &w) != ZEVA_SUCCESS || w != width) ++failures;
                if (ZEVA_CreateGrayscaleMode(h) != ZEVA_SUCCESS) ++failures;
                std::vector<uint8_t> back(pixels.size());
                if (ZEVA_SaveImageToBuffer(h, back.data(), ZEVA_LAYOUT_RGB24) != ZEVA_SUCCESS || back != pixels)
                    ++failures;
                // Anyone's handle: valid or not, the look-up must answer safely.
                ZEVA_ImageHandle other = rng() % (kThreads * 4);
                int ow;
                int status = ZEVA_GetImageWidth(other, &ow);
                if (status != ZEVA_SUCCESS && status != ZEVA_E_BAD_ARGUMENT) ++failures;
                if (mine.size() > 3 || rng() % 2) {
                    size_t pick = rng() % mine.size();
                    if (ZEVA_FreeImage(mine[pick]) != ZEVA_SUCCESS) ++failures;
                    mine.erase(mine.begin() + pick);
                }
            }
            for (ZEVA_ImageHandle h : mine) ZEVA_FreeImage(h);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetImagesReads(), 0);
    // Everything was freed: every handle is free and the lowest is reused.
    EXPECT_LE(zeva::ImageTableLength(), size_t(kThreads) * 5);
    EXPECT_EQ(create(), 0u);
}

}  // namespace
