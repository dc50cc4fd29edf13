// The recognition network: a 96 x 96 grey face crop to the 256-value
// unit-length descriptor of a face template and the length it had before
// scaling. Stateless; any number of threads may run it at once. Layers run
// as parallel loops on the worker pool.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "detection/cnn_types.h"

constexpr int kDescriptorLength = 256;

// Thrown by getCNNFaceTemplate when the library was built without the
// network's weights (the template functions report ZEVA_E_MODEL).
struct recognition_model_missing : std::runtime_error {
    recognition_model_missing() : std::runtime_error("the recognition network's weights are not built in") {}
};

// The descriptor of a 96 x 96 crop (stride 96, rows from the top); `norm`
// receives its length before scaling. A zero output gives a zero
// descriptor with norm 0. `layers` is not read.
std::vector<float> getCNNFaceTemplate(ImageBuff<unsigned char, 1>& crop, std::map<std::string, CNN_Weights>& layers,
                                      float& norm);
std::vector<float> getCNNFaceTemplate(const ImageBuff<unsigned char, 1>& crop, float& norm);

struct RecognitionLayers;
// The same pass with the given layers (tests run it on random weights).
std::vector<float> recognitionForward(const ImageBuff<unsigned char, 1>& crop, const RecognitionLayers& layers,
                                      float& norm);

// The layers one output plane at a time (Tensor3::convolve per channel) on
// a contrast-stretched crop: the 256 values before scaling. The forward pass
// uses it for crops and layers the blocked pass is not built for.
std::vector<float> recognitionForwardPlanes(const ImageBuff<unsigned char, 1>& stretched, const RecognitionLayers& layers);
// The same up to fc1: its input, the last pooled maps (tools refit fc1 on it).
Tensor3 recognitionConvolutions(const ImageBuff<unsigned char, 1>& stretched, const RecognitionLayers& layers);
// Length and scaling of the last step: `norm` receives the length, the
// values are scaled to unit length (a zero or non-finite length gives a
// zero descriptor with norm 0).
std::vector<float> finishDescriptor(std::vector<float> values, float& norm);

// A contrast-stretched copy: (v - lo) * 255 / (hi - lo) over the first
// width x height bytes, unchanged when all are equal.
ImageBuff<unsigned char, 1> normalizeImageBuf(const ImageBuff<unsigned char, 1>& buffer);

// One stride-1 convolution layer (no activation), one pool index per
// output channel. The int argument is not used.
Tensor3 convLayer(const Tensor3& input, const CNN_Weights& layer, int = 0);
// The input with a border of k zeros around every channel.
Tensor3 padImageTensor(const Tensor3& input, int k);
// Dot product of the whole input with one weight row.
float linearOp(const Tensor3& input, const CNN_Weights& row);
// Fully connected layer (no activation).
Tensor3 fullyConnectedLayer(const Tensor3& input, const CNN_Weights& layer);
// One-channel tensor of the bytes times the float nearest 1/255.
Tensor3 imageGrayToTensor(const ImageBuff<unsigned char, 1>& buffer);

// The first layer on the stretched bytes: 5 x 5, one input channel.
Tensor3 firstRecognitionLayer(const ImageBuff<unsigned char, 1>& stretched, const CNN_Weights& layer);
