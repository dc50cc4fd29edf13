/*
 * Turns a TensorFlow Lite flat buffer into a Graph the runner can execute. read_model verifies the
 * whole buffer and takes the first subgraph. It converts each tensor with read_tensor, checks
 * every tensor index with read_index_list, and maps each operator code and its options through
 * supported_op and read_options. A ready flag per tensor enforces an operator order in which each
 * input already has data and each output is written once. Only after all of this passes does
 * infer_shapes compute shapes and allocate buffers; any failure returns false with a single
 * message in error.
 */
#include "tflite/model_reader.h"

#include <cstring>

#include "tflite_schema_generated.h"

namespace zeva {
namespace tfl {
namespace {

// Stores the message and returns false, so each caller can report and bail out in one return
// statement.
bool fail(std::string& error, const std::string& text) {
    error = text;
    return false;
}

// The operator kind of a builtin code, or false for one the runner lacks.
bool supported_op(int32_t code, OpKind& kind) {
    using B = tflite::BuiltinOperator;
    // Eleven builtin codes map to an OpKind; any other value falls to default, returns false and
    // leaves kind untouched.
    switch (B(code)) {
        case B::ADD: kind = OpKind::Add; return true;
        case B::AVERAGE_POOL_2D: kind = OpKind::AveragePool2D; return true;
        case B::CONV_2D: kind = OpKind::Conv2D; return true;
        case B::DEPTHWISE_CONV_2D: kind = OpKind::DepthwiseConv2D; return true;
        case B::FULLY_CONNECTED: kind = OpKind::FullyConnected; return true;
        case B::LOGISTIC: kind = OpKind::Logistic; return true;
        case B::MAX_POOL_2D: kind = OpKind::MaxPool2D; return true;
        case B::MEAN: kind = OpKind::Mean; return true;
        case B::MUL: kind = OpKind::Mul; return true;
        case B::RESHAPE: kind = OpKind::Reshape; return true;
        case B::SOFTMAX: kind = OpKind::Softmax; return true;
        default: return false;
    }
}

// Only these four fused activations are accepted; out is written only when the value is one of
// them.
bool read_activation(tflite::ActivationFunctionType a, Activation& out) {
    using A = tflite::ActivationFunctionType;
    switch (a) {
        case A::NONE: out = Activation::None; return true;
        case A::RELU: out = Activation::Relu; return true;
        case A::RELU_N1_TO_1: out = Activation::ReluN1To1; return true;
        case A::RELU6: out = Activation::Relu6; return true;
        default: return false;
    }
}

// Maps the schema's two padding modes; any other enum value, as a damaged file could hold, returns
// false without touching out.
bool read_padding(tflite::Padding p, Padding& out) {
    if (p == tflite::Padding::SAME) out = Padding::Same;
    else if (p == tflite::Padding::VALID) out = Padding::Valid;
    else return false;
    return true;
}

// Checks run in a fixed order: the tensor kind (variable, sparse, quantized), then element type,
// then shape, then buffer. Constant data is copied only after its byte length matches the shape.
bool read_tensor(const tflite::Model& model, const tflite::Tensor& t, Tensor& out, std::string& error) {
    // The name is read first so every later message can quote it.
    if (t.name()) out.name = t.name()->str();
    const std::string what = "tensor '" + out.name + "'";
    if (t.is_variable()) return fail(error, what + " is a variable tensor");
    if (t.sparsity()) return fail(error, what + " is sparse");
    // Any scale, any zero point or a details table counts as quantized; a quantization table whose
    // three parts are all empty is accepted.
    if (const auto* q = t.quantization())
        if ((q->scale() && q->scale()->size()) || (q->zero_point() && q->zero_point()->size()) || q->details())
            return fail(error, what + " is quantized");
    if (t.type() == tflite::TensorType::FLOAT32) out.type = ElementType::Float32;
    else if (t.type() == tflite::TensorType::INT32) out.type = ElementType::Int32;
    else return fail(error, what + " has an unsupported type");

    const auto* shape = t.shape();
    // A missing shape gives rank 0, a scalar, and count then stays 1.
    const int rank = shape ? int(shape->size()) : 0;
    if (rank > kMaxRank) return fail(error, what + " has too many dimensions");
    out.shape.rank = rank;
    size_t count = 1;
    for (int i = 0; i < rank; ++i) {
        const int d = shape->Get(flatbuffers::uoffset_t(i));
        if (d < 1) return fail(error, what + " has a dimension below 1");
        // Each partial product is checked before it is stored, so count never exceeds
        // kMaxTensorElements. For shape [1, 224, 224, 3], count ends at 150528.
        if (size_t(d) > kMaxTensorElements || count * size_t(d) > kMaxTensorElements)
            return fail(error, what + " is too large");
        count *= size_t(d);
        out.shape.dims[i] = d;
    }

    const auto* buffers = model.buffers();
    if (!buffers || t.buffer() >= buffers->size()) return fail(error, what + " names a buffer beyond the model");
    const tflite::Buffer* b = buffers->Get(t.buffer());
    if (!b) return fail(error, what + " names a missing buffer");
    // Only data stored inside this flat buffer is usable. An offset above 1 or a nonzero size
    // refers to data elsewhere and is refused.
    if (b->offset() > 1 || b->size() > 0) return fail(error, what + " uses data outside the model");
    const auto* data = b->data();
    // A buffer with no bytes marks a tensor computed at run time; constant stays false and nothing
    // is copied.
    if (!data || data->size() == 0) return true;  // not a constant

    // For the [1, 224, 224, 3] example this is 602112 bytes. Any other buffer length is an error
    // rather than a truncated or padded copy.
    const size_t bytes = count * 4;  // both types are 4 bytes wide
    if (data->size() != bytes) return fail(error, what + ": constant data does not match its shape");
    out.constant = true;
    if (out.type == ElementType::Float32) {
        out.floats.resize(count);
        std::memcpy(out.floats.data(), data->data(), bytes);
    } else {
        out.ints.resize(count);
        std::memcpy(out.ints.data(), data->data(), bytes);
    }
    return true;
}

// Copies one operator's builtin options into out and checks the fields the kernels depend on. need
// demands both the matching options type and a present table. ADD, MUL, MEAN and RESHAPE also
// accept no options, keeping out's defaults. It reads out.kind, so supported_op must have run
// first.
bool read_options(const tflite::Operator& op, Operator& out, std::string& error) {
    using O = tflite::BuiltinOptions;
    const std::string what = std::string(op_name(out.kind)) + ": ";
    auto need = [&](O type) {
        if (op.builtin_options_type() != type || !op.builtin_options()) return fail(error, what + "options missing");
        return true;
    };
    auto check_activation = [&](tflite::ActivationFunctionType a) {
        // On success, writes the activation into out.activation; the || makes fail set the message
        // only when the value is unsupported.
        return read_activation(a, out.activation) || fail(error, what + "unsupported fused activation");
    };
    switch (out.kind) {
        case OpKind::Conv2D: {
            if (!need(O::Conv2DOptions)) return false;
            const auto* o = op.builtin_options_as_Conv2DOptions();
            out.strideW = o->stride_w();
            out.strideH = o->stride_h();
            out.dilationW = o->dilation_w_factor();
            out.dilationH = o->dilation_h_factor();
            if (!read_padding(o->padding(), out.padding)) return fail(error, what + "unknown padding");
            return check_activation(o->fused_activation_function());
        }
        case OpKind::DepthwiseConv2D: {
            if (!need(O::DepthwiseConv2DOptions)) return false;
            const auto* o = op.builtin_options_as_DepthwiseConv2DOptions();
            out.strideW = o->stride_w();
            out.strideH = o->stride_h();
            out.dilationW = o->dilation_w_factor();
            out.dilationH = o->dilation_h_factor();
            out.depthMultiplier = o->depth_multiplier();
            if (!read_padding(o->padding(), out.padding)) return fail(error, what + "unknown padding");
            return check_activation(o->fused_activation_function());
        }
        case OpKind::AveragePool2D:
        case OpKind::MaxPool2D: {
            if (!need(O::Pool2DOptions)) return false;
            const auto* o = op.builtin_options_as_Pool2DOptions();
            out.strideW = o->stride_w();
            out.strideH = o->stride_h();
            out.filterW = o->filter_width();
            out.filterH = o->filter_height();
            // Strides are checked later during shape inference, but a pooling window must cover at
            // least one cell in each direction.
            if (out.filterW < 1 || out.filterH < 1) return fail(error, what + "filter size below 1");
            if (!read_padding(o->padding(), out.padding)) return fail(error, what + "unknown padding");
            return check_activation(o->fused_activation_function());
        }
        case OpKind::FullyConnected: {
            if (!need(O::FullyConnectedOptions)) return false;
            const auto* o = op.builtin_options_as_FullyConnectedOptions();
            // Only the default weight layout is accepted, since the kernel reads weights as plain
            // [units, depth] rows.
            if (o->weights_format() != tflite::FullyConnectedOptionsWeightsFormat::DEFAULT)
                return fail(error, what + "shuffled weights are not supported");
            out.keepDims = o->keep_num_dims();
            return check_activation(o->fused_activation_function());
        }
        case OpKind::Add:
            // Options are optional for ADD and MUL in converted models.
            if (op.builtin_options_type() == O::AddOptions && op.builtin_options())
                return check_activation(op.builtin_options_as_AddOptions()->fused_activation_function());
            // A matching options type whose table is missing also ends here and fails, as does any
            // type other than NONE.
            return op.builtin_options_type() == O::NONE || fail(error, what + "wrong options");
        case OpKind::Mul:
            if (op.builtin_options_type() == O::MulOptions && op.builtin_options())
                return check_activation(op.builtin_options_as_MulOptions()->fused_activation_function());
            return op.builtin_options_type() == O::NONE || fail(error, what + "wrong options");
        case OpKind::Mean:
            // keep_dims is the only field used; without options, out keeps its default.
            if (op.builtin_options_type() == O::ReducerOptions && op.builtin_options())
                out.keepDims = op.builtin_options_as_ReducerOptions()->keep_dims();
            else if (op.builtin_options_type() != O::NONE) return fail(error, what + "wrong options");
            return true;
        case OpKind::Softmax:
            if (!need(O::SoftmaxOptions)) return false;
            out.beta = op.builtin_options_as_SoftmaxOptions()->beta();
            return true;
        case OpKind::Reshape:
            // new_shape is a fallback only: shape inference prefers a constant second input and
            // uses hasNewShape only when that input is unusable.
            if (op.builtin_options_type() == O::ReshapeOptions && op.builtin_options()) {
                if (const auto* s = op.builtin_options_as_ReshapeOptions()->new_shape()) {
                    if (s->size() > kMaxRank) return fail(error, what + "too many dimensions");
                    out.newShape.assign(s->begin(), s->end());
                    out.hasNewShape = true;
                }
            } else if (op.builtin_options_type() != O::NONE) {
                return fail(error, what + "wrong options");
            }
            return true;
        case OpKind::Logistic:
            return true;
    }
    // Reached only for a kind outside the switch, which supported_op never produces.
    return true;
}

// A missing vector yields an empty list. With optional set, -1 marks an absent operand and is
// kept. With 6 tensors, [0, 5, -1] passes unchanged, while an index of 6, or -1 when not optional,
// returns false.
bool read_index_list(const flatbuffers::Vector<int32_t>* v, size_t tensors, bool optional, std::vector<int>& out) {
    out.clear();
    if (!v) return true;
    for (int32_t i : *v) {
        if (i == -1 && optional) {
            out.push_back(-1);
            continue;
        }
        if (i < 0 || size_t(i) >= tensors) return false;
        out.push_back(i);
    }
    return true;
}

}  // namespace

// Names used in error messages, matching the schema's operator names; a value outside the enum
// gives "?".
const char* op_name(OpKind kind) {
    switch (kind) {
        case OpKind::Add: return "ADD";
        case OpKind::AveragePool2D: return "AVERAGE_POOL_2D";
        case OpKind::Conv2D: return "CONV_2D";
        case OpKind::DepthwiseConv2D: return "DEPTHWISE_CONV_2D";
        case OpKind::FullyConnected: return "FULLY_CONNECTED";
        case OpKind::Logistic: return "LOGISTIC";
        case OpKind::MaxPool2D: return "MAX_POOL_2D";
        case OpKind::Mean: return "MEAN";
        case OpKind::Mul: return "MUL";
        case OpKind::Reshape: return "RESHAPE";
        case OpKind::Softmax: return "SOFTMAX";
    }
    return "?";
}

bool read_model(const uint8_t* bytes, size_t size, Graph& graph, std::string& error) {
    // Resets graph first, so a failed read never leaves parts of an earlier model behind.
    graph = Graph();
    // Below eight bytes the buffer is refused outright. The flatbuffers verifier then
    // bounds-checks every table and vector, so the accessors below stay inside size.
    if (!bytes || size < 8) return fail(error, "model buffer too short");
    flatbuffers::Verifier verifier(bytes, size);
    if (!tflite::VerifyModelBuffer(verifier)) return fail(error, "the model is not a valid flat buffer");
    const tflite::Model& model = *tflite::GetModel(bytes);
    if (model.version() != 3) return fail(error, "model version is not 3");
    if (!model.subgraphs() || model.subgraphs()->size() == 0) return fail(error, "the model has no subgraph");
    // Only the first subgraph is read; any others are ignored.
    const tflite::SubGraph* sub = model.subgraphs()->Get(0);
    if (!sub || !sub->tensors() || !sub->operators()) return fail(error, "the main subgraph is empty");
    const auto* codes = model.operator_codes();

    const size_t tensorCount = sub->tensors()->size();
    // graph.tensors keeps the file's tensor indices, so operator and graph index lists need no
    // remapping.
    graph.tensors.resize(tensorCount);
    for (size_t i = 0; i < tensorCount; ++i) {
        const tflite::Tensor* t = sub->tensors()->Get(flatbuffers::uoffset_t(i));
        if (!t) return fail(error, "missing tensor");
        if (!read_tensor(model, *t, graph.tensors[i], error)) return false;
    }

    if (!read_index_list(sub->inputs(), tensorCount, false, graph.inputs) ||
        !read_index_list(sub->outputs(), tensorCount, false, graph.outputs))
        return fail(error, "a graph input or output index is out of range");
    // The graph's own index lists allow no -1 entries.
    if (graph.inputs.empty() || graph.outputs.empty()) return fail(error, "the graph has no input or no output");

    // Which tensors hold data before the operator being checked runs.
    std::vector<char> ready(tensorCount, 0);
    // Graph inputs are filled by the caller at run time, so each must be a float32 tensor without
    // constant data.
    for (int i : graph.inputs) {
        if (graph.tensors[size_t(i)].constant) return fail(error, "a graph input is a constant");
        if (graph.tensors[size_t(i)].type != ElementType::Float32) return fail(error, "a graph input is not float32");
        ready[size_t(i)] = 1;
    }
    for (size_t i = 0; i < tensorCount; ++i)
        if (graph.tensors[i].constant) ready[i] = 1;

    // Operators are taken in file order, which must already be topologically sorted. An input
    // produced only by a later operator fails the ready check below.
    for (const tflite::Operator* op : *sub->operators()) {
        if (!op) return fail(error, "missing operator");
        Operator out;
        if (!codes || op->opcode_index() >= codes->size()) return fail(error, "operator code index out of range");
        const tflite::OperatorCode* code = codes->Get(op->opcode_index());
        if (!code) return fail(error, "missing operator code");
        // Older writers fill only the deprecated byte field, newer ones both.
        const int32_t builtin = std::max<int32_t>(code->deprecated_builtin_code(), int32_t(code->builtin_code()));
        // A custom code string rejects the operator even when its builtin code would be supported.
        if (builtin == int32_t(tflite::BuiltinOperator::CUSTOM) || code->custom_code())
            return fail(error, "custom operators are not supported");
        if (!supported_op(builtin, out.kind))
            return fail(error, "operator " + std::to_string(builtin) + " is not supported");
        // Supported operators take their parameters only from builtin options, so any custom
        // payload is refused.
        if (op->custom_options() || op->large_custom_options_size() || op->large_custom_options_offset())
            return fail(error, std::string(op_name(out.kind)) + ": unexpected custom options");
        if (!read_index_list(op->inputs(), tensorCount, true, out.inputs) ||
            !read_index_list(op->outputs(), tensorCount, false, out.outputs))
            return fail(error, std::string(op_name(out.kind)) + ": tensor index out of range");
        if (!read_options(*op, out, error)) return false;
        // Inputs of -1 are absent operands, such as an omitted bias, and need no data.
        for (int i : out.inputs)
            if (i >= 0 && !ready[size_t(i)])
                return fail(error, std::string(op_name(out.kind)) + ": an input is neither a graph input, a constant nor an earlier output");
        // Graph inputs and constants are already ready, so an operator writing one fails the same
        // test as a second writer.
        for (int o : out.outputs) {
            if (ready[size_t(o)]) return fail(error, std::string(op_name(out.kind)) + ": output written twice or constant");
            ready[size_t(o)] = 1;
        }
        graph.operators.push_back(std::move(out));
    }
    // A graph output that is a graph input or a constant also counts as written here.
    for (int o : graph.outputs)
        if (!ready[size_t(o)]) return fail(error, "a graph output is never written");

    // Shape inference runs last, when every index is already known to be in range.
    return infer_shapes(graph, error);
}

}  // namespace tfl
}  // namespace zeva
