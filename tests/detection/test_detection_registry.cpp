/*
 * Checks the built-in detection network's registration. The default_layers map points each layer
 * name at an entry of Detection_CNN_Weights, and a second InitializeFaceDetectionCNN call adds
 * nothing to it. The prior boxes sit in defaultBoxes, four floats to a row, in units of the
 * 1024-pixel canvas. layers_holder gives named access to either of these tables. The fixture comes
 * from LibraryTest, so each test runs with the library set up.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "detection/layers_holder.h"
#include "frame/unit_hooks.h"
#include "zeva.h"
#include "library_test.h"

namespace {

using DetectionRegistry = LibraryTest;

// 33 names map to 33 slots, and the key "default_face_boxes" is absent, so the prior boxes are not
// among the layers.
TEST_F(DetectionRegistry, BuiltInModelIsRegistered) {
    ASSERT_TRUE(BuiltinDetectionModelLoaded());
    EXPECT_EQ(default_layers.size(), 33u);
    EXPECT_EQ(default_layers.count("default_face_boxes"), 0u);
    EXPECT_EQ(default_layers.at("conv1"), &Detection_CNN_Weights[0]);
    EXPECT_EQ(default_layers.at("multilbox.loc_layers.2"), &Detection_CNN_Weights[32]);
    EXPECT_EQ(InitializeFaceDetectionCNN(), 0);
    EXPECT_EQ(default_layers.size(), 33u);
    EXPECT_EQ(default_layers.at("conv2"), &Detection_CNN_Weights[1]);

    // Parameter counts are summed as kw*kh*depth_in*count_out in long long; the 1004232 and 1618
    // totals catch any layer with a changed shape.
    long long weights = 0, biases = 0;
    for (const CNN_Weights& l : Detection_CNN_Weights) {
        EXPECT_EQ(l.kw, l.kh) << l.name;
        EXPECT_EQ(l.flag, 1) << l.name;
        ASSERT_NE(l.bias, nullptr) << l.name;
        weights += (long long)l.kw * l.kh * l.depth_in * l.count_out;
        biases += l.count_out;
    }
    EXPECT_EQ(weights, 1004232);
    EXPECT_EQ(biases, 1618);
    EXPECT_EQ(inception2_conv5.weights, inception2_conv5_buf);
    EXPECT_EQ(conv1.bias, conv1_bias_buf);
    EXPECT_STREQ(multilbox_conf_layers_0.name, "multilbox.conf_layers.0");
}

// Rows run cell by cell with 21 anchors per cell on the 32-pixel grid, so row 21 is the first
// anchor of cell 1 (centre 36,4) and row 672 = 21*32 opens the grid's second row (centre 4,36).
// Row 21504 is the first 64-pixel cell (centre 32,32), and row 21823 is the last 128-pixel cell,
// column 7 and row 7, centre 7*128+64 = 960.
TEST_F(DetectionRegistry, PriorBoxesFollowTheRule) {
    ASSERT_NE(defaultBoxes.weights, nullptr);
    EXPECT_EQ(defaultBoxes.kh, 21824);
    EXPECT_EQ(defaultBoxes.bias, nullptr);
    struct Row {
        int row;
        float cx, cy, side;
    } rows[] = {{21, 36, 4, 32}, {672, 4, 36, 32}, {20, 16, 16, 128}, {21504, 32, 32, 256}, {21823, 960, 960, 512}};
    for (const Row& r : rows) {
        const float* v = defaultBoxes.weights + 4 * r.row;
        EXPECT_NEAR(v[0], r.cx / 1024, 1e-7) << r.row;
        EXPECT_NEAR(v[1], r.cy / 1024, 1e-7) << r.row;
        EXPECT_NEAR(v[2], r.side / 1024, 1e-7) << r.row;
        EXPECT_NEAR(v[3], r.side / 1024, 1e-7) << r.row;
    }
}

// A holder built with a null name gets an empty name, and layer() returns null both for an unknown
// name and on an empty holder. After FinalizeFaceDetectionCNN no detection model stays cached.
TEST_F(DetectionRegistry, HolderApi) {
    layers_holder h = layers_holder::copy_default();
    EXPECT_EQ(h.name, "default");
    EXPECT_EQ(h.boxes, &defaultBoxes);
    ASSERT_NE(h.layer("conv3_2"), nullptr);
    EXPECT_EQ(h.layer("conv3_2")->count_out, 256);
    EXPECT_EQ(h.layer("nope"), nullptr);
    layers_holder empty;
    EXPECT_EQ(empty.layer("conv1"), nullptr);
    layers_holder named(&default_layers, &defaultBoxes, nullptr);
    EXPECT_EQ(named.name, "");
    named.assign(nullptr, nullptr, "x");
    EXPECT_EQ(named.name, "x");
    EXPECT_EQ(FinalizeFaceDetectionCNN(), 0);
    EXPECT_EQ(CachedDetectionModelCount(), 0u);
}

}  // namespace
