// The detection pass around the network: working size and canvas, scaling,
// back-mapping, weighted suppression, squaring and the level conversions;
// and images that are empty, one pixel thin or very long.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "detection/detect_pass.h"
#include "detection/face_detector.h"
#include "detection/layers_holder.h"
#include "zeva.h"

namespace {

TEST(DetectionPass, WorkingSizeAndCanvas) {
    struct C {
        int resizeWidth, working, canvas;
    } cases[] = {{384, 768, 768}, {100, 192, 256}, {20, 64, 128}, {600, 1024, 1024},
                 {0, 64, 128},    {-5, 64, 128},   {1 << 30, 1024, 1024}, {-(1 << 30), 64, 128}};
    for (const auto& c : cases) {
        EXPECT_EQ(detection_working_size(c.resizeWidth), c.working) << c.resizeWidth;
        EXPECT_EQ(detection_canvas_side(c.working), c.canvas) << c.resizeWidth;
    }
    EXPECT_NEAR(detection_scale(640, 768, 768), 853.3333f, 1e-3);
}

// An image whose every pixel holds its own column in byte 0 and its
// picture row in byte 1.
void fill_coordinates(TIppiImage& img, int w, int h) {
    ASSERT_TRUE(img.AllocNew(w, h));
    const int bpp = BytesPerPixel(img.mode);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = img.PictureRow(y) + int64_t(x) * bpp;
            p[0] = uint8_t(x);
            if (bpp > 1) p[1] = uint8_t(y);
        }
}

TEST(DetectionPass, ShrinkingSizesAndThinImages) {
    struct C {
        int w, h, target, ow, oh;
    } cases[] = {{2000, 1000, 768, 768, 384}, {3000, 1, 768, 768, 2}, {16000, 20, 768, 768, 2},
                 {20, 16000, 768, 2, 768},    {1, 3000, 64, 2, 64},   {500, 500, 256, 256, 256}};
    for (const auto& c : cases) {
        TIppiImage src(TIM_RGB_8U), dst(TIM_RGB_8U);
        fill_coordinates(src, c.w, c.h);
        fast_resize(src, dst, c.target);
        ASSERT_EQ(dst.width, c.ow) << c.w << "x" << c.h;
        ASSERT_EQ(dst.height, c.oh) << c.w << "x" << c.h;
        // every sample comes from inside the source
        for (int y = 0; y < dst.height; ++y)
            for (int x = 0; x < dst.width; ++x) {
                const uint8_t* p = dst.PictureRow(y) + 3 * x;
                if (c.w <= 256) {
                    EXPECT_LT(p[0], c.w);
                }
                if (c.h <= 256) {
                    EXPECT_LT(p[1], c.h);
                }
            }
    }
}

TEST(DetectionPass, EnlargingUsesTheImagingLayer) {
    TIppiImage src(TIM_RGB_8U), dst(TIM_RGB_8U);
    fill_coordinates(src, 640, 480);
    fast_resize(src, dst, 768);
    EXPECT_EQ(dst.width, 768);
    EXPECT_EQ(dst.height, 576);
    TIppiImage tiny(TIM_GRAY_8U), out(TIM_GRAY_8U);
    fill_coordinates(tiny, 1, 1);
    fast_resize(tiny, out, 64);
    EXPECT_EQ(out.width, 64);
    EXPECT_EQ(out.height, 64);
}

TEST(DetectionPass, CanvasChannelsByMode) {
    for (TIppiImageMode mode : {TIM_RGB_8U, TIM_RGBA_8U, TIM_GRAY_8U}) {
        TIppiImage img(mode);
        ASSERT_TRUE(img.AllocNew(200, 100));
        const int bpp = BytesPerPixel(mode);
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 200; ++x)
                for (int k = 0; k < bpp; ++k) img.PictureRow(y)[x * bpp + k] = uint8_t(10 * (k + 1) + (y == 99));
        DetectionCanvas dc;
        ASSERT_TRUE(build_detection_canvas(img, 128, dc));
        EXPECT_EQ(dc.side, 128);
        EXPECT_EQ(dc.valid.x, 128);
        EXPECT_EQ(dc.valid.y, 64);
        // the bottom picture row is sampled (rows are stepped from the bottom)
        const uint8_t* top = dc.canvas.row(63);
        const uint8_t* next = dc.canvas.row(62);
        if (mode == TIM_GRAY_8U) {
            EXPECT_EQ(top[0], 11);
            EXPECT_EQ(top[2], 11);
        } else {
            EXPECT_EQ(top[0], 11);  // the picture's last row on the canvas' row 63
            EXPECT_EQ(next[0], 10);
            EXPECT_EQ(top[1], 21);
            EXPECT_EQ(top[2], 31);
            EXPECT_EQ(top[3], 11);  // alpha dropped
        }
        EXPECT_EQ(dc.canvas.row(64)[0], 0);  // black below the picture
    }
}

// The canvas of a shrunk picture is sampled from it directly, and an RGB
// picture is enlarged straight into the canvas: both must equal
// fast_resize's picture copied onto a black canvas, margins included.
// Tile views (which share their parent's rows) are scaled the same way.
TEST(DetectionPass, CanvasEqualsTheScaledPictureOnBlack) {
    struct C {
        int w, h, a;
        bool view;  // a view of the middle of a larger picture
    } cases[] = {{2000, 1000, 768, false}, {333, 777, 256, false}, {1000, 3, 128, false}, {517, 517, 64, false},
                 {640, 480, 768, false},   {300, 500, 768, false}, {97, 41, 128, false},  {64, 64, 64, false},
                 {450, 300, 768, true},    {1500, 900, 768, true}};
    for (TIppiImageMode mode : {TIM_RGB_8U, TIM_RGBA_8U, TIM_GRAY_8U})
        for (const C& c : cases) {
            const int pw = c.view ? c.w + 61 : c.w, ph = c.view ? c.h + 43 : c.h;
            TIppiImage parent(mode);
            ASSERT_TRUE(parent.AllocNew(pw, ph));
            const int bpp = BytesPerPixel(mode);
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw * bpp; ++x) parent.PictureRow(y)[x] = uint8_t(x * 7 + y * 13 + 1 + (x * y) % 29);
            FaceDetector::SubImage view(&parent, 37, 21, c.w, c.h);
            TIppiImage& img = c.view ? static_cast<TIppiImage&>(view) : parent;
            TIppiImage scaled(mode);
            scaled.floorResize = true;
            fast_resize(img, scaled, c.a);
            const int side = detection_canvas_side(c.a);
            std::vector<uint8_t> expected(size_t(side) * side * 3, 0);
            for (int y = 0; y < scaled.height; ++y)
                for (int x = 0; x < scaled.width; ++x)
                    for (int k = 0; k < 3; ++k)
                        expected[(size_t(y) * side + x) * 3 + k] = scaled.PictureRow(y)[x * bpp + (bpp == 1 ? 0 : k)];
            DetectionCanvas dc;
            ASSERT_TRUE(build_detection_canvas(img, c.a, dc));
            ASSERT_EQ(dc.side, side);
            EXPECT_EQ(dc.valid.x, scaled.width);
            EXPECT_EQ(dc.valid.y, scaled.height);
            ASSERT_EQ(dc.canvas.pixels.size(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dc.canvas.pixels.begin()))
                << "mode " << mode << ", " << c.w << "x" << c.h << " at " << c.a;
        }
}

TEST(DetectionPass, EmptyThinAndOutOfRangeInputs) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    layers_holder model = layers_holder::builtin();
    TIppiImage empty(TIM_RGB_8U);
    EXPECT_TRUE(detect_at_working_size(empty, *model.layers, model.boxes, 768).empty());
    EXPECT_TRUE(detectFace(nullptr, *model.layers, model.boxes, 384).empty());
    TIppiImage zeroWide(TIM_RGB_8U);
    ASSERT_TRUE(zeroWide.AllocNew(0, 50));
    EXPECT_TRUE(detect_at_working_size(zeroWide, *model.layers, model.boxes, 768).empty());
    // very long, thin images run without reading outside them
    for (auto [w, h] : {std::pair{3000, 1}, std::pair{16000, 20}, std::pair{1, 2000}, std::pair{1, 1}, std::pair{2, 1}}) {
        TIppiImage thin(TIM_RGB_8U);
        fill_coordinates(thin, w, h);
        detect_at_working_size(thin, *model.layers, model.boxes, 768);
    }
    TIppiImage img(TIM_RGB_8U);
    fill_coordinates(img, 300, 200);
    for (int bad : {0, 32, 63, 1025, 4096, -768}) {
        DetectionCanvas dc;
        EXPECT_FALSE(build_detection_canvas(img, bad, dc)) << bad;
        EXPECT_TRUE(detect_at_working_size(img, *model.layers, model.boxes, bad).empty()) << bad;
    }
    TIppiImage floats(TIM_RGB_32F);
    ASSERT_TRUE(floats.AllocNew(300, 200));
    EXPECT_TRUE(detect_at_working_size(floats, *model.layers, model.boxes, 128).empty());
    ZEVA_Finalize();
}

TEST(DetectionPass, BackMappingKeepsCentresUpToTheFarEdges) {
    // centres at x = 100 (on the edge), 100.5 (beyond), -10 (before the left edge)
    std::vector<FaceRect> found = {{90, 0, 110, 10, 0.9f}, {90.5f, 0, 110.5f, 10, 0.9f}, {-20, 0, 0, 10, 0.9f},
                                   {NAN, 0, 1, 1, 0.9f}};
    auto kept = map_to_image(found, 1.f, 100, 50);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].x1, 90.f);
    EXPECT_EQ(kept[1].x1, -20.f);
    auto scaled = map_to_image({{0.5f, 0.25f, 0.75f, 0.5f, 0.8f}}, 2.f, 100, 100);
    ASSERT_EQ(scaled.size(), 1u);
    EXPECT_EQ(scaled[0].x2, 1.5f);
    EXPECT_EQ(scaled[0].score, 0.8f);
}

TEST(Suppression, HandMadeLists) {
    EXPECT_TRUE(nonMaximumSuppression({}, 0.35f).empty());
    auto one = nonMaximumSuppression({{1, 2, 3, 4, 0.7f}}, 0.35f);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FLOAT_EQ(one[0].x1, 1.f);
    EXPECT_FLOAT_EQ(one[0].y2, 4.f);
    EXPECT_EQ(one[0].score, 0.7f);

    // IoU 1/3, half of each inside the other: two clusters, the higher score first
    auto two = nonMaximumSuppression({{5, 0, 15, 10, 0.6f}, {0, 0, 10, 10, 0.9f}}, 0.35f);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].score, 0.9f);
    EXPECT_EQ(two[1].score, 0.6f);

    // IoU above 0.35: one box 0.6 of the way from the second to the first
    FaceRect a{0, 0, 10, 10, 0.9f}, b{2, 1, 12, 11, 0.6f};
    auto merged = nonMaximumSuppression({b, a}, 0.35f);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_FLOAT_EQ(merged[0].x1, b.x1 + 0.6f * (a.x1 - b.x1));
    EXPECT_FLOAT_EQ(merged[0].y1, b.y1 + 0.6f * (a.y1 - b.y1));
    EXPECT_FLOAT_EQ(merged[0].x2, b.x2 + 0.6f * (a.x2 - b.x2));
    EXPECT_EQ(merged[0].score, 0.9f);

    // a small box inside a large one with a low IoU: the lower score goes
    FaceRect big{0, 0, 100, 100, 0.9f}, small{10, 10, 30, 30, 0.5f};
    auto r1 = nonMaximumSuppression({big, small}, 0.35f);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r1[0].x2, 100.f);
    big.score = 0.4f;
    auto r2 = nonMaximumSuppression({big, small}, 0.35f);
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r2[0].x2, 30.f);

    // equal scores: the later index leads
    auto tie = nonMaximumSuppression({{0, 0, 1, 1, 0.5f}, {50, 50, 51, 51, 0.5f}}, 0.35f);
    ASSERT_EQ(tie.size(), 2u);
    EXPECT_EQ(tie[0].x1, 50.f);

    // scores that are not numbers do not upset the ordering
    std::vector<FaceRect> odd;
    for (int i = 0; i < 50; ++i) odd.push_back({float(i), 0, float(i) + 5, 5, i % 3 ? 0.5f : NAN});
    EXPECT_FALSE(nonMaximumSuppression(odd, 0.35f).empty());
}

TEST(Suppression, SquareFaceBox) {
    FaceRect r{0, 0, 100, 100, 0.9f};
    square_face_box(r);
    EXPECT_NEAR(r.x1, 50.4542f - 53.1448f, 1e-4);
    EXPECT_NEAR(r.y1, 37.6252f - 53.1448f, 1e-4);
    EXPECT_NEAR(r.x2 - r.x1, 106.2896f, 1e-4);
    EXPECT_NEAR(r.y2 - r.y1, 106.2896f, 1e-4);
    EXPECT_EQ(r.score, 0.9f);
}

TEST(ThresholdLevels, ConversionsBothWays) {
    EXPECT_EQ(thresholdToConf(0), 0.4f);
    EXPECT_EQ(thresholdToConf(-3), 0.4f);
    EXPECT_EQ(thresholdToConf(4), 0.871429f);
    EXPECT_NEAR(thresholdToConf(8), 0.9571426f, 1e-7);
    EXPECT_EQ(thresholdToConf(9), 0.978571f);
    EXPECT_NEAR(thresholdToConf(38), 0.9992857f, 1e-7);
    EXPECT_EQ(thresholdToConf(39), 1.0f);
    EXPECT_EQ(thresholdToConf(100), 1.0f);
    struct C {
        float score;
        int level;
    } cases[] = {{0.5f, 1}, {0.9f, 5}, {0.95f, 7}, {0.99f, 25}, {1.0f, 38}, {1.5f, 39}, {-1.f, 1}, {NAN, 1}};
    for (const auto& c : cases) EXPECT_EQ(confToThresh(c.score), c.level) << c.score;
    for (int k = 2; k <= 38; ++k) {
        EXPECT_EQ(confToThresh(thresholdToConf(k)), k - 1) << k;  // at the level's score: the level below
        EXPECT_EQ(confToThresh(std::nextafter(thresholdToConf(k), 2.f)), k) << k;
    }
}

}  // namespace
