// The forward pass on hand-made models and tensors: heads per canvas size,
// the score floor, the extent, decoding and the rectified pooling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "detection/detect_pass.h"
#include "detection/detection_cnn.h"
#include "detection/detection_cnn_weights.h"
#include "detection/detection_warm_up.h"
#include "detection/tensor_allocator.h"
#include "frame/parameters.h"
#include "pool/page_memory.h"
#include "pool/parallel_for.h"
#include "pool/page_store.h"
#include "imaging/cpu_features.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

// Runs one loop on the calling thread and every worker of a pool of
// `threads` at once. A worker makes its scratch ready as it starts, before its first
// loop: once this returns, none of them takes storage any more, however
// late a busy machine started it (a worker starting during a pass would
// take its scratch from the storage made ready for the pass).
void StartEveryWorker(unsigned threads) {
    mt_TaskRipper* pool = current_task_ripper();
    if (!pool) return;
    struct _TaskRunner_ : mt_Task {
        std::atomic<int> arrived{0};
        int all = 1;
        void run(int) override {
            arrived.fetch_add(1);
            while (arrived.load() < all) std::this_thread::yield();
        }
    } runner;
    // (the system may have refused some; workers of a shrink may be leaving)
    runner.all = std::min(int(threads), pool->started_workers() + 1);
    runner.execute(0, runner.all);
}

// A model of the built-in shapes with zero weights: every layer outputs its
// bias, so the heads see constant confidences.
struct ConstantModel {
    std::vector<std::vector<float>> w, b;
    std::vector<CNN_Weights> rec;
    DetectionLayers layers;
    ConstantModel(float background, float face) {
        w.resize(kDetectionLayerCount);
        b.resize(kDetectionLayerCount);
        rec.resize(kDetectionLayerCount);
        for (int i = 0; i < kDetectionLayerCount; ++i) {
            const DetectionLayerShape& s = kDetectionLayerShapes[i];
            w[i].assign(size_t(s.kernel) * s.kernel * s.depth_in * s.count_out, 0.f);
            b[i].assign(s.count_out, 0.f);
            if (std::string(s.name).find("conf_layers") != std::string::npos)
                for (int j = 0; j < s.count_out; ++j) b[i][j] = j % 2 ? face : background;
            rec[i] = CNN_Weights{s.kernel, s.kernel, s.depth_in, s.count_out, s.stride, s.name,
                                 w[i].data(), b[i].data(), 1};
            layers[s.name] = &rec[i];
        }
    }
};

class DetectionNetwork : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS); }
    void TearDown() override { ZEVA_Finalize(); }
};

TEST_F(DetectionNetwork, HeadsPerCanvasSizeInScanOrder) {
    ConstantModel model(0.f, 0.f);  // every score exactly 0.5
    struct C {
        int side;
        size_t head0, head1, head2;
    } cases[] = {{128, 4 * 4 * 21, 0, 0}, {256, 8 * 8 * 21, 4 * 4, 0}, {384, 12 * 12 * 21, 6 * 6, 3 * 3}};
    for (const auto& c : cases) {
        ImageBuff<unsigned char, 3> canvas(c.side, c.side);
        std::vector<int> rows;
        auto found = runDetectionCNN(canvas, model.layers, &defaultBoxes, {c.side, c.side}, &rows);
        ASSERT_EQ(found.size(), c.head0 + c.head1 + c.head2) << c.side;
        for (const FaceRect& r : found) EXPECT_EQ(r.score, 0.5f);
        // head by head, row by row, column by column, anchor by anchor
        const int g0 = c.side / 32;
        for (size_t i = 0; i < c.head0; ++i) {
            const int cell = int(i) / 21, j = int(i) % 21;
            EXPECT_EQ(rows[i], ((cell / g0) * 32 + cell % g0) * 21 + j);
        }
        for (size_t i = 0; i < c.head1; ++i) {
            const int g1 = c.side / 64;
            EXPECT_EQ(rows[c.head0 + i], 21504 + (int(i) / g1) * 16 + int(i) % g1);
        }
        for (size_t i = 0; i < c.head2; ++i) EXPECT_EQ(rows[c.head0 + c.head1 + i], 21760 + (int(i) / 3) * 8 + int(i) % 3);
    }
}

TEST_F(DetectionNetwork, DecodesThePriorWithZeroOffsets) {
    ConstantModel model(0.f, 0.f);
    ImageBuff<unsigned char, 3> canvas(128, 128);
    auto found = runDetectionCNN(canvas, model.layers, &defaultBoxes, {128, 128});
    ASSERT_FALSE(found.empty());
    EXPECT_FLOAT_EQ(found[0].x1, -0.01171875f);
    EXPECT_FLOAT_EQ(found[0].y1, -0.01171875f);
    EXPECT_FLOAT_EQ(found[0].x2, 0.01953125f);
    EXPECT_FLOAT_EQ(found[0].y2, 0.01953125f);
}

TEST_F(DetectionNetwork, ScoreFloorAndExtent) {
    ImageBuff<unsigned char, 3> canvas(256, 256);
    // face logit below background: scores of about 0.38, under the floor
    ConstantModel low(0.f, -0.5f);
    EXPECT_TRUE(runDetectionCNN(canvas, low.layers, &defaultBoxes, {256, 256}).empty());
    // a picture of 100 x 40 pixels: head 0 cells of columns 0..3, rows 0..1;
    // head 1 cells of columns 0..1, row 0
    ConstantModel high(0.f, 0.f);
    std::vector<int> rows;
    auto found = runDetectionCNN(canvas, high.layers, &defaultBoxes, {100, 40}, &rows);
    EXPECT_EQ(found.size(), size_t(4 * 2 * 21 + 2));
    for (int r : rows) {
        if (r >= 21504) {
            EXPECT_LT((r - 21504) % 16, 2);
            EXPECT_EQ((r - 21504) / 16, 0);
        } else {
            EXPECT_LT((r / 21) % 32, 4);
            EXPECT_LT((r / 21) / 32, 2);
        }
    }
    // an empty extent or an empty canvas: nothing
    EXPECT_TRUE(runDetectionCNN(canvas, high.layers, &defaultBoxes, {0, 0}).empty());
    EXPECT_TRUE(runDetectionCNN(ImageBuff<unsigned char, 3>(), high.layers, &defaultBoxes, {0, 0}).empty());
}

// A pass that gets all its storage fresh (the first of a process, or the
// first after the storage was released) finds what warm passes find.
TEST_F(DetectionNetwork, FreshStorageGivesTheWarmResult) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    const std::string path = std::string(ZEVA_SHARED_DIR) + "/testdata/group5.jpg";
    TIppiImage image(TIM_RGB_8U);
    ASSERT_EQ(image.LoadFromJpegFile(const_cast<char*>(path.c_str()), 0), 0) << path;
    finish_detection_warm_up();  // what ZEVA_Initialize started would fill the store again
    for (int size : {768, 1024}) {
        page_store::release_kept();
        EXPECT_EQ(page_store::usage().kept, 0u);
        const page_store::IdleHold hold;  // the fresh pass's storage stays kept for the warm one
        const std::vector<FaceRect> fresh = detect_at_working_size(image, default_layers, &defaultBoxes, size);
        if (!page_memory::kMallocOnly) {
            EXPECT_NE(page_store::usage().kept, 0u);
        }
        const std::vector<FaceRect> warm = detect_at_working_size(image, default_layers, &defaultBoxes, size);
        ASSERT_FALSE(fresh.empty()) << size;
        ASSERT_EQ(fresh.size(), warm.size()) << size;
        EXPECT_EQ(std::memcmp(fresh.data(), warm.data(), fresh.size() * sizeof(FaceRect)), 0) << size;
    }
}

// Storage made ready for a working size serves a whole pass over a real
// picture, on one thread and on all of them: the pass takes no fresh
// blocks. ZEVA_Initialize makes it ready for the working size of the
// current InternalResizeWidth, in the background.
TEST_F(DetectionNetwork, PreparedStorageServesAWholePass) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    const std::string path = std::string(ZEVA_SHARED_DIR) + "/testdata/group5.jpg";
    TIppiImage image(TIM_RGB_8U);
    ASSERT_EQ(image.LoadFromJpegFile(const_cast<char*>(path.c_str()), 0), 0) << path;
    // The storage stays kept from when it is made ready (ZEVA_Initialize's
    // too) to the pass, however long the steps between take.
    const page_store::IdleHold hold;
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    const int initialSize = detection_working_size(get_paramInternalResizeWidth());
    const unsigned all = std::max(2u, std::thread::hardware_concurrency());
    const struct {
        int size;
        unsigned threads;
        bool prepare;  // false: as ZEVA_Initialize left it
    } cases[] = {{initialSize, all, false}, {768, 1, true}, {768, all, true}, {1024, all, true}};
    for (const auto& c : cases) {
        ASSERT_EQ(ZEVA_SetNumThreads(c.threads), ZEVA_SUCCESS);
        if (c.prepare) {
            StartEveryWorker(c.threads);
            page_store::release_kept();
            prepare_detection_storage(default_layers, c.size);
        }
        finish_detection_warm_up();  // its blocks are fresh, the pass's should not be
        const size_t before = tensor_memory::fresh_blocks();
        EXPECT_FALSE(detect_at_working_size(image, default_layers, &defaultBoxes, c.size).empty());
        EXPECT_EQ(tensor_memory::fresh_blocks(), before) << c.size << " on " << c.threads;
    }
}

// A pass that comes right after ZEVA_Initialize, while the warm-up is
// still going, takes over what is left of it: it finds what a warm pass
// finds, and leaves the storage of the working size complete (the next
// pass takes no fresh blocks), on one thread and on all of them.
TEST_F(DetectionNetwork, FirstPassTakesOverTheWarmUp) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    const std::string path = std::string(ZEVA_SHARED_DIR) + "/testdata/group5.jpg";
    TIppiImage image(TIM_RGB_8U);
    ASSERT_EQ(image.LoadFromJpegFile(const_cast<char*>(path.c_str()), 0), 0) << path;
    const int size = detection_working_size(get_paramInternalResizeWidth());
    const std::vector<FaceRect> warm = detect_at_working_size(image, default_layers, &defaultBoxes, size);
    ASSERT_FALSE(warm.empty());
    // What the warm-up and the first pass leave stays kept for the next pass,
    // however long the steps between take.
    const page_store::IdleHold hold;
    for (unsigned threads : {1u, std::max(2u, std::thread::hardware_concurrency())}) {
        ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_SetNumThreads(threads), ZEVA_SUCCESS);
        StartEveryWorker(threads);
        const std::vector<FaceRect> first = detect_at_working_size(image, default_layers, &defaultBoxes, size);
        ASSERT_EQ(first.size(), warm.size()) << threads;
        EXPECT_EQ(std::memcmp(first.data(), warm.data(), warm.size() * sizeof(FaceRect)), 0) << threads;
        finish_detection_warm_up();  // steps under way when the pass began
        const size_t before = tensor_memory::fresh_blocks();
        EXPECT_FALSE(detect_at_working_size(image, default_layers, &defaultBoxes, size).empty());
        EXPECT_EQ(tensor_memory::fresh_blocks(), before) << threads;
    }
}

// The rectified pooling against its definition, on shapes that take both
// the four-channel, four-position path and the remainders.
TEST(RectifiedPooling, MatchesDefinition) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    for (auto [D, W, H, layout] : {std::tuple{7, 22, 6, 0}, std::tuple{24, 16, 8, 0}, std::tuple{1, 2, 2, 0},
                                   std::tuple{7, 22, 6, 1}, std::tuple{24, 16, 8, 1}, std::tuple{1, 2, 2, 1},
                                   std::tuple{64, 10, 4, 1}}) {
        Tensor3 t(D, W, H, layout, {W, H});
        for (float& v : t.data) v = u(rng);
        // every form: the widest the processor has, and the four-lane one
        for (unsigned limit : {~0u, 0u}) {
            cpu::ScopedFeatureLimit forms(limit);
            Tensor3 p = max_pool_layer_3x3_s2_with_CReLU(t);
            ASSERT_EQ(p.depth, 2 * D);
            for (int oy = 0; oy < H / 2; ++oy)
                for (int ox = 0; ox < W / 2; ++ox)
                    for (int c = 0; c < D; ++c) {
                        float mx = -INFINITY, mn = INFINITY;
                        for (int y = std::max(0, 2 * oy - 1); y <= 2 * oy + 1; ++y)
                            for (int x = std::max(0, 2 * ox - 1); x <= 2 * ox + 1; ++x) {
                                mx = std::max(mx, t.at(c, x, y));
                                mn = std::min(mn, t.at(c, x, y));
                            }
                        const std::string where = std::to_string(D) + " " + std::to_string(c) + " " +
                                                  std::to_string(ox) + " " + std::to_string(oy) + " layout " +
                                                  std::to_string(layout) + " limit " + std::to_string(limit);
                        EXPECT_EQ(p.at(c, ox, oy), std::max(mx, 0.f)) << where;
                        EXPECT_EQ(p.at(D + c, ox, oy), std::max(-mn, 0.f)) << where;
                    }
        }
    }
}

TEST(StrideOnePooling, LargestOfTheWindowCutToTheTensor) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    for (auto [D, W, H] : {std::tuple{128, 24, 18}, std::tuple{5, 7, 3}, std::tuple{3, 1, 4}, std::tuple{4, 6, 1},
                           std::tuple{1, 1, 1}}) {
        const tensor_memory::NanFilledBlocks nanFilled;  // every value must be written
        Tensor3 t(D, W, H, 1, {W - 1 > 0 ? W - 1 : 1, H});
        for (float& v : t.data) v = u(rng);
        // every form: the widest the processor has, and the four-lane one
        for (unsigned limit : {~0u, 0u}) {
            cpu::ScopedFeatureLimit forms(limit);
            Tensor3 p = max_pool_3x3_s1(t);
            ASSERT_EQ(p.depth, D);
            ASSERT_EQ(p.width, W);
            ASSERT_EQ(p.height, H);
            EXPECT_EQ(p.layout, 1);
            EXPECT_EQ(p.valid.x, t.valid.x);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    for (int c = 0; c < D; ++c) {
                        float mx = -INFINITY;
                        for (int yy = std::max(0, y - 1); yy <= std::min(H - 1, y + 1); ++yy)
                            for (int xx = std::max(0, x - 1); xx <= std::min(W - 1, x + 1); ++xx)
                                mx = std::max(mx, t.at(c, xx, yy));
                        ASSERT_EQ(p.at(c, x, y), mx) << D << "x" << W << "x" << H << " at " << c << " " << x << " " << y
                                                     << " limit " << limit;
                    }
        }
    }
}

TEST(RectifiedPooling, PositiveThenNegatedParts) {
    const tensor_memory::NanFilledBlocks nanFilled;  // every value must be written
    Tensor3 t(2, 4, 4, 0, {4, 4});
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) t.at(c, x, y) = (c ? -1.f : 1.f) * float(y * 4 + x) - 5.f;
    Tensor3 p = max_pool_layer_3x3_s2_with_CReLU(t);
    for (float v : p.data) EXPECT_FALSE(std::isnan(v));
    ASSERT_EQ(p.depth, 4);
    ASSERT_EQ(p.width, 2);
    ASSERT_EQ(p.layout, 1);
    // window of (1,1): columns 1..3, rows 1..3 -> values (y*4+x) from 5 to 15
    // channel 0: max(v - 5) = 10; channel 2: max(0, -(min(v - 5))) = 0
    EXPECT_EQ(p.at(0, 1, 1), 10.f);
    EXPECT_EQ(p.at(2, 1, 1), 0.f);
    // window of (0,0): columns 0..1, rows 0..1 -> values 0, 1, 4, 5
    EXPECT_EQ(p.at(0, 0, 0), 0.f);   // max(0, 5 - 5)
    EXPECT_EQ(p.at(2, 0, 0), 5.f);   // -(0 - 5)
    EXPECT_EQ(p.at(1, 0, 0), 0.f);   // channel 1 is -v - 5 <= -5
    EXPECT_EQ(p.at(3, 0, 0), 10.f);  // -(min(-v - 5)) = 5 + 5
    Tensor3 odd(1, 3, 4, 0, {3, 4});
    try {
        max_pool_layer_3x3_s2_with_CReLU(odd);
        ADD_FAILURE() << "odd width accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "max_pool_layer_3x3_s2_with_CReLU: size should not be odd");
    }
}

TEST(Heads, OnlyThreeHeads) {
    Tensor3 t(128, 4, 4, 1, {4, 4});
    std::vector<FaceRect> out;
    EXPECT_THROW(multiboxLayer(t, 3, out, DetectionLayers(), &defaultBoxes), std::logic_error);
}

}  // namespace
