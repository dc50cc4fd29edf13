/*
 * Builds the detector's built-in layers from one embedded float block. A shape registry fixes each
 * layer's kernel side, input depth, output count and stride. A table of pointers, built on first
 * use, slices the block in registry order: each layer's biases, then its weights, then the prior
 * boxes at the end. Namespace-scope globals, initialised in the order the macros give, wrap those
 * pointers as CNN_Weights. A block of the wrong size leaves every pointer null, which
 * BuiltinDetectionModelLoaded reports, and MapBuiltinDetectionModel hands the block to the page
 * layer once.
 */
#include "detection/detection_cnn_weights.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "detection/blocked_weights.h"
#include "frame/embedded_data.h"
#include "pool/never_destroyed.h"
#include "pool/page_memory.h"

// The built-in detection model, embedded by data/CMakeLists.txt.
ZEVA_EMBEDDED(zeva_builtin_detection_model);

// Rows are name, kernel side, input depth, output count and stride, as builtin_layer reads them.
// builtin_arrays slices the block by walking this table, so its row order must match the block's
// layout. For example, conv1 takes 24 * (1 + 7 * 7 * 3) = 3552 floats: 24 biases, then 3528
// weights.
const DetectionLayerShape kDetectionLayerShapes[kDetectionLayerCount] = {
    {"conv1", 7, 3, 24, 4},
    {"conv2", 5, 48, 64, 2},
    {"conv3_1", 1, 128, 128, 1},
    {"conv3_2", 3, 128, 256, 2},
    {"conv4_1", 1, 256, 128, 1},
    {"conv4_2", 3, 128, 256, 2},
    {"inception1.conv1", 1, 128, 32, 1},
    {"inception1.conv2", 1, 128, 32, 1},
    {"inception1.conv3", 1, 128, 24, 1},
    {"inception1.conv4", 3, 24, 32, 1},
    {"inception1.conv5", 1, 128, 24, 1},
    {"inception1.conv6", 3, 24, 32, 1},
    {"inception1.conv7", 3, 32, 32, 1},
    {"inception2.conv1", 1, 128, 32, 1},
    {"inception2.conv2", 1, 128, 32, 1},
    {"inception2.conv3", 1, 128, 24, 1},
    {"inception2.conv4", 3, 24, 32, 1},
    {"inception2.conv5", 1, 128, 24, 1},
    {"inception2.conv6", 3, 24, 32, 1},
    {"inception2.conv7", 3, 32, 32, 1},
    {"inception3.conv1", 1, 128, 32, 1},
    {"inception3.conv2", 1, 128, 32, 1},
    {"inception3.conv3", 1, 128, 24, 1},
    {"inception3.conv4", 3, 24, 32, 1},
    {"inception3.conv5", 1, 128, 24, 1},
    {"inception3.conv6", 3, 24, 32, 1},
    {"inception3.conv7", 3, 32, 32, 1},
    {"multilbox.conf_layers.0", 3, 128, 42, 1},
    {"multilbox.conf_layers.1", 3, 256, 2, 1},
    {"multilbox.conf_layers.2", 3, 256, 2, 1},
    {"multilbox.loc_layers.0", 3, 128, 84, 1},
    {"multilbox.loc_layers.1", 3, 256, 4, 1},
    {"multilbox.loc_layers.2", 3, 256, 4, 1},
};

// Linear search by exact name, so an unknown name and a null name both give null.
const DetectionLayerShape* FindDetectionLayerShape(const char* name) {
    if (!name) return nullptr;
    for (const DetectionLayerShape& s : kDetectionLayerShapes)
        if (std::strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

namespace {

// The embedded model: the layers in registry order, each its biases then
// its weights, then the prior boxes, as plain floats (laid out and checked at
// build time by tools/models/detector/detection_model_blob.py). The block is 16-byte
// aligned, so the arrays are used where they lie: nothing is copied.
struct BuiltinArrays {
    const float* bias[kDetectionLayerCount] = {};
    const float* weights[kDetectionLayerCount] = {};
    const float* boxes = nullptr;
};

const BuiltinArrays& builtin_arrays() {
    // A function-local static, so the slicing runs once, on first use, even when several globals
    // call in during dynamic initialisation.
    static const BuiltinArrays arrays = [] {
        BuiltinArrays a;
        const zeva::EmbeddedBytes bytes =
            zeva::embedded_bytes(zeva_builtin_detection_model, zeva_builtin_detection_model_end);
        // The expected size is four floats per default box plus, for each layer, count_out * (1 +
        // kernel * kernel * depth_in).
        size_t floats = size_t(kDefaultBoxCount) * 4;
        for (const DetectionLayerShape& s : kDetectionLayerShapes)
            floats += size_t(s.count_out) * (1 + size_t(s.kernel) * s.kernel * s.depth_in);
        // On a size mismatch every pointer stays null, so no read goes past the block;
        // BuiltinDetectionModelLoaded then returns false.
        if (bytes.size != floats * sizeof(float)) {
            std::fprintf(stderr, "zeva: the built-in detection model is damaged\n");
            return a;
        }
        const float* p = reinterpret_cast<const float*>(bytes.data);
        for (int i = 0; i < kDetectionLayerCount; ++i) {
            const DetectionLayerShape& s = kDetectionLayerShapes[i];
            a.bias[i] = p;
            p += s.count_out;
            a.weights[i] = p;
            p += size_t(s.count_out) * s.kernel * s.kernel * s.depth_in;
        }
        a.boxes = p;
        return a;
    }();
    return arrays;
}

const float* builtin_array(const char* name, bool bias) {
    const DetectionLayerShape* s = FindDetectionLayerShape(name);
    if (!s) return nullptr;
    // The registry index doubles as the index into the bias and weight arrays, since both follow
    // the same order.
    const ptrdiff_t i = s - kDetectionLayerShapes;
    return bias ? builtin_arrays().bias[i] : builtin_arrays().weights[i];
}

// Only the shape is copied into the descriptor; weights and bias stay pointers into the embedded
// block.
CNN_Weights builtin_layer(const char* name, const float* weights, const float* bias) {
    const DetectionLayerShape* s = FindDetectionLayerShape(name);
    CNN_Weights l;
    l.kw = l.kh = s->kernel;
    l.depth_in = s->depth_in;
    l.count_out = s->count_out;
    l.stride = s->stride;
    l.name = s->name;
    l.weights = weights;
    l.bias = bias;
    l.flag = 1;
    return l;
}

}  // namespace

// Dynamic initialisation in this order: arrays, descriptors, the table.
#define ZEVA_DEFINE_ARRAYS(global, text)                      \
    const float* global##_buf = builtin_array(text, false);  \
    const float* global##_bias_buf = builtin_array(text, true);
ZEVA_DETECTION_LAYERS(ZEVA_DEFINE_ARRAYS)
#undef ZEVA_DEFINE_ARRAYS

#define ZEVA_DEFINE_LAYER(global, text) CNN_Weights global = builtin_layer(text, global##_buf, global##_bias_buf);
ZEVA_DETECTION_LAYERS(ZEVA_DEFINE_LAYER)
#undef ZEVA_DEFINE_LAYER

#define ZEVA_LIST_LAYER(global, text) global,
CNN_Weights Detection_CNN_Weights[kDetectionLayerCount] = {ZEVA_DETECTION_LAYERS(ZEVA_LIST_LAYER)};
#undef ZEVA_LIST_LAYER

// The prior-box table: four floats per box, read by multiboxLayer as centre x, centre y, width and
// height.
const float* default_face_boxes_buf = builtin_arrays().boxes;

CNN_Weights defaultBoxes = {4, kDefaultBoxCount, 1, 1, 0, kDefaultBoxesName, default_face_boxes_buf, nullptr, 0};

namespace {
zeva::NeverDestroyed<LayerMap> g_default_layers;
}  // namespace
LayerMap& default_layers = g_default_layers.value;

// True only when the block had the expected size and every layer got both arrays.
bool BuiltinDetectionModelLoaded() {
    if (!default_face_boxes_buf) return false;
    for (const CNN_Weights& l : Detection_CNN_Weights)
        if (!l.weights || !l.bias) return false;
    return true;
}

void MapBuiltinDetectionModel() {
    static std::once_flag mapped;
    // call_once maps the block a single time, even when several threads call this at once.
    std::call_once(mapped, [] {
        page_memory::map_for_reading(zeva_builtin_detection_model,
                                     size_t(zeva_builtin_detection_model_end - zeva_builtin_detection_model));
    });
}
