// The runner's own form of a TensorFlow Lite model: tensors with their
// shapes and storage, and the operators of the main subgraph in execution
// order with their options. model_reader.cpp fills it from .tflite bytes;
// the kernels read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zeva {
namespace tfl {

constexpr int kMaxRank = 6;

// Limits that keep a hostile model's memory and work bounded.
constexpr size_t kMaxTensorElements = size_t(1) << 24;
constexpr size_t kMaxActivationElements = size_t(1) << 26;
// The activation bound in force (kMaxActivationElements unless lowered, as
// the fuzz targets do to keep every input cheap).
size_t activation_limit();
void set_activation_limit(size_t elements);
constexpr double kMaxOperations = 1e11;

struct Shape {
    int rank = 0;
    int dims[kMaxRank] = {};

    size_t count() const {
        size_t n = 1;
        for (int i = 0; i < rank; ++i) n *= size_t(dims[i]);
        return n;
    }
    int operator[](int i) const { return dims[i]; }
    bool operator==(const Shape& o) const {
        if (rank != o.rank) return false;
        for (int i = 0; i < rank; ++i)
            if (dims[i] != o.dims[i]) return false;
        return true;
    }
};

enum class ElementType { Float32, Int32 };

struct Tensor {
    std::string name;
    ElementType type = ElementType::Float32;
    Shape shape;               // declared; replaced by shape inference for operator outputs
    bool constant = false;     // data comes from the model's buffers
    std::vector<float> floats; // storage: constants, or the activation buffer
    std::vector<int32_t> ints; // int32 constants (axes, shapes)

    float* data() { return floats.data(); }
    const float* data() const { return floats.data(); }
};

enum class OpKind {
    Add,
    AveragePool2D,
    Conv2D,
    DepthwiseConv2D,
    FullyConnected,
    Logistic,
    MaxPool2D,
    Mean,
    Mul,
    Reshape,
    Softmax,
};

const char* op_name(OpKind kind);

enum class Activation { None, Relu, ReluN1To1, Relu6 };
enum class Padding { Same, Valid };

struct Operator {
    OpKind kind = OpKind::Add;
    std::vector<int> inputs;  // -1 for an absent optional input
    std::vector<int> outputs;
    // Options (those of the operator's kind are set).
    Activation activation = Activation::None;
    Padding padding = Padding::Same;
    int strideW = 1, strideH = 1;
    int dilationW = 1, dilationH = 1;
    int filterW = 1, filterH = 1;  // pools
    int depthMultiplier = 0;
    bool keepDims = false;         // MEAN; FULLY_CONNECTED's keep_num_dims
    float beta = 1.f;              // SOFTMAX
    std::vector<int> newShape;     // RESHAPE's option form
    bool hasNewShape = false;
    // Set by shape inference for the windowed operators.
    int padTop = 0, padLeft = 0;
};

struct Graph {
    std::vector<Tensor> tensors;
    std::vector<Operator> operators;
    std::vector<int> inputs;
    std::vector<int> outputs;
    double work = 0;  // estimated multiply-adds of one run (set by shape inference)
};

inline float apply_activation(float v, Activation a) {
    switch (a) {
        case Activation::None: return v;
        case Activation::Relu: return v < 0.f ? 0.f : v;
        case Activation::ReluN1To1: return v < -1.f ? -1.f : (v > 1.f ? 1.f : v);
        case Activation::Relu6: return v < 0.f ? 0.f : (v > 6.f ? 6.f : v);
    }
    return v;
}

// Output side and leading padding of a windowed operator along one axis, by
// TensorFlow Lite's rule: SAME gives ceil(in / stride), VALID
// ceil((in - effective + 1) / stride) with effective = (filter - 1) *
// dilation + 1; the padding before is half (rounded down) of what the
// output needs beyond the input.
inline int window_output_size(Padding p, int in, int filter, int stride, int dilation) {
    const long long effective = (long long)(filter - 1) * dilation + 1;
    if (p == Padding::Same) return int((in + (long long)stride - 1) / stride);
    const long long n = (in - effective + stride) / stride;
    return n > 0 ? int(n) : 0;
}
inline int window_padding(int out, int in, int filter, int stride, int dilation) {
    const long long effective = (long long)(filter - 1) * dilation + 1;
    const long long total = (long long)(out - 1) * stride + effective - in;
    return total > 0 ? int(total / 2) : 0;
}

}  // namespace tfl
}  // namespace zeva
