// The recognition network's built-in layers: ten records whose weights and
// biases lie in place in the embedded weight file (data/recognition_weights.bin:
// little-endian floats, for each layer of the table in order its weights,
// then its biases).
#pragma once

#include <map>
#include <string>

#include "detection/cnn_types.h"

constexpr int kRecognitionLayerCount = 10;
// 2747744 weights and 2208 biases.
constexpr size_t kRecognitionWeightFloats = 2749952;

// The records in table order (names in byte order): fc1, features.0, 2.conv,
// 2.conv_a, 4.conv, 4.conv_a, 6.conv, 6.conv_a, 7.conv, 7.conv_a. Their
// shapes are always set; `weights` and `bias` are null when the library was
// built without the weight file (or with one of the wrong size).
extern const CNN_Weights* const Recognition_CNN_Weights;

// Whether the built-in weights are present.
bool recognition_weights_available();

// Named records for the forward pass.
struct RecognitionLayers {
    const CNN_Weights& fc1;
    const CNN_Weights& features0;
    const CNN_Weights& conv2;
    const CNN_Weights& conv2a;
    const CNN_Weights& conv4;
    const CNN_Weights& conv4a;
    const CNN_Weights& conv6;
    const CNN_Weights& conv6a;
    const CNN_Weights& conv7;
    const CNN_Weights& conv7a;
};
const RecognitionLayers& recognition_layers();

// Each of the ten records under its name; the argument is not used.
std::map<std::string, CNN_Weights> loadLayers(const std::string& = std::string());

// The process-wide map of layers by name, filled by ZEVA_Initialize.
extern std::map<std::string, CNN_Weights>& layers_CNN;
int InitializeMatching_CNN();
int FinalizeMatching_CNN();
