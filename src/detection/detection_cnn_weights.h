// The face detector's built-in model: 33 layer descriptors, the table of
// 21,824 prior boxes and the name-to-layer map that registers them.
//
// The weights come from the detection model file kept in data/, laid out as
// plain floats and embedded in the library at build time
// (data/CMakeLists.txt); the arrays point into the embedded block.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "detection/cnn_types.h"

constexpr int kDetectionLayerCount = 33;
constexpr int kDefaultBoxCount = 21824;
constexpr const char* kDefaultBoxesName = "default_face_boxes";

// Shape of one layer of the detector (all kernels square, all with bias).
struct DetectionLayerShape {
    const char* name;
    int32_t kernel;
    int32_t depth_in;
    int32_t count_out;
    int32_t stride;
};

// The 33 layers in registry order (conv1 ... multilbox.loc_layers.2).
extern const DetectionLayerShape kDetectionLayerShapes[kDetectionLayerCount];
// Shape of the named layer, or null.
const DetectionLayerShape* FindDetectionLayerShape(const char* name);

// X-macro over the built-in layers: X(global, "name").
#define ZEVA_DETECTION_LAYERS(X)                                                                         \
    X(conv1, "conv1") X(conv2, "conv2") X(conv3_1, "conv3_1") X(conv3_2, "conv3_2") X(conv4_1, "conv4_1") \
    X(conv4_2, "conv4_2") X(inception1_conv1, "inception1.conv1") X(inception1_conv2, "inception1.conv2")  \
    X(inception1_conv3, "inception1.conv3") X(inception1_conv4, "inception1.conv4")                        \
    X(inception1_conv5, "inception1.conv5") X(inception1_conv6, "inception1.conv6")                        \
    X(inception1_conv7, "inception1.conv7") X(inception2_conv1, "inception2.conv1")                        \
    X(inception2_conv2, "inception2.conv2") X(inception2_conv3, "inception2.conv3")                        \
    X(inception2_conv4, "inception2.conv4") X(inception2_conv5, "inception2.conv5")                        \
    X(inception2_conv6, "inception2.conv6") X(inception2_conv7, "inception2.conv7")                        \
    X(inception3_conv1, "inception3.conv1") X(inception3_conv2, "inception3.conv2")                        \
    X(inception3_conv3, "inception3.conv3") X(inception3_conv4, "inception3.conv4")                        \
    X(inception3_conv5, "inception3.conv5") X(inception3_conv6, "inception3.conv6")                        \
    X(inception3_conv7, "inception3.conv7") X(multilbox_conf_layers_0, "multilbox.conf_layers.0")          \
    X(multilbox_conf_layers_1, "multilbox.conf_layers.1") X(multilbox_conf_layers_2, "multilbox.conf_layers.2") \
    X(multilbox_loc_layers_0, "multilbox.loc_layers.0") X(multilbox_loc_layers_1, "multilbox.loc_layers.1")  \
    X(multilbox_loc_layers_2, "multilbox.loc_layers.2")

// One global descriptor per layer, and its weight and bias arrays
// (conv1, conv1_buf, conv1_bias_buf, ...).
#define ZEVA_DECLARE_LAYER(global, text) \
    extern CNN_Weights global;           \
    extern const float* global##_buf;    \
    extern const float* global##_bias_buf;
ZEVA_DETECTION_LAYERS(ZEVA_DECLARE_LAYER)
#undef ZEVA_DECLARE_LAYER

// Copies of the 33 descriptors in registry order; default_layers points here.
extern CNN_Weights Detection_CNN_Weights[kDetectionLayerCount];

// The prior boxes: kw 4, kh 21824, rows of (centre x, centre y, width,
// height) as fractions of the 1024-pixel reference canvas.
extern CNN_Weights defaultBoxes;
extern const float* default_face_boxes_buf;

// Layer name -> built-in layer; filled by InitializeFaceDetectionCNN.
using LayerMap = std::map<std::string, CNN_Weights*>;
extern LayerMap& default_layers;

// True when the embedded model was parsed and every array is in place.
bool BuiltinDetectionModelLoaded();

// Maps the built-in model's pages for reading in one call, once per process
// (later calls return at once). The first pass reads all 4.4 MB of them, and
// a page fault each on the library's file mapping costs that pass more than
// the rest of its work (above all in a virtual machine).
void MapBuiltinDetectionModel();
