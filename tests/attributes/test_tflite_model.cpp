// TFLiteModel's delegate states and the reload rule, on the builder's
// liveness-shaped test models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "attributes/passive_liveness.h"
#include "tflite/tflite_test_util.h"
#include "zeva.h"

namespace {

buffer<unsigned long long> plain_words(const std::string& name) {
    const std::vector<uint8_t> bytes = read_bytes(tflite_test_model(name));
    buffer<unsigned long long> words((bytes.size() + 7) / 8);
    if (!bytes.empty()) std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

void fill_grey(TIppiImage& img, int side, uint8_t value) {
    ASSERT_TRUE(img.AllocNew(side, side));
    for (int y = 0; y < side; ++y) std::memset(img.PictureRow(y), value, size_t(side));
}

// The small model: logistic(0.01 R + 0.02 G - 0.015 B + 0.1) of the mean pixel.
float small_score(float v) { return 1.f / (1.f + std::exp(-(0.015f * v + 0.1f))); }
float alt_score(float v) { return 1.f / (1.f + std::exp(-(-0.005f * v - 0.3f))); }

}  // namespace

TEST(TFLiteModel, DelegateStateTable) {
    PassiveLivenessModel model(plain_words("liveness_small.tflite"), 224, TFLiteModel::cpu);
    TIppiImage img(TIM_GRAY_8U);
    fill_grey(img, 224, 100);
    // A new model with valid words built on "cpu".
    EXPECT_EQ(model.error(), ZEVA_SUCCESS);
    EXPECT_EQ(model.current_delegate(), TFLiteModel::cpu);
    EXPECT_NEAR(model.run(img), small_score(100), 1e-6);

    // "cpu" again: no rebuild, status untouched.
    model.set_delegate(TFLiteModel::cpu);
    EXPECT_EQ(model.error(), ZEVA_SUCCESS);

    // "gpu": the build on the worker fails; still "cpu", still runs, a worker exists.
    model.set_delegate(TFLiteModel::gpu);
    EXPECT_EQ(model.error(), ZEVA_E_MODEL);
    EXPECT_EQ(model.current_delegate(), TFLiteModel::cpu);
    EXPECT_TRUE(model.has_worker());
    EXPECT_NEAR(model.run(img), small_score(100), 1e-6);
    EXPECT_EQ(model.error(), ZEVA_SUCCESS);

    // "nnapi": fails on the calling thread; nothing else changes.
    model.set_delegate(TFLiteModel::nnapi);
    EXPECT_EQ(model.error(), ZEVA_E_MODEL);
    EXPECT_EQ(model.current_delegate(), TFLiteModel::cpu);

    // "none": built on the calling thread; the worker is stopped and joined.
    model.set_delegate(TFLiteModel::none);
    EXPECT_EQ(model.error(), ZEVA_SUCCESS);
    EXPECT_EQ(model.current_delegate(), TFLiteModel::none);
    EXPECT_FALSE(model.has_worker());
    EXPECT_NEAR(model.run(img), small_score(100), 1e-6);

    // A later "gpu" starts a new worker, which the destructor stops.
    model.set_delegate(TFLiteModel::gpu);
    EXPECT_TRUE(model.has_worker());
    EXPECT_EQ(model.current_delegate(), TFLiteModel::none);
}

TEST(TFLiteModel, ReloadReplacesWordsOnlyAfterASuccessfulBuild) {
    PassiveLivenessModel model(plain_words("liveness_small.tflite"), 224, TFLiteModel::cpu);
    TIppiImage img(TIM_GRAY_8U);
    fill_grey(img, 224, 60);
    ASSERT_EQ(model.error(), ZEVA_SUCCESS);

    // Words that are no flat buffer: refused, the previous model still runs.
    buffer<unsigned long long> junk(64);
    for (size_t i = 0; i < junk.size(); ++i) junk.data()[i] = 0x0123456789ABCDEFULL * (i + 1);
    model.reload(std::move(junk));
    EXPECT_EQ(model.error(), ZEVA_E_MODEL);
    EXPECT_NEAR(model.run(img), small_score(60), 1e-6);

    // A buffer without words.
    model.reload(buffer<unsigned long long>());
    EXPECT_EQ(model.error(), ZEVA_E_BAD_ARGUMENT);
    EXPECT_NEAR(model.run(img), small_score(60), 1e-6);

    // Valid words with the wrong tensors for liveness: refused by the binding.
    model.reload(plain_words("refuse/liveness_wrong_input.tflite"));
    EXPECT_EQ(model.error(), ZEVA_E_MODEL);
    EXPECT_NEAR(model.run(img), small_score(60), 1e-6);

    // Another valid model replaces the first.
    model.reload(plain_words("liveness_alt.tflite"));
    EXPECT_EQ(model.error(), ZEVA_SUCCESS);
    EXPECT_NEAR(model.run(img), alt_score(60), 1e-6);
    EXPECT_EQ(model.current_delegate(), TFLiteModel::cpu);
}

TEST(TFLiteModel, EveryRefusalKeepsThePreviousModel) {
    PassiveLivenessModel model(plain_words("liveness_small.tflite"), 224, TFLiteModel::none);
    TIppiImage img(TIM_GRAY_8U);
    fill_grey(img, 224, 30);
    for (const char* name : {"version_2", "custom_op", "unsupported_op", "tensor_index_out_of_range",
                             "buffer_index_out_of_range", "opcode_index_out_of_range", "constant_size_mismatch",
                             "sparse_tensor", "external_buffer", "variable_tensor", "string_tensor",
                             "quantized_tensor", "input_before_its_writer", "output_written_twice",
                             "too_many_elements", "unsupported_fused_activation", "shuffled_weights",
                             "int32_graph_input", "liveness_three_outputs", "liveness_wrong_input"}) {
        SCOPED_TRACE(name);
        model.reload(plain_words(std::string("refuse/") + name + ".tflite"));
        EXPECT_EQ(model.error(), ZEVA_E_MODEL);
        EXPECT_NEAR(model.run(img), small_score(30), 1e-6);
        EXPECT_EQ(model.error(), ZEVA_SUCCESS);
    }
}

TEST(TFLiteModel, NeverBuiltModel) {
    // Words that never build: no interpreter, every run refused.
    buffer<unsigned long long> junk(8);
    PassiveLivenessModel model(std::move(junk), 224, TFLiteModel::cpu);
    EXPECT_EQ(model.error(), ZEVA_E_MODEL);
    EXPECT_EQ(model.current_delegate(), 0);
    TIppiImage img(TIM_GRAY_8U);
    fill_grey(img, 224, 10);
    EXPECT_EQ(model.run(img), 0.f);
    EXPECT_EQ(model.error(), ZEVA_E_MODEL);
    // A reload with working words builds with the delegate asked for.
    model.reload(plain_words("liveness_small.tflite"));
    EXPECT_EQ(model.error(), ZEVA_SUCCESS);
    EXPECT_EQ(model.current_delegate(), TFLiteModel::cpu);
    EXPECT_NEAR(model.run(img), small_score(10), 1e-6);
}

TEST(TFLiteModel, NeverBuiltOnGpuHasNoWorkingDelegate) {
    PassiveLivenessModel model(plain_words("liveness_small.tflite"), 224, TFLiteModel::gpu);
    EXPECT_EQ(model.error(), ZEVA_E_MODEL);
    EXPECT_EQ(model.current_delegate(), 0);
    EXPECT_TRUE(model.has_worker());
    model.reload(plain_words("liveness_alt.tflite"));
    EXPECT_EQ(model.error(), ZEVA_E_MODEL);
    TIppiImage img(TIM_GRAY_8U);
    fill_grey(img, 224, 10);
    EXPECT_EQ(model.run(img), 0.f);
    EXPECT_EQ(model.error(), ZEVA_E_MODEL);
    // Choosing a working delegate builds it.
    model.set_delegate(TFLiteModel::none);
    EXPECT_EQ(model.error(), ZEVA_SUCCESS);
    EXPECT_FALSE(model.has_worker());
}

TEST(TFLiteModel, RunChecksTheImage) {
    PassiveLivenessModel model(plain_words("liveness_small.tflite"), 224, TFLiteModel::cpu);
    TIppiImage narrow(TIM_RGB_8U);
    ASSERT_TRUE(narrow.AllocNew(223, 224));
    EXPECT_EQ(model.run(narrow), 0.f);
    EXPECT_EQ(model.error(), ZEVA_E_BAD_ARGUMENT);
    TIppiImage floats(TIM_RGB_32F);
    ASSERT_TRUE(floats.AllocNew(224, 224));
    EXPECT_EQ(model.run(floats), 0.f);
    EXPECT_EQ(model.error(), ZEVA_E_BAD_ARGUMENT);
}

TEST(TFLiteModel, CopyInOrderIsRowsFromTheTopThenRGB) {
    // Probes output one input element: (row 0, col 0, R), (row 1, col 2, B),
    // (row 223, col 223, G).
    struct Probe {
        const char* file;
        float expected;
    } probes[] = {{"probe_top_left_red.tflite", 10.f},
                  {"probe_row1_col2_blue.tflite", 77.f},
                  {"probe_bottom_right_green.tflite", 99.f}};
    for (TIppiImageMode mode : {TIM_RGB_8U, TIM_RGBA_8U}) {
        TIppiImage img(mode);
        ASSERT_TRUE(img.AllocNew(224, 224));
        const int bpp = mode == TIM_RGB_8U ? 3 : 4;
        uint8_t* p = img.PictureRow(0);
        p[0] = 10, p[1] = 20, p[2] = 30;
        img.PictureRow(1)[2 * bpp + 2] = 77;
        img.PictureRow(223)[223 * bpp + 1] = 99;
        for (const Probe& probe : probes) {
            SCOPED_TRACE(probe.file);
            PassiveLivenessModel model(plain_words(probe.file), 224, TFLiteModel::cpu);
            ASSERT_EQ(model.error(), ZEVA_SUCCESS);
            EXPECT_EQ(model.run(img), probe.expected);
        }
    }
    // A grey image gives its value in all three channels.
    TIppiImage grey(TIM_GRAY_8U);
    ASSERT_TRUE(grey.AllocNew(224, 224));
    grey.PictureRow(1)[2] = 55;
    PassiveLivenessModel blue(plain_words("probe_row1_col2_blue.tflite"), 224, TFLiteModel::none);
    EXPECT_EQ(blue.run(grey), 55.f);
}
