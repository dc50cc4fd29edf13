"""Writes TensorFlow Lite flat buffers through the code that flatc generates
from the library's own schema (src/tflite/tflite_schema.fbs), and converts
model bytes to and from the library's scrambled model form.

    b = ModelBuilder()
    x = b.tensor([1, 8, 8, 3], name="input")
    w = b.tensor([4, 3, 3, 3], data=weights)          # numpy float32
    y = b.tensor([1, 8, 8, 4])
    b.conv2d(x, w, None, y, padding="SAME", stride=(1, 1), activation="RELU")
    data = b.finish([x], [y])
"""
import importlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "src", "tflite", "tflite_schema.fbs")


def _load_schema():
    """Generates the Python reader/writer of the schema once per process, in
    a temporary folder (TMPDIR) that goes once every module of it is
    imported, however the generation ends (a build stopped with Ctrl-C or
    SIGTERM included)."""
    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    # A signal the process takes by default would end it before the folder goes.
    main = threading.current_thread() is threading.main_thread()
    taken = {s: signal.getsignal(s) for s in (signal.SIGHUP, signal.SIGTERM)} if main else {}
    for s, handler in taken.items():
        if handler == signal.SIG_DFL:
            signal.signal(s, stop)
    out = tempfile.mkdtemp(prefix="zeva-tflite-schema-")
    try:
        subprocess.run(["flatc", "--python", "-o", out, SCHEMA], check=True)
        sys.path.insert(0, out)
        try:
            generated = sorted(f[:-3] for f in os.listdir(os.path.join(out, "tflite"))
                               if f.endswith(".py") and f != "__init__.py")
            return {n: importlib.import_module("tflite." + n) for n in generated}
        finally:
            sys.path.remove(out)
    finally:
        shutil.rmtree(out, ignore_errors=True)
        for s, handler in taken.items():
            signal.signal(s, handler)


S = _load_schema()
import flatbuffers  # noqa: E402  (Debian's python3-flatbuffers)

OP_CODES = {"ADD": 0, "AVERAGE_POOL_2D": 1, "CONV_2D": 3, "DEPTHWISE_CONV_2D": 4, "FULLY_CONNECTED": 9,
            "LOGISTIC": 14, "MAX_POOL_2D": 17, "MUL": 18, "RESHAPE": 22, "SOFTMAX": 25, "TANH": 28,
            "CUSTOM": 32, "PAD": 34, "MEAN": 40}
ACTIVATIONS = {"NONE": 0, "RELU": 1, "RELU_N1_TO_1": 2, "RELU6": 3, "TANH": 4}
PADDINGS = {"SAME": 0, "VALID": 1}
TYPES = {"float32": 0, "int32": 2, "uint8": 3, "string": 5, "int8": 9}
OPTION_KIND = {"Conv2DOptions": 1, "DepthwiseConv2DOptions": 2, "Pool2DOptions": 5, "FullyConnectedOptions": 8,
               "SoftmaxOptions": 9, "AddOptions": 11, "ReshapeOptions": 17, "MulOptions": 21, "ReducerOptions": 27}


class _Tensor:
    def __init__(self, shape, type_, data, name, extra):
        self.shape, self.type, self.data, self.name, self.extra = list(shape), type_, data, name, extra


class ModelBuilder:
    """Collects tensors and operators of one subgraph, then writes the model.

    Hooks for refusal cases: `version`, `extra_buffers`, per-tensor `extra`
    (is_variable, sparsity, quantized, buffer override), per-op raw fields.
    """

    def __init__(self):
        self.tensors = []
        self.ops = []  # (code name or int, inputs, outputs, option kind, option writer, extra)
        self.version = 3
        self.code_overrides = {}  # code name -> (deprecated, builtin, custom_code)
        self.subgraph_count = 1

    def tensor(self, shape, data=None, type_="float32", name=None, **extra):
        if data is not None:
            data = np.ascontiguousarray(data, dtype=np.int32 if type_ == "int32" else np.float32)
        self.tensors.append(_Tensor(shape, type_, data, name or "t%d" % len(self.tensors), extra))
        return len(self.tensors) - 1

    def const(self, array, name=None):
        array = np.asarray(array)
        type_ = "int32" if array.dtype.kind in "iu" else "float32"
        return self.tensor(list(array.shape), data=array, type_=type_, name=name)

    # ---------------------------------------------------------------- operators
    def op(self, code, inputs, outputs, options=None, writer=None, **extra):
        self.ops.append((code, list(inputs), list(outputs), options, writer, extra))

    def conv2d(self, x, w, b, y, padding="SAME", stride=(1, 1), activation="NONE", dilation=(1, 1)):
        def write(fb):
            m = S["Conv2DOptions"]
            m.Conv2DOptionsStart(fb)
            m.Conv2DOptionsAddPadding(fb, PADDINGS[padding])
            m.Conv2DOptionsAddStrideH(fb, stride[0])
            m.Conv2DOptionsAddStrideW(fb, stride[1])
            m.Conv2DOptionsAddFusedActivationFunction(fb, ACTIVATIONS[activation])
            m.Conv2DOptionsAddDilationHFactor(fb, dilation[0])
            m.Conv2DOptionsAddDilationWFactor(fb, dilation[1])
            return m.Conv2DOptionsEnd(fb)
        self.op("CONV_2D", [x, w, -1 if b is None else b], [y], "Conv2DOptions", write)

    def depthwise(self, x, w, b, y, padding="SAME", stride=(1, 1), activation="NONE", multiplier=1,
                  dilation=(1, 1)):
        def write(fb):
            m = S["DepthwiseConv2DOptions"]
            m.DepthwiseConv2DOptionsStart(fb)
            m.DepthwiseConv2DOptionsAddPadding(fb, PADDINGS[padding])
            m.DepthwiseConv2DOptionsAddStrideH(fb, stride[0])
            m.DepthwiseConv2DOptionsAddStrideW(fb, stride[1])
            m.DepthwiseConv2DOptionsAddDepthMultiplier(fb, multiplier)
            m.DepthwiseConv2DOptionsAddFusedActivationFunction(fb, ACTIVATIONS[activation])
            m.DepthwiseConv2DOptionsAddDilationHFactor(fb, dilation[0])
            m.DepthwiseConv2DOptionsAddDilationWFactor(fb, dilation[1])
            return m.DepthwiseConv2DOptionsEnd(fb)
        self.op("DEPTHWISE_CONV_2D", [x, w, -1 if b is None else b], [y], "DepthwiseConv2DOptions", write)

    def pool(self, code, x, y, filter_hw, stride=(1, 1), padding="VALID", activation="NONE"):
        def write(fb):
            m = S["Pool2DOptions"]
            m.Pool2DOptionsStart(fb)
            m.Pool2DOptionsAddPadding(fb, PADDINGS[padding])
            m.Pool2DOptionsAddStrideH(fb, stride[0])
            m.Pool2DOptionsAddStrideW(fb, stride[1])
            m.Pool2DOptionsAddFilterHeight(fb, filter_hw[0])
            m.Pool2DOptionsAddFilterWidth(fb, filter_hw[1])
            m.Pool2DOptionsAddFusedActivationFunction(fb, ACTIVATIONS[activation])
            return m.Pool2DOptionsEnd(fb)
        self.op(code, [x], [y], "Pool2DOptions", write)

    def fully_connected(self, x, w, b, y, activation="NONE", keep_num_dims=False, weights_format=0):
        def write(fb):
            m = S["FullyConnectedOptions"]
            m.FullyConnectedOptionsStart(fb)
            m.FullyConnectedOptionsAddFusedActivationFunction(fb, ACTIVATIONS[activation])
            m.FullyConnectedOptionsAddWeightsFormat(fb, weights_format)
            m.FullyConnectedOptionsAddKeepNumDims(fb, keep_num_dims)
            return m.FullyConnectedOptionsEnd(fb)
        self.op("FULLY_CONNECTED", [x, w, -1 if b is None else b], [y], "FullyConnectedOptions", write)

    def binary(self, code, a, b, y, activation="NONE"):
        kind = "AddOptions" if code == "ADD" else "MulOptions"

        def write(fb):
            m = S[kind]
            getattr(m, kind + "Start")(fb)
            getattr(m, kind + "AddFusedActivationFunction")(fb, ACTIVATIONS[activation])
            return getattr(m, kind + "End")(fb)
        self.op(code, [a, b], [y], kind, write)

    def mean(self, x, axes, y, keep_dims=False):
        def write(fb):
            m = S["ReducerOptions"]
            m.ReducerOptionsStart(fb)
            m.ReducerOptionsAddKeepDims(fb, keep_dims)
            return m.ReducerOptionsEnd(fb)
        self.op("MEAN", [x, axes], [y], "ReducerOptions", write)

    def reshape(self, x, y, shape_tensor=None, new_shape=None):
        def write(fb):
            m = S["ReshapeOptions"]
            vec = None
            if new_shape is not None:
                vec = _int_vector(fb, m.ReshapeOptionsStartNewShapeVector, new_shape)
            m.ReshapeOptionsStart(fb)
            if vec is not None:
                m.ReshapeOptionsAddNewShape(fb, vec)
            return m.ReshapeOptionsEnd(fb)
        inputs = [x] if shape_tensor is None else [x, shape_tensor]
        self.op("RESHAPE", inputs, [y], "ReshapeOptions" if new_shape is not None else None,
                write if new_shape is not None else None)

    def softmax(self, x, y, beta=1.0):
        def write(fb):
            m = S["SoftmaxOptions"]
            m.SoftmaxOptionsStart(fb)
            m.SoftmaxOptionsAddBeta(fb, beta)
            return m.SoftmaxOptionsEnd(fb)
        self.op("SOFTMAX", [x], [y], "SoftmaxOptions", write)

    def logistic(self, x, y):
        self.op("LOGISTIC", [x], [y])

    # ---------------------------------------------------------------- writing
    def finish(self, inputs, outputs):
        fb = flatbuffers.Builder(1024)
        # Buffers: 0 is the empty sentinel, then one per constant tensor.
        buffer_of = {}
        buffers = [_buffer(fb, None)]
        for i, t in enumerate(self.tensors):
            if t.data is not None:
                buffer_of[i] = len(buffers)
                buffers.append(_buffer(fb, t.data.tobytes(), **t.extra.get("buffer_fields", {})))
        for raw in getattr(self, "extra_buffers", []):
            buffers.append(_buffer(fb, raw))

        tensor_offsets = [self._write_tensor(fb, i, t, buffer_of) for i, t in enumerate(self.tensors)]

        codes = []
        for op in self.ops:
            if op[0] not in codes:
                codes.append(op[0])
        code_offsets = []
        for name in codes:
            value = OP_CODES[name] if isinstance(name, str) else name
            deprecated, builtin, custom = self.code_overrides.get(name, (min(value, 127), value, None))
            custom_off = fb.CreateString(custom) if custom else None
            m = S["OperatorCode"]
            m.OperatorCodeStart(fb)
            m.OperatorCodeAddDeprecatedBuiltinCode(fb, deprecated)
            if custom_off is not None:
                m.OperatorCodeAddCustomCode(fb, custom_off)
            m.OperatorCodeAddVersion(fb, 1)
            m.OperatorCodeAddBuiltinCode(fb, builtin)
            code_offsets.append(m.OperatorCodeEnd(fb))

        op_offsets = []
        for code, ins, outs, kind, writer, extra in self.ops:
            options = writer(fb) if writer else None
            m = S["Operator"]
            in_vec = _int_vector(fb, m.OperatorStartInputsVector, ins)
            out_vec = _int_vector(fb, m.OperatorStartOutputsVector, outs)
            custom = None
            if "custom_options" in extra:
                custom = fb.CreateByteVector(bytes(extra["custom_options"]))
            m.OperatorStart(fb)
            m.OperatorAddOpcodeIndex(fb, extra.get("opcode_index", codes.index(code)))
            m.OperatorAddInputs(fb, in_vec)
            m.OperatorAddOutputs(fb, out_vec)
            if options is not None:
                m.OperatorAddBuiltinOptionsType(fb, extra.get("options_type", OPTION_KIND[kind]))
                m.OperatorAddBuiltinOptions(fb, options)
            if custom is not None:
                m.OperatorAddCustomOptions(fb, custom)
            op_offsets.append(m.OperatorEnd(fb))

        m = S["SubGraph"]
        tensors_vec = _offset_vector(fb, m.SubGraphStartTensorsVector, tensor_offsets)
        in_vec = _int_vector(fb, m.SubGraphStartInputsVector, inputs)
        out_vec = _int_vector(fb, m.SubGraphStartOutputsVector, outputs)
        ops_vec = _offset_vector(fb, m.SubGraphStartOperatorsVector, op_offsets)
        name = fb.CreateString("main")
        m.SubGraphStart(fb)
        m.SubGraphAddTensors(fb, tensors_vec)
        m.SubGraphAddInputs(fb, in_vec)
        m.SubGraphAddOutputs(fb, out_vec)
        m.SubGraphAddOperators(fb, ops_vec)
        m.SubGraphAddName(fb, name)
        subgraph = m.SubGraphEnd(fb)

        m = S["Model"]
        codes_vec = _offset_vector(fb, m.ModelStartOperatorCodesVector, code_offsets)
        subs_vec = _offset_vector(fb, m.ModelStartSubgraphsVector, [subgraph] * self.subgraph_count)
        bufs_vec = _offset_vector(fb, m.ModelStartBuffersVector, buffers)
        desc = fb.CreateString("zeva")
        m.ModelStart(fb)
        m.ModelAddVersion(fb, self.version)
        m.ModelAddOperatorCodes(fb, codes_vec)
        m.ModelAddSubgraphs(fb, subs_vec)
        m.ModelAddDescription(fb, desc)
        m.ModelAddBuffers(fb, bufs_vec)
        model = m.ModelEnd(fb)
        fb.Finish(model, file_identifier=b"TFL3")
        return bytes(fb.Output())

    def _write_tensor(self, fb, index, t, buffer_of):
        m = S["Tensor"]
        shape = _int_vector(fb, m.TensorStartShapeVector, t.shape)
        name = fb.CreateString(t.name)
        quant = None
        if t.extra.get("quantized"):
            q = S["QuantizationParameters"]
            scale = _float_vector(fb, q.QuantizationParametersStartScaleVector, [0.5])
            q.QuantizationParametersStart(fb)
            q.QuantizationParametersAddScale(fb, scale)
            quant = q.QuantizationParametersEnd(fb)
        sparsity = None
        if t.extra.get("sparse"):
            s = S["SparsityParameters"]
            order = _int_vector(fb, s.SparsityParametersStartTraversalOrderVector, [0])
            s.SparsityParametersStart(fb)
            s.SparsityParametersAddTraversalOrder(fb, order)
            sparsity = s.SparsityParametersEnd(fb)
        m.TensorStart(fb)
        m.TensorAddShape(fb, shape)
        m.TensorAddType(fb, TYPES[t.type])
        m.TensorAddBuffer(fb, t.extra.get("buffer", buffer_of.get(index, 0)))
        m.TensorAddName(fb, name)
        if quant is not None:
            m.TensorAddQuantization(fb, quant)
        if t.extra.get("variable"):
            m.TensorAddIsVariable(fb, True)
        if sparsity is not None:
            m.TensorAddSparsity(fb, sparsity)
        return m.TensorEnd(fb)


def _int_vector(fb, start, values):
    start(fb, len(values))
    for v in reversed(values):
        fb.PrependInt32(int(v))
    return fb.EndVector()


def _float_vector(fb, start, values):
    start(fb, len(values))
    for v in reversed(values):
        fb.PrependFloat32(float(v))
    return fb.EndVector()


def _offset_vector(fb, start, offsets):
    start(fb, len(offsets))
    for o in reversed(offsets):
        fb.PrependUOffsetTRelative(o)
    return fb.EndVector()


def _buffer(fb, raw, offset=None, size=None):
    m = S["Buffer"]
    data = None
    if raw is not None:
        fb.StartVector(1, len(raw), 16)  # float data 16-byte aligned, as writers do
        fb.head = fb.head - len(raw)
        fb.Bytes[fb.head:fb.head + len(raw)] = raw
        data = fb.EndVector()
    m.BufferStart(fb)
    if data is not None:
        m.BufferAddData(fb, data)
    if offset is not None:
        m.BufferAddOffset(fb, offset)
    if size is not None:
        m.BufferAddSize(fb, size)
    return m.BufferEnd(fb)


# ---------------------------------------------------------------- scrambled form
def _scramble_seed(word_count):
    """SplitMix64 finaliser of the count XOR "ZEVAMODL" (as the library does)."""
    mask = (1 << 64) - 1
    z = (word_count ^ 0x5A4556414D4F444C) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    return z ^ (z >> 31)


def _mt19937_64(seed, count):
    """`count` outputs of the standard MT19937-64 (numpy arrays, vectorised
    regeneration of the 312-word state)."""
    n, m = 312, 156
    mask = (1 << 64) - 1
    mt = [0] * n
    mt[0] = seed & mask
    for i in range(1, n):
        mt[i] = (6364136223846793005 * (mt[i - 1] ^ (mt[i - 1] >> 62)) + i) & mask
    state = np.array(mt, dtype=np.uint64)
    upper, lower = np.uint64(0xFFFFFFFF80000000), np.uint64(0x7FFFFFFF)
    matrix = np.uint64(0xB5026F5AA96619E9)
    out = []
    produced = 0
    while produced < count:
        s = state
        for i in range(n):  # the recurrence reads words updated in this pass
            x = (s[i] & upper) | (s[(i + 1) % n] & lower)
            xa = x >> np.uint64(1)
            if x & np.uint64(1):
                xa ^= matrix
            s[i] = s[(i + m) % n] ^ xa
        y = s.copy()
        y ^= (y >> np.uint64(29)) & np.uint64(0x5555555555555555)
        y ^= (y << np.uint64(17)) & np.uint64(0x71D67FFFEDA60000)
        y ^= (y << np.uint64(37)) & np.uint64(0xFFF7EEE000000000)
        y ^= y >> np.uint64(43)
        out.append(y)
        produced += n
    return np.concatenate(out)[:count]


def scramble(data):
    """Plain model bytes to the scrambled form (and back): whole 64-bit
    words, the last one padded with zeros."""
    padded = data + b"\0" * (-len(data) % 8)
    words = np.frombuffer(padded, dtype="<u8").copy()
    words ^= _mt19937_64(_scramble_seed(len(words)), len(words))
    return words.astype("<u8").tobytes()
