/*
 * Runs a graph's convolutions with its own kernels. At construction, each Conv2D filter is copied
 * into a layout with output channels innermost. At run time, each Conv2D or multiplier-1 depthwise
 * convolution is split into bands of output rows for the pool, using the AVX2/FMA or plain body
 * chosen at construction. Every other operator, including depthwise with another multiplier, goes
 * to run_reference.
 */
#include "tflite/fast_kernels.h"

#include <algorithm>

#include "imaging/cpu_features.h"
#include "pool/parallel_for.h"
#include "tflite/reference_kernels.h"

namespace zeva {
namespace tfl {
namespace {

ConvGeometry geometry(const Graph& g, const Operator& op) {
    // N, H, W, C come from the input, OH, OW, O from dims 1 to 3 of the output, and KH, KW from
    // dims 1 and 2 of the filter. rowBegin and rowEnd keep their defaults, which cover the whole
    // output.
    const Tensor& in = g.tensors[size_t(op.inputs[0])];
    const Tensor& f = g.tensors[size_t(op.inputs[1])];
    const Tensor& out = g.tensors[size_t(op.outputs[0])];
    return {in.shape[0], in.shape[1], in.shape[2], in.shape[3], out.shape[1], out.shape[2], out.shape[3],
            f.shape[1], f.shape[2], op.strideH, op.strideW, op.dilationH, op.dilationW, op.padTop, op.padLeft,
            op.activation};
}

using ConvKernel = void (*)(const ConvGeometry&, const float*, const float*, const float*, float*);

// Runs a convolution as bands of output rows on the pool. A band holds at
// least kBandWork multiply-adds, so that handing it out costs little beside
// it, and there are at most kMaxBands of them.
constexpr int64_t kBandWork = 60000;
constexpr int kMaxBands = 16;

void run_in_bands(ConvKernel kernel, const ConvGeometry& g, int64_t workPerRow, const float* x, const float* w,
                  const float* bias, float* y) {
    const int rows = g.N * g.OH;
    // byCount keeps bands to at most 16, and byWork gives each band about kBandWork multiply-adds.
    // Example: 112 rows of 96768 each give byCount 7 and byWork 1, so 16 bands of 7 rows. Seven
    // rows of 1000 give byWork 7, so one band, run on this thread.
    const int byCount = (rows + kMaxBands - 1) / kMaxBands;
    const int byWork = int(std::min<int64_t>(rows, (kBandWork + workPerRow - 1) / std::max<int64_t>(workPerRow, 1)));
    const int bandRows = std::max({1, byCount, byWork});
    const int bands = rows > 0 ? (rows + bandRows - 1) / bandRows : 0;
    // With no rows (bands 0) or one band, the kernel runs directly on the whole geometry.
    if (bands <= 1) {
        kernel(g, x, w, bias, y);
        return;
    }
    struct _TaskRunner_ : mt_Task {
        ConvKernel kernel;
        // The runner holds g and the buffers by reference, valid only while this call lasts. Each
        // band computes only rows [rowBegin, rowEnd), with the last band clipped to rows.
        const ConvGeometry& g;
        int rows, bandRows;
        const float *x, *w, *bias;
        float* y;
        _TaskRunner_(ConvKernel k, const ConvGeometry& geometry, int r, int b, const float* in, const float* weights,
                     const float* b0, float* out)
            : kernel(k), g(geometry), rows(r), bandRows(b), x(in), w(weights), bias(b0), y(out) {}
        void run(int band) override {
            ConvGeometry part = g;
            part.rowBegin = band * bandRows;
            part.rowEnd = std::min(rows, part.rowBegin + bandRows);
            kernel(part, x, w, bias, y);
        }
    } runner(kernel, g, rows, bandRows, x, w, bias, y);
    runner.execute(0, bands);
}

}  // namespace

bool fast_kernels_have_avx2() { return cpu::has(cpu::kAVX2 | cpu::kFMA); }

// packed_ has one entry per operator, filled only for Conv2D; avx2_ is fixed for the object's
// life.
FastKernels::FastKernels(const Graph& graph) : packed_(graph.operators.size()), avx2_(fast_kernels_have_avx2()) {
    for (size_t i = 0; i < graph.operators.size(); ++i) {
        const Operator& op = graph.operators[i];
        if (op.kind != OpKind::Conv2D) continue;
        // [O][KH][KW][C] to [KH][KW][C][O].
        const Tensor& f = graph.tensors[size_t(op.inputs[1])];
        const int O = f.shape[0], KH = f.shape[1], KW = f.shape[2], C = f.shape[3];
        std::vector<float>& p = packed_[i];
        p.resize(f.floats.size());
        for (int o = 0; o < O; ++o)
            for (int ky = 0; ky < KH; ++ky)
                for (int kx = 0; kx < KW; ++kx)
                    for (int c = 0; c < C; ++c)
                        p[((size_t(ky) * KW + kx) * C + c) * O + o] = f.floats[((size_t(o) * KH + ky) * KW + kx) * C + c];
    }
}

void FastKernels::run(Graph& graph, size_t index) const {
    const Operator& op = graph.operators[index];
    // Bias is used only when a third input exists and is not -1 (absent).
    const float* bias = op.inputs.size() > 2 && op.inputs[2] >= 0 ? graph.tensors[size_t(op.inputs[2])].data() : nullptr;
    const float* x = op.inputs.empty() ? nullptr : graph.tensors[size_t(op.inputs[0])].data();
    float* y = graph.tensors[size_t(op.outputs[0])].data();
    if (op.kind == OpKind::Conv2D) {
        const ConvGeometry g = geometry(graph, op);
        run_in_bands(avx2_ ? fast_conv_avx2 : fast_conv_plain, g, int64_t(g.OW) * g.O * g.KH * g.KW * g.C, x,
                     packed_[index].data(), bias, y);
    } else if (op.kind == OpKind::DepthwiseConv2D && op.depthMultiplier == 1) {
        const ConvGeometry g = geometry(graph, op);
        // The weights are used unpacked, since a multiplier-1 depthwise filter [1][KH][KW][C]
        // already has the [KH][KW][C] layout.
        const float* w = graph.tensors[size_t(op.inputs[1])].data();
        run_in_bands(avx2_ ? fast_depthwise_avx2 : fast_depthwise_plain, g, int64_t(g.OW) * g.C * g.KH * g.KW, x, w,
                     bias, y);
    } else {
        run_reference(graph, op);
    }
}

}  // namespace tfl
}  // namespace zeva
