/*
 * Builds the ten recognition layer records once, on first use, with their weights and biases
 * pointing straight into the embedded weight block, and offers them as an array, as named
 * references and as a map keyed by name. The block is used only when its byte size equals
 * kRecognitionWeightFloats floats exactly; otherwise the shapes are still filled and the pointers
 * stay null. The order of kShapes fixes both the record order and each layer's offset in the
 * block. InitializeMatching_CNN fills the process-wide map from these records and
 * FinalizeMatching_CNN empties it.
 */
#include "recognition/recognition_weights.h"

#include <cstring>

#include "frame/embedded_data.h"
#include "pool/never_destroyed.h"

ZEVA_EMBEDDED(zeva_recognition_weights);

namespace {

struct Shape {
    const char* name;
    int k, depthIn, countOut;
};

// The layer table.
constexpr Shape kShapes[kRecognitionLayerCount] = {
    {"module.fc1.filter", 1, 4608, 512},
    {"module.features.0.filter", 5, 1, 96},
    {"module.features.2.conv.filter", 3, 48, 192},
    {"module.features.2.conv_a.filter", 1, 48, 96},
    {"module.features.4.conv.filter", 3, 24, 384},
    {"module.features.4.conv_a.filter", 1, 48, 96},
    {"module.features.6.conv.filter", 3, 48, 256},
    {"module.features.6.conv_a.filter", 1, 96, 192},
    {"module.features.7.conv.filter", 3, 32, 256},
    {"module.features.7.conv_a.filter", 1, 64, 128},
};

struct Table {
    CNN_Weights records[kRecognitionLayerCount];
    bool available = false;

    Table() {
        const zeva::EmbeddedBytes bytes =
            zeva::embedded_bytes(zeva_recognition_weights, zeva_recognition_weights_end);
        // The embedded block is 16-byte aligned, so it is read as floats in place.
        available = bytes.size == kRecognitionWeightFloats * sizeof(float);
        const float* p = reinterpret_cast<const float*>(bytes.data);
        for (int i = 0; i < kRecognitionLayerCount; ++i) {
            const Shape& s = kShapes[i];
            CNN_Weights& r = records[i];
            r.kw = r.kh = s.k;
            r.depth_in = s.depthIn;
            r.count_out = s.countOut;
            r.stride = 1;
            r.name = s.name;
            r.flag = i == 1 ? 1 : 0;
            if (available) {
                r.weights = p;
                // Each layer's weights are followed by its biases: fc1 takes 1 x 1 x 4608 x 512 =
                // 2359296 weights, then 512 biases, so features.0 starts at float 2359808.
                p += size_t(s.k) * s.k * s.depthIn * s.countOut;
                r.bias = p;
                p += s.countOut;
            }
        }
    }
};

const Table& table() {
    static const Table t;
    return t;
}

}  // namespace

// Set during static initialisation, so the table is built then.
const CNN_Weights* const Recognition_CNN_Weights = table().records;

namespace {
zeva::NeverDestroyed<std::map<std::string, CNN_Weights>> g_layers_CNN;
}  // namespace
std::map<std::string, CNN_Weights>& layers_CNN = g_layers_CNN.value;

bool recognition_weights_available() { return table().available; }

const RecognitionLayers& recognition_layers() {
    const CNN_Weights* r = table().records;
    // The references stay valid because they name records in the function-local static Table.
    static const RecognitionLayers named{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]};
    return named;
}

std::map<std::string, CNN_Weights> loadLayers(const std::string&) {
    std::map<std::string, CNN_Weights> m;
    // Each value is a copy of the record, and its pointers still lead into the embedded block.
    for (int i = 0; i < kRecognitionLayerCount; ++i) m[table().records[i].name] = table().records[i];
    return m;
}

int InitializeMatching_CNN() {
    layers_CNN = loadLayers();
    return 0;
}

int FinalizeMatching_CNN() {
    layers_CNN.clear();
    return 0;
}
