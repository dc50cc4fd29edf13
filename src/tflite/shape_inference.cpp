// Shape inference and allocation: each operator's output shape follows
// from its inputs as TensorFlow Lite computes it, replacing whatever shape
// the file declares for that tensor.
#include <algorithm>
#include <atomic>

#include "tflite/model_reader.h"

namespace zeva {
namespace tfl {
namespace {

// Bundles the graph, the error string and the operator being inferred. Every helper can then fail
// with a message prefixed by that operator's name, or by "model" before the first operator is
// reached.
struct Checker {
    Graph& g;
    std::string& error;
    const Operator* op = nullptr;

    bool fail(const std::string& text) {
        error = std::string(op ? op_name(op->kind) : "model") + ": " + text;
        return false;
    }
    Tensor* input(size_t i) {
        // Null for an absent operand (-1) or an index past the list; op must be set before this is
        // called.
        if (i >= op->inputs.size() || op->inputs[i] < 0) return nullptr;
        return &g.tensors[size_t(op->inputs[i])];
    }
    bool float_input(size_t i, Tensor*& t) {
        t = input(i);
        if (!t) return fail("input " + std::to_string(i) + " missing");
        if (t->type != ElementType::Float32) return fail("input " + std::to_string(i) + " is not float32");
        return true;
    }
    // Every supported operator has exactly one output, which infer_shapes relies on when it reads
    // outputs[0].
    bool counts(size_t minIn, size_t maxIn) {
        if (op->inputs.size() < minIn || op->inputs.size() > maxIn) return fail("wrong number of inputs");
        if (op->outputs.size() != 1) return fail("wrong number of outputs");
        return true;
    }
};

Shape make_shape(std::initializer_list<int> dims) {
    Shape s;
    for (int d : dims) s.dims[s.rank++] = d;
    return s;
}

// Shared by convolutions and pooling. It checks strides and dilations, derives the output height
// and width, and stores the top and left padding in op for the kernels. in must be NHWC, and out
// becomes [N, oh, ow, channels].
bool windowed(Checker& c, Operator& op, const Shape& in, int kh, int kw, Shape& out, int channels) {
    if (op.strideW < 1 || op.strideH < 1 || op.dilationW < 1 || op.dilationH < 1)
        return c.fail("strides and dilations must be at least 1");
    // The product is taken in long long, so a huge dilation cannot overflow before the comparison.
    if ((long long)(kh - 1) * op.dilationH >= (1 << 24) || (long long)(kw - 1) * op.dilationW >= (1 << 24))
        return c.fail("window too large");
    const int oh = window_output_size(op.padding, in[1], kh, op.strideH, op.dilationH);
    const int ow = window_output_size(op.padding, in[2], kw, op.strideW, op.dilationW);
    // Rejects a result with no rows or no columns.
    if (oh < 1 || ow < 1) return c.fail("the window does not fit the input");
    op.padTop = window_padding(oh, in[1], kh, op.strideH, op.dilationH);
    op.padLeft = window_padding(ow, in[2], kw, op.strideW, op.dilationW);
    out = make_shape({in[0], oh, ow, channels});
    return true;
}

// An absent bias is accepted. A present one must be a float32 constant with exactly one value per
// output channel, in any shape of that element count.
bool bias_ok(Checker& c, size_t index, int channels) {
    Tensor* b = c.input(index);
    if (!b) return true;
    if (b->type != ElementType::Float32 || !b->constant) return c.fail("the bias must be a float32 constant");
    if (b->shape.count() != size_t(channels)) return c.fail("the bias does not match the output channels");
    return true;
}

// Checks one operator's inputs and options and writes its output shape into out. It adds an
// estimate of the operator's multiply-adds or element visits to work. It may also fill op fields
// the kernels read later: the padding offsets and depthMultiplier.
bool infer(Checker& c, Operator& op, Shape& out, double& work) {
    Tensor* in = nullptr;
    switch (op.kind) {
        case OpKind::Conv2D:
        case OpKind::DepthwiseConv2D: {
            if (!c.counts(2, 3) || !c.float_input(0, in)) return false;
            Tensor* f = nullptr;
            if (!c.float_input(1, f)) return false;
            if (!f->constant) return c.fail("the filter must be a constant");
            if (in->shape.rank != 4 || f->shape.rank != 4) return c.fail("input and filter must have 4 dimensions");
            const int channels = in->shape[3];
            // A conv filter is [O, KH, KW, C]; a depthwise filter is [1, KH, KW, C * M], so its
            // output channels come from the last dimension instead.
            int outChannels = f->shape[0];
            if (op.kind == OpKind::Conv2D) {
                if (f->shape[3] != channels) return c.fail("filter depth does not match the input");
            } else {
                outChannels = f->shape[3];
                if (f->shape[0] != 1 || outChannels % channels != 0) return c.fail("filter does not fit the input");
                // For 8 input channels and a filter ending in 16, the multiplier is 2; a file
                // value of 0 is accepted and replaced.
                const int multiplier = outChannels / channels;
                if (op.depthMultiplier != 0 && op.depthMultiplier != multiplier)
                    return c.fail("depth multiplier does not match the filter");
                op.depthMultiplier = multiplier;
            }
            if (!bias_ok(c, 2, outChannels)) return false;
            if (!windowed(c, op, in->shape, f->shape[1], f->shape[2], out, outChannels)) return false;
            // Each output cell costs KH * KW * C multiply-adds, or KH * KW for depthwise. Output
            // [1, 112, 112, 32] from a 3x3 filter over 3 channels adds 401408 * 27 = 10838016.
            work += double(out.count()) * f->shape[1] * f->shape[2] * (op.kind == OpKind::Conv2D ? channels : 1);
            return true;
        }
        case OpKind::AveragePool2D:
        case OpKind::MaxPool2D:
            if (!c.counts(1, 1) || !c.float_input(0, in)) return false;
            if (in->shape.rank != 4) return c.fail("input must have 4 dimensions");
            if (!windowed(c, op, in->shape, op.filterH, op.filterW, out, in->shape[3])) return false;
            work += double(out.count()) * op.filterH * op.filterW;
            return true;
        case OpKind::FullyConnected: {
            if (!c.counts(2, 3) || !c.float_input(0, in)) return false;
            Tensor* w = nullptr;
            if (!c.float_input(1, w)) return false;
            if (!w->constant || w->shape.rank != 2) return c.fail("weights must be a 2-dimensional constant");
            const int units = w->shape[0], depth = w->shape[1];
            if (!bias_ok(c, 2, units)) return false;
            if (in->shape.rank < 1 || in->shape.count() % size_t(depth) != 0)
                return c.fail("input size is not a multiple of the weights' depth");
            // keepDims keeps the input shape with its last dimension replaced by units; otherwise
            // the input flattens to [count / depth, units]. Input [2, 3, 4] with weights [10, 12]
            // gives [2, 10], but with keepDims it fails because 4 differs from 12.
            if (op.keepDims) {
                if (in->shape[in->shape.rank - 1] != depth) return c.fail("last input dimension differs from the weights");
                out = in->shape;
                out.dims[out.rank - 1] = units;
            } else {
                out = make_shape({int(in->shape.count() / size_t(depth)), units});
            }
            work += double(out.count()) * depth;
            return true;
        }
        case OpKind::Add:
        case OpKind::Mul: {
            Tensor* b = nullptr;
            if (!c.counts(2, 2) || !c.float_input(0, in) || !c.float_input(1, b)) return false;
            const Shape& x = in->shape;
            const Shape& y = b->shape;
            // Shapes align at the right and a size of 1 stretches: x [4, 1, 3] and y [2, 1] give
            // [4, 2, 3].
            out.rank = std::max(x.rank, y.rank);
            for (int i = 0; i < out.rank; ++i) {
                const int dx = i < out.rank - x.rank ? 1 : x[i - (out.rank - x.rank)];
                const int dy = i < out.rank - y.rank ? 1 : y[i - (out.rank - y.rank)];
                if (dx != dy && dx != 1 && dy != 1) return c.fail("shapes cannot be broadcast");
                out.dims[i] = std::max(dx, dy);
            }
            if (out.count() > kMaxTensorElements) return c.fail("output too large");
            work += double(out.count());
            return true;
        }
        case OpKind::Logistic:
        case OpKind::Softmax:
            if (!c.counts(1, 1) || !c.float_input(0, in)) return false;
            if (op.kind == OpKind::Softmax && in->shape.rank < 1) return c.fail("input must have a dimension");
            out = in->shape;
            work += double(out.count());
            return true;
        case OpKind::Reshape: {
            if (!c.counts(1, 2) || !c.float_input(0, in)) return false;
            std::vector<int> dims;
            Tensor* s = c.input(1);
            // A constant rank-1 int32 second input takes precedence over the options' new shape.
            if (s && s->type == ElementType::Int32 && s->constant && s->shape.rank == 1) {
                dims.assign(s->ints.begin(), s->ints.end());
            } else if (op.hasNewShape) {
                dims = op.newShape;
            } else {
                return c.fail("no usable new shape");
            }
            if (dims.size() > size_t(kMaxRank)) return c.fail("too many dimensions");
            int unknown = -1;
            size_t known = 1;
            out.rank = int(dims.size());
            for (size_t i = 0; i < dims.size(); ++i) {
                // Only the first -1 is inferred; a second -1 fails as a dimension below 1.
                if (dims[i] == -1 && unknown < 0) unknown = int(i);
                else if (dims[i] < 1) return c.fail("bad dimension in the new shape");
                else {
                    known *= size_t(dims[i]);
                    if (known > kMaxTensorElements) return c.fail("new shape too large");
                }
                out.dims[i] = dims[i];
            }
            const size_t total = in->shape.count();
            if (unknown >= 0) {
                if (total % known != 0) return c.fail("the new shape does not fit the input");
                // An input of 24 elements with new shape [-1, 6] gives known = 6 and an inferred
                // dimension of 4.
                out.dims[unknown] = int(total / known);
            }
            // Without a -1, the product of the new dimensions must equal the input count exactly.
            if (out.count() != total) return c.fail("the new shape does not fit the input");
            return true;
        }
        case OpKind::Mean: {
            if (!c.counts(2, 2) || !c.float_input(0, in)) return false;
            Tensor* axes = c.input(1);
            // axes may be a scalar or a vector. Each entry must lie in [-rank, rank), and a
            // repeated axis counts once.
            if (!axes || axes->type != ElementType::Int32 || !axes->constant || axes->shape.rank > 1)
                return c.fail("axes must be an int32 constant");
            bool reduce[kMaxRank] = {};
            for (int a : axes->ints) {
                if (a < -in->shape.rank || a >= in->shape.rank) return c.fail("axis out of range");
                reduce[a < 0 ? a + in->shape.rank : a] = true;
            }
            out.rank = 0;
            // keepDims keeps reduced axes as 1, so [1, 4, 4, 8] over axes 1 and 2 becomes [1, 1,
            // 1, 8], or [1, 8] without it.
            for (int i = 0; i < in->shape.rank; ++i) {
                if (!reduce[i]) out.dims[out.rank++] = in->shape[i];
                else if (op.keepDims) out.dims[out.rank++] = 1;
            }
            work += double(in->shape.count());
            return true;
        }
    }
    // Reached only for a kind outside the switch.
    return c.fail("unknown operator");
}

// Shared by the whole process and atomic, so the limit can be changed while other threads read
// models.
std::atomic<size_t> g_activation_limit{kMaxActivationElements};

}  // namespace

size_t activation_limit() { return g_activation_limit.load(); }
// Clamped to kMaxActivationElements, so a caller can lower the limit but never raise it past that
// constant.
void set_activation_limit(size_t elements) { g_activation_limit.store(std::min(elements, kMaxActivationElements)); }

// Walks the operators in stored order, which read_model has checked. A later operator therefore
// sees the inferred shape of an earlier output, not the one declared in the file. Graph inputs and
// every operator output count toward the activation limit, while constants do not. work is summed
// across operators and compared with kMaxOperations after each one.
bool infer_shapes(Graph& graph, std::string& error) {
    Checker c{graph, error};
    size_t activations = 0;
    double work = 0;
    for (int i : graph.inputs) {
        activations += graph.tensors[size_t(i)].shape.count();
        // The limit is read at each comparison, so a change from another thread applies partway
        // through a check.
        if (activations > activation_limit()) return c.fail("the graph inputs need too much memory");
    }
    for (Operator& op : graph.operators) {
        c.op = &op;
        Shape out;
        if (!infer(c, op, out, work)) return false;
        Tensor& o = graph.tensors[size_t(op.outputs[0])];
        if (o.type != ElementType::Float32) return c.fail("output is not float32");
        const size_t n = out.count();
        if (n > kMaxTensorElements) return c.fail("output too large");
        activations += n;
        if (activations > activation_limit()) return c.fail("the model needs too much memory");
        if (work > kMaxOperations) return c.fail("the model needs too much work");
        // The output shape is replaced only after every check for this operator passes.
        o.shape = out;
    }
    // Storage only once the whole model is accepted.
    for (int i : graph.inputs) graph.tensors[size_t(i)].floats.assign(graph.tensors[size_t(i)].shape.count(), 0.f);
    // Buffers are zero-filled to each tensor's final element count; a model rejected above gets no
    // activation buffers from this function.
    for (const Operator& op : graph.operators) {
        Tensor& o = graph.tensors[size_t(op.outputs[0])];
        o.floats.assign(o.shape.count(), 0.f);
    }
    // Stores the summed work estimate on the graph for callers.
    graph.work = work;
    return true;
}

}  // namespace tfl
}  // namespace zeva
