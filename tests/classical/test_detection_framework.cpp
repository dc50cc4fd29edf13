/*
 * Tests the detection framework: the power0 level table, face and region cropping with point
 * remapping, refusal of images that are not 128 x 128, window features with float and short dot
 * products, and equal results across thread counts. The fixture crops a test photo to a 128-pixel
 * face. Tests then build a DetectionFramework from that handle and call CalculateFeatures. Only
 * after that do they read windows, dot products or the byte, S1 and LBP maps that call fills.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "classical/power_table.h"
#include "library_test.h"
#include "shared_data.h"
#include "zeva.hpp"

namespace {

class DetectionFrameworkTest : public LibraryTest {
protected:
    // A 128 x 128 face crop of a real photo.
    unsigned face_image() {
        // Places two eye points from the image size alone, both at a third of the height and
        // centred one eighth of the width apart: a 640-wide image gives x 280 and 360. After
        // CropFace the handle holds the 128 x 128 crop, and the caller must free it.
        unsigned h = 0;
        EXPECT_EQ(ZEVA_LoadImageFromFile(&h, ZEVA_SHARED_DIR "/testdata/pair2.jpg"), ZEVA_SUCCESS);
        int w = 0, ht = 0;
        ZEVA_GetImageWidth(h, &w);
        ZEVA_GetImageHeight(h, &ht);
        TPoint eyes[2] = {{w / 2 - w / 16, ht / 3}, {w / 2 + w / 16, ht / 3}};
        EXPECT_EQ(DetectionFramework::CropFace(h, TFacePosition{}, 128, eyes, 2), 0);
        return h;
    }
};

}  // namespace

// Pins the table at the edges of its first and last steps: level 0 to 1 between indices 252 and
// 253, and 10 to 11 between 748235 and 748236. It also checks 999999, the highest index the thread
// test's clamp can produce.
TEST(Power0, Boundaries) {
    const unsigned char* p = classical::power0();
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[252], 0);
    EXPECT_EQ(p[253], 1);
    EXPECT_EQ(p[748235], 10);
    EXPECT_EQ(p[748236], 11);
    EXPECT_EQ(p[999999], 11);
}

// CropFace rewrites every point into crop coordinates, so the third point becomes the crop's
// top-left corner. Calls with one point, with an unknown handle or with a far point must fail and
// leave the points as they were.
TEST_F(DetectionFrameworkTest, CropFaceBox) {
    std::vector<unsigned char> grey(200 * 150);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = (unsigned char)(i % 251);
    unsigned h = 0;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, grey.data(), 200, 150, 200, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
    TPoint pts[3] = {{40, 50}, {60, 50}, {24, 36}};
    ASSERT_EQ(DetectionFramework::CropFace(h, TFacePosition{}, 128, pts, 3), 0);
    int w = 0, ht = 0;
    ZEVA_GetImageWidth(h, &w);
    ZEVA_GetImageHeight(h, &ht);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(ht, 128);
    EXPECT_EQ(pts[0].x, 38);
    EXPECT_EQ(pts[0].y, 33);
    EXPECT_EQ(pts[2].x, 0);  // the box corner
    EXPECT_EQ(pts[2].y, 0);
    EXPECT_NE(DetectionFramework::CropFace(h, TFacePosition{}, 128, pts, 1), 0);
    EXPECT_NE(DetectionFramework::CropFace(9999, TFacePosition{}, 128, pts, 2), 0);
    TPoint far[2] = {{0, 0}, {2147483647, -2147483647}};  // refused, not converted out of range
    EXPECT_NE(DetectionFramework::CropFace(h, TFacePosition{}, 128, far, 2), 0);
    EXPECT_EQ(far[1].x, 2147483647);
    TPoint moved[1] = {{30, 40}};
    // The region 10,20 to 59,49 is inclusive, so the width becomes 59 - 10 + 1 = 50. The point
    // 30,40 moves by the region corner to 20,20.
    ASSERT_EQ(DetectionFramework::CropFeatureRegion(h, moved, 1, 10, 20, 59, 49), 0);
    ZEVA_GetImageWidth(h, &w);
    EXPECT_EQ(w, 50);
    EXPECT_EQ(moved[0].x, 20);
    EXPECT_EQ(moved[0].y, 20);
    ZEVA_FreeImage(h);
}

TEST_F(DetectionFrameworkTest, RefusesImagesThatAreNot128) {
    std::vector<unsigned char> grey(100 * 100, 90);
    unsigned h = 0;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&h, grey.data(), 100, 100, 100, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
    // On this 100 x 100 image CalculateFeatures returns non-zero and allocates no byte maps.
    DetectionFramework f(h);
    EXPECT_NE(f.CalculateFeatures(), 0);
    EXPECT_EQ(f.c1Bytes, nullptr);
    ZEVA_FreeImage(h);
}

TEST_F(DetectionFrameworkTest, WindowsAndDotProducts) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/pair2.jpg");
    const unsigned h = face_image();
    auto f = std::make_unique<DetectionFramework>(h);
    ZEVA_FreeImage(h);  // the framework holds its own copy
    ASSERT_EQ(f->CalculateFeatures(), 0);
    auto feat = std::make_unique<ImageFeature>();
    auto weights = std::make_unique<ImageFeature>();
    std::vector<short> ones(ImageFeature::kSize, 1), w16(ImageFeature::kSize);
    std::mt19937 rng(1);
    for (int i = 0; i < ImageFeature::kSize; ++i) {
        weights->values[i] = float(int(rng() % 2001) - 1000) / 1000.0f;
        w16[i] = short(int(rng() % 2001) - 1000);
    }
    auto allOnes = std::make_unique<ImageFeature>();
    std::fill(allOnes->values, allOnes->values + ImageFeature::kSize, 1.0f);

    // Every window, whether centred, at a corner or on an edge, holds exactly 4275 set cells. The
    // all-ones products in float and short form must therefore equal that count.
    for (auto c : {std::pair<int, int>{0, 0}, {64, 64}, {127, 5}, {33, 127}}) {
        f->GetFeature(c.first, c.second, feat.get());
        int count = 0;
        double dot = 0;
        for (int i = 0; i < ImageFeature::kSize; ++i) {
            ASSERT_TRUE(feat->values[i] == 0.0f || feat->values[i] == 1.0f);
            count += feat->values[i] == 1.0f;
            dot += feat->values[i] * weights->values[i];
        }
        EXPECT_EQ(count, 4275);
        EXPECT_NEAR(f->CalcFeatureDotProduct(c.first, c.second, weights.get()), dot, 1e-2);
        EXPECT_EQ(f->CalcFeatureDotProduct(c.first, c.second, allOnes.get()), 4275.0f);
        EXPECT_EQ(f->CalcFeatureDotProduct(c.first, c.second, ones.data()), 4275);
    }
    // Far outside the image every window cell sits on the edge, in both forms,
    // and the integer form stays inside its padded maps.
    EXPECT_EQ(f->CalcFeatureDotProduct(-50, 400, w16.data()), f->CalcFeatureDotProduct(-40, 300, w16.data()));
    EXPECT_EQ(f->CalcFeatureDotProduct(-50, 400, weights.get()), f->CalcFeatureDotProduct(-40, 300, weights.get()));
    EXPECT_EQ(f->CalcFeatureDotProduct(100000, -100000, ones.data()), 4275);

    // Cropping shifts the window coordinates.
    f->GetFeature(40, 50, feat.get());
    std::vector<float> plain(feat->values, feat->values + ImageFeature::kSize);
    const int plainInt = f->CalcFeatureDotProduct(40, 50, w16.data());
    // With offset 10,20, window 50,70 reads the same cells as the uncropped window 40,50, because
    // the offset is subtracted from the window position.
    f->SetCropping(10, 20, 128, 128);
    f->GetFeature(50, 70, feat.get());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), feat->values));
    EXPECT_EQ(f->CalcFeatureDotProduct(50, 70, w16.data()), plainInt);
    // SetCropping(false) switches the offset off but keeps cropX, so window 40,50 gives the
    // uncropped features again.
    f->SetCropping(false);
    EXPECT_EQ(f->cropX, 10);
    f->GetFeature(40, 50, feat.get());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), feat->values));
}

TEST_F(DetectionFrameworkTest, BitIdenticalAtOneAndEightThreads) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/pair2.jpg");
    const unsigned h = face_image();
    // Each run sets the thread count, builds a fresh framework from the same face, and copies 16
    // byte maps of 158 x 158, 16 S1 maps of 128 x 128 and LBP codes of side 128, 64 and 32.
    auto run = [&](unsigned threads) {
        EXPECT_EQ(ZEVA_SetNumThreads(threads), ZEVA_SUCCESS);
        auto f = std::make_unique<DetectionFramework>(h);
        EXPECT_EQ(f->CalculateFeatures(), 0);
        std::vector<unsigned char> bytes(f->c1Bytes, f->c1Bytes + 16 * 158 * 158);
        const float* maps = &f->hmax->s1Maps[0][0][0];
        std::vector<float> hm(maps, maps + 16 * 128 * 128);
        std::vector<int> lbp;
        for (int k = 0; k < 3; ++k) {
            const int side = 128 >> k;
            lbp.insert(lbp.end(), f->lbpCodes[k], f->lbpCodes[k] + side * side);
        }
        return std::make_tuple(bytes, hm, lbp);
    };
    const auto one = run(1), eight = run(8);
    // The byte maps are power0 levels of the final maps, edges repeated.
    const unsigned char* p0 = classical::power0();
    for (int m = 0; m < 16; ++m)
        for (int y = 0; y < 158; ++y)
            for (int x = 0; x < 158; ++x) {
                // Byte cell x,y reads map cell x - 15, y - 15, clamped to 0..127, so a 15-cell
                // border repeats the edge: cell 157,157 reads 127,127. The value times one
                // million, clamped to 0..999999, indexes power0.
                const float v = std::get<1>(one)[size_t(m) * 128 * 128 + std::clamp(y - 15, 0, 127) * 128 +
                                                 std::clamp(x - 15, 0, 127)];
                const int index = std::clamp(int(v * 1000000.0f), 0, 999999);
                ASSERT_EQ(std::get<0>(one)[size_t(m) * 158 * 158 + y * 158 + x], p0[index]) << m << " " << x << "," << y;
            }
    EXPECT_TRUE(std::get<0>(one) == std::get<0>(eight));
    EXPECT_EQ(0, std::memcmp(std::get<1>(one).data(), std::get<1>(eight).data(), std::get<1>(one).size() * 4));
    EXPECT_TRUE(std::get<2>(one) == std::get<2>(eight));
    ZEVA_FreeImage(h);
}
