// The "cpu" delegate: convolutions with weights repacked once at build
// time so that the innermost loop runs over contiguous output channels,
// with an AVX2/FMA body chosen at run time where the processor has it.
// Every other operator shares the plain kernels, which are memory-bound
// there anyway. Results equal the plain kernels' within float rounding
// (the same summation order; FMA rounds once where they round twice).
#pragma once

#include <vector>

#include "tflite/graph.h"

namespace zeva {
namespace tfl {

// Convolution geometry handed to the kernel bodies.
struct ConvGeometry {
    int N, H, W, C;      // input
    int OH, OW, O;       // output
    int KH, KW;
    int strideH, strideW, dilationH, dilationW, padTop, padLeft;
    Activation activation;
    // The output rows to compute, counted over all N pictures (row n * OH
    // + oy); rowEnd -1: to the last.
    int rowBegin = 0, rowEnd = -1;
};

// Kernel bodies (plain and AVX2 builds of the same loops).
// conv: weights [KH][KW][C][O]; depthwise (multiplier 1): weights
// [KH][KW][C]; bias may be null.
void fast_conv_plain(const ConvGeometry& g, const float* x, const float* w, const float* bias, float* y);
void fast_depthwise_plain(const ConvGeometry& g, const float* x, const float* w, const float* bias, float* y);
void fast_conv_avx2(const ConvGeometry& g, const float* x, const float* w, const float* bias, float* y);
void fast_depthwise_avx2(const ConvGeometry& g, const float* x, const float* w, const float* bias, float* y);
bool fast_kernels_have_avx2();

class FastKernels {
public:
    // Repacks the convolution weights of `graph`.
    explicit FastKernels(const Graph& graph);
    // Runs operator `index` of `graph`.
    void run(Graph& graph, size_t index) const;

private:
    std::vector<std::vector<float>> packed_;  // per operator; empty when not repacked
    bool avx2_;
};

}  // namespace tfl
}  // namespace zeva
