/*
 * Runs a single operator on float tensors whose shapes and buffers infer_shapes has already set.
 * run_reference dispatches on the operator kind. Each kernel reads operands through in_tensor,
 * walks the output in row-major order and passes each sum through apply_activation with the fused
 * activation. The kernels trust earlier checks: required inputs exist and are float32, padTop,
 * padLeft and depthMultiplier were filled during inference, and every output buffer already holds
 * shape.count() elements.
 */
#include "tflite/reference_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zeva {
namespace tfl {
namespace {

// Returns null for an absent operand, either -1 or past the end of the list, so an optional bias
// can be tested with a plain if.
const Tensor* in_tensor(const Graph& g, const Operator& op, size_t i) {
    return i < op.inputs.size() && op.inputs[i] >= 0 ? &g.tensors[size_t(op.inputs[i])] : nullptr;
}

// Input is NHWC, the filter is [O, KH, KW, C] and the output is NHWC. Each output cell's window
// starts at (oy * strideH - padTop, ox * strideW - padLeft). Taps outside the input are skipped,
// which equals zero padding. With stride 2 and padTop 1, oy = 0 gives iy0 = -1, so filter row 0
// adds nothing.
void conv(Graph& g, const Operator& op) {
    const Tensor& in = *in_tensor(g, op, 0);
    const Tensor& f = *in_tensor(g, op, 1);
    const Tensor* bias = in_tensor(g, op, 2);
    Tensor& out = g.tensors[size_t(op.outputs[0])];
    const int N = in.shape[0], H = in.shape[1], W = in.shape[2], C = in.shape[3];
    const int OH = out.shape[1], OW = out.shape[2], O = out.shape[3];
    const int KH = f.shape[1], KW = f.shape[2];
    const float* x = in.data();
    const float* w = f.data();
    float* y = out.data();
    for (int n = 0; n < N; ++n)
        for (int oy = 0; oy < OH; ++oy)
            for (int ox = 0; ox < OW; ++ox)
                for (int o = 0; o < O; ++o) {
                    const int iy0 = oy * op.strideH - op.padTop, ix0 = ox * op.strideW - op.padLeft;
                    float total = 0.f;
                    for (int ky = 0; ky < KH; ++ky) {
                        const int iy = iy0 + ky * op.dilationH;
                        if (iy < 0 || iy >= H) continue;
                        for (int kx = 0; kx < KW; ++kx) {
                            const int ix = ix0 + kx * op.dilationW;
                            if (ix < 0 || ix >= W) continue;
                            const float* px = x + ((size_t(n) * H + iy) * W + ix) * C;
                            const float* pw = w + ((size_t(o) * KH + ky) * KW + kx) * C;
                            // The innermost loop walks channels, which are contiguous in both the
                            // input pixel and the filter tap.
                            for (int c = 0; c < C; ++c) total += px[c] * pw[c];
                        }
                    }
                    if (bias) total += bias->data()[o];
                    y[((size_t(n) * OH + oy) * OW + ox) * O + o] = apply_activation(total, op.activation);
                }
}

// The filter is [1, KH, KW, O] with O = C * M. Output channel o reads only input channel o / M;
// with M = 2, channel 5 comes from input channel 2, and nothing is summed across channels.
void depthwise(Graph& g, const Operator& op) {
    const Tensor& in = *in_tensor(g, op, 0);
    const Tensor& f = *in_tensor(g, op, 1);
    const Tensor* bias = in_tensor(g, op, 2);
    Tensor& out = g.tensors[size_t(op.outputs[0])];
    const int N = in.shape[0], H = in.shape[1], W = in.shape[2], C = in.shape[3];
    const int OH = out.shape[1], OW = out.shape[2], O = out.shape[3];
    const int KH = f.shape[1], KW = f.shape[2], M = op.depthMultiplier;
    const float* x = in.data();
    const float* w = f.data();
    float* y = out.data();
    for (int n = 0; n < N; ++n)
        for (int oy = 0; oy < OH; ++oy)
            for (int ox = 0; ox < OW; ++ox)
                for (int o = 0; o < O; ++o) {
                    const int c = o / M;
                    const int iy0 = oy * op.strideH - op.padTop, ix0 = ox * op.strideW - op.padLeft;
                    float total = 0.f;
                    for (int ky = 0; ky < KH; ++ky) {
                        const int iy = iy0 + ky * op.dilationH;
                        if (iy < 0 || iy >= H) continue;
                        for (int kx = 0; kx < KW; ++kx) {
                            const int ix = ix0 + kx * op.dilationW;
                            if (ix < 0 || ix >= W) continue;
                            total += x[((size_t(n) * H + iy) * W + ix) * C + c] * w[(size_t(ky) * KW + kx) * O + o];
                        }
                    }
                    if (bias) total += bias->data()[o];
                    y[((size_t(n) * OH + oy) * OW + ox) * O + o] = apply_activation(total, op.activation);
                }
}

// Uses the same window origin as conv. Max starts from the lowest float, so any real value
// replaces it. Average divides by the cells that lie inside the input, not by the full filter
// area.
void pool(Graph& g, const Operator& op, bool average) {
    const Tensor& in = *in_tensor(g, op, 0);
    Tensor& out = g.tensors[size_t(op.outputs[0])];
    const int N = in.shape[0], H = in.shape[1], W = in.shape[2], C = in.shape[3];
    const int OH = out.shape[1], OW = out.shape[2];
    for (int n = 0; n < N; ++n)
        for (int oy = 0; oy < OH; ++oy)
            for (int ox = 0; ox < OW; ++ox) {
                const int iy0 = oy * op.strideH - op.padTop, ix0 = ox * op.strideW - op.padLeft;
                // Only the window's cells inside the input count.
                const int y0 = std::max(0, -iy0), y1 = std::min(op.filterH, H - iy0);
                const int x0 = std::max(0, -ix0), x1 = std::min(op.filterW, W - ix0);
                for (int c = 0; c < C; ++c) {
                    float acc = average ? 0.f : std::numeric_limits<float>::lowest();
                    for (int ky = y0; ky < y1; ++ky)
                        for (int kx = x0; kx < x1; ++kx) {
                            const float v = in.data()[((size_t(n) * H + iy0 + ky) * W + ix0 + kx) * C + c];
                            acc = average ? acc + v : std::max(acc, v);
                        }
                    // With filterH 3, H 4 and iy0 = -1, y0 = 1 and y1 = 3, so two rows are read.
                    // With three full columns, cells = 6 and the average divides by 6 rather than
                    // 9.
                    const int cells = (y1 - y0) * (x1 - x0);
                    // A window with no cell inside the input gives 0 instead of dividing by zero.
                    if (average) acc = cells > 0 ? acc / float(cells) : 0.f;
                    out.data()[((size_t(n) * OH + oy) * OW + ox) * C + c] = apply_activation(acc, op.activation);
                }
            }
}

// Weights are [units, depth]. The input is read flat as rows of depth values, which covers both
// keepDims output layouts. Input [2, 3, 4] with weights [10, 12] gives 24 / 12 = 2 rows and 20
// outputs.
void fully_connected(Graph& g, const Operator& op) {
    const Tensor& in = *in_tensor(g, op, 0);
    const Tensor& w = *in_tensor(g, op, 1);
    const Tensor* bias = in_tensor(g, op, 2);
    Tensor& out = g.tensors[size_t(op.outputs[0])];
    const int units = w.shape[0], depth = w.shape[1];
    const size_t batches = in.shape.count() / size_t(depth);
    for (size_t b = 0; b < batches; ++b)
        for (int u = 0; u < units; ++u) {
            float total = 0.f;
            for (int d = 0; d < depth; ++d) total += in.data()[b * depth + d] * w.data()[size_t(u) * depth + d];
            if (bias) total += bias->data()[u];
            out.data()[b * units + u] = apply_activation(total, op.activation);
        }
}

// Element strides of `s` aligned right to a shape of rank `rank`, 0 along
// broadcast dimensions.
void broadcast_strides(const Shape& s, const Shape& out, size_t* strides) {
    // Walking from the innermost dimension, stride is the product of the dimensions of s passed so
    // far. For out [2, 3, 4] and s [3, 1] this yields [0, 1, 0]: the missing leading dimension and
    // the size-1 last one reuse the same element.
    size_t stride = 1;
    for (int i = out.rank - 1; i >= 0; --i) {
        const int j = i - (out.rank - s.rank);
        const int d = j >= 0 ? s[j] : 1;
        strides[i] = d == 1 ? 0 : stride;
        stride *= size_t(d);
    }
}

// ia and ib track each input's element offset while i walks the output in order, so no offset is
// recomputed from scratch.
void elementwise(Graph& g, const Operator& op, bool multiply) {
    const Tensor& a = *in_tensor(g, op, 0);
    const Tensor& b = *in_tensor(g, op, 1);
    Tensor& out = g.tensors[size_t(op.outputs[0])];
    size_t sa[kMaxRank], sb[kMaxRank];
    broadcast_strides(a.shape, out.shape, sa);
    broadcast_strides(b.shape, out.shape, sb);
    int index[kMaxRank] = {};
    const size_t n = out.shape.count();
    size_t ia = 0, ib = 0;
    for (size_t i = 0; i < n; ++i) {
        const float va = a.data()[ia], vb = b.data()[ib];
        out.data()[i] = apply_activation(multiply ? va * vb : va + vb, op.activation);
        // Odometer step over the output's index, innermost first.
        for (int d = out.shape.rank - 1; d >= 0; --d) {
            ia += sa[d];
            ib += sb[d];
            // When index[d] wraps, both offsets rewind by one full run of that dimension and the
            // carry moves outward. Along broadcast dimensions the stride is 0, so those offsets do
            // not move.
            if (++index[d] < out.shape[d]) break;
            ia -= sa[d] * size_t(out.shape[d]);
            ib -= sb[d] * size_t(out.shape[d]);
            index[d] = 0;
        }
    }
}

// Sums in double per output cell. It maps each input element to its output offset with strides
// that are 0 on reduced axes, using the same odometer as elementwise. Axes were range-checked
// during inference, and a negative axis wraps by rank.
void mean(Graph& g, const Operator& op) {
    const Tensor& in = *in_tensor(g, op, 0);
    const Tensor& axes = *in_tensor(g, op, 1);
    Tensor& out = g.tensors[size_t(op.outputs[0])];
    const int rank = in.shape.rank;
    bool reduce[kMaxRank] = {};
    for (int a : axes.ints) reduce[a < 0 ? a + rank : a] = true;
    // Output strides over the input's dimensions, 0 along reduced ones.
    size_t so[kMaxRank];
    size_t stride = 1;
    for (int i = rank - 1; i >= 0; --i) {
        so[i] = reduce[i] ? 0 : stride;
        if (!reduce[i]) stride *= size_t(in.shape[i]);
    }
    const size_t outCount = out.shape.count();
    std::vector<double> sums(outCount, 0.0);
    int index[kMaxRank] = {};
    size_t io = 0;
    const size_t n = in.shape.count();
    for (size_t i = 0; i < n; ++i) {
        sums[io] += in.data()[i];
        for (int d = rank - 1; d >= 0; --d) {
            io += so[d];
            if (++index[d] < in.shape[d]) break;
            io -= so[d] * size_t(in.shape[d]);
            index[d] = 0;
        }
    }
    // Every output cell gathers the same number of inputs: [1, 4, 4, 8] over axes 1 and 2 gives
    // 128 / 8 = 16 per cell. keepDims changes only the shape, never this count.
    const double cells = double(n) / double(outCount);
    for (size_t i = 0; i < outCount; ++i) out.data()[i] = float(sums[i] / cells);
}

void softmax(Graph& g, const Operator& op) {
    const Tensor& in = *in_tensor(g, op, 0);
    Tensor& out = g.tensors[size_t(op.outputs[0])];
    // Rows run along the last dimension, so a [2, 10] input gives two independent rows of 10.
    const int depth = in.shape[in.shape.rank - 1];
    const size_t rows = in.shape.count() / size_t(depth);
    for (size_t r = 0; r < rows; ++r) {
        const float* x = in.data() + r * depth;
        float* y = out.data() + r * depth;
        // Subtracting the row maximum leaves the result unchanged. For a positive beta it keeps
        // every exponent at or below 0, so exp cannot overflow.
        const float top = *std::max_element(x, x + depth);
        float sum = 0.f;
        // y holds the exponentials while they are summed and is then divided in place.
        for (int i = 0; i < depth; ++i) sum += y[i] = std::exp((x[i] - top) * op.beta);
        for (int i = 0; i < depth; ++i) y[i] /= sum;
    }
}

}  // namespace

// Every output buffer must already be allocated; no kernel resizes one.
void run_reference(Graph& g, const Operator& op) {
    switch (op.kind) {
        case OpKind::Conv2D: conv(g, op); break;
        case OpKind::DepthwiseConv2D: depthwise(g, op); break;
        case OpKind::AveragePool2D: pool(g, op, true); break;
        case OpKind::MaxPool2D: pool(g, op, false); break;
        case OpKind::FullyConnected: fully_connected(g, op); break;
        case OpKind::Add: elementwise(g, op, false); break;
        case OpKind::Mul: elementwise(g, op, true); break;
        case OpKind::Mean: mean(g, op); break;
        case OpKind::Softmax: softmax(g, op); break;
        case OpKind::Logistic: {
            const Tensor& in = *in_tensor(g, op, 0);
            Tensor& out = g.tensors[size_t(op.outputs[0])];
            // Loops over the input buffer's length, which equals the output's, since inference
            // gives both the same shape.
            for (size_t i = 0; i < in.floats.size(); ++i) out.floats[i] = 1.f / (1.f + std::exp(-in.floats[i]));
            break;
        }
        case OpKind::Reshape: {
            const Tensor& in = *in_tensor(g, op, 0);
            Tensor& out = g.tensors[size_t(op.outputs[0])];
            // Reshape keeps row-major order, so a flat copy of the data is the whole operation.
            std::copy(in.floats.begin(), in.floats.end(), out.floats.begin());
            break;
        }
    }
}

}  // namespace tfl
}  // namespace zeva
