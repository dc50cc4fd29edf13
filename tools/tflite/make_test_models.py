#!/usr/bin/python3
"""Writes the runner's test models into a folder:

  golden/NAME.tflite + golden.txt   one operator each; golden.txt gives the
                                    operator and options for the tests' own
                                    double-precision reference
  probe_*.tflite                    224x224x3 -> 1 models that pick one input
                                    element (row order and R-G-B order)
  liveness_small.tflite, liveness_alt.tflite, and their scrambled forms
                                    (.zlm): valid liveness-shaped models
  refuse/NAME.tflite                models the runner must refuse

Usage: make_test_models.py OUTPUT_DIR
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tflite_builder import ModelBuilder, scramble  # noqa: E402

rng = np.random.default_rng(1234)


def rand(*shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- golden cases
GOLDEN = []


def golden(name, line, build):
    b = ModelBuilder()
    ins, outs = build(b)
    GOLDEN.append((name, b.finish(ins, outs), line))


def conv_case(name, shape, out_ch, k, stride, padding, act, bias=True, dilation=(1, 1), scale=1.0):
    def build(b):
        x = b.tensor(shape, name="input")
        w = b.const(rand(out_ch, k[0], k[1], shape[3], scale=scale))
        bb = b.const(rand(out_ch)) if bias else None
        y = b.tensor([1, 1, 1, out_ch], name="output")
        b.conv2d(x, w, bb, y, padding=padding, stride=stride, activation=act, dilation=dilation)
        return [x], [y]
    golden(name, "CONV_2D padding=%s stride=%d,%d dilation=%d,%d act=%s" %
           (padding, stride[0], stride[1], dilation[0], dilation[1], act), build)


def depthwise_case(name, shape, mult, k, stride, padding, act, dilation=(1, 1)):
    def build(b):
        x = b.tensor(shape, name="input")
        w = b.const(rand(1, k[0], k[1], shape[3] * mult))
        bb = b.const(rand(shape[3] * mult))
        y = b.tensor([1, 1, 1, 1], name="output")
        b.depthwise(x, w, bb, y, padding=padding, stride=stride, activation=act, multiplier=mult, dilation=dilation)
        return [x], [y]
    golden(name, "DEPTHWISE_CONV_2D padding=%s stride=%d,%d dilation=%d,%d act=%s" %
           (padding, stride[0], stride[1], dilation[0], dilation[1], act), build)


def pool_case(name, code, shape, k, stride, padding, act):
    def build(b):
        x = b.tensor(shape, name="input")
        y = b.tensor([1, 1, 1, 1], name="output")
        b.pool(code, x, y, k, stride=stride, padding=padding, activation=act)
        return [x], [y]
    golden(name, "%s padding=%s stride=%d,%d filter=%d,%d act=%s" %
           (code, padding, stride[0], stride[1], k[0], k[1], act), build)


conv_case("conv_same_s1_relu", [1, 7, 9, 3], 5, (3, 3), (1, 1), "SAME", "RELU")
conv_case("conv_valid_s2_relu6", [1, 11, 8, 4], 6, (3, 3), (2, 2), "VALID", "RELU6", scale=3.0)
conv_case("conv_same_s2_odd_nobias", [2, 9, 7, 3], 9, (5, 3), (2, 2), "SAME", "NONE", bias=False)
conv_case("conv_1x1_wide", [1, 5, 6, 16], 40, (1, 1), (1, 1), "VALID", "NONE")
conv_case("conv_same_s2_wide", [1, 13, 11, 3], 48, (3, 3), (2, 2), "SAME", "RELU6", scale=2.0)
conv_case("conv_dilated", [1, 10, 10, 2], 8, (3, 3), (1, 1), "SAME", "RELU", dilation=(2, 2))
conv_case("conv_strides_differ", [1, 9, 12, 2], 3, (2, 4), (1, 3), "SAME", "RELU_N1_TO_1")
depthwise_case("depthwise_same_s1_relu", [1, 9, 7, 12], 1, (3, 3), (1, 1), "SAME", "RELU")
depthwise_case("depthwise_valid_s2_m2_relu6", [1, 10, 9, 3], 2, (3, 3), (2, 2), "VALID", "RELU6")
depthwise_case("depthwise_same_s2_5x5", [1, 8, 8, 16], 1, (5, 5), (2, 2), "SAME", "NONE")
depthwise_case("depthwise_dilated", [1, 9, 9, 4], 1, (3, 3), (1, 1), "SAME", "NONE", dilation=(2, 2))
pool_case("avgpool_same_s2", "AVERAGE_POOL_2D", [1, 7, 9, 5], (3, 3), (2, 2), "SAME", "NONE")
pool_case("avgpool_valid_relu6", "AVERAGE_POOL_2D", [1, 8, 8, 3], (2, 2), (2, 2), "VALID", "RELU6")
pool_case("maxpool_same_s2", "MAX_POOL_2D", [1, 7, 7, 4], (3, 3), (2, 2), "SAME", "NONE")
pool_case("maxpool_valid_3x2", "MAX_POOL_2D", [2, 9, 6, 2], (3, 2), (2, 1), "VALID", "RELU")


def mean_case(name, shape, axes, keep):
    def build(b):
        x = b.tensor(shape, name="input")
        a = b.const(np.array(axes, dtype=np.int32))
        y = b.tensor([1], name="output")
        b.mean(x, a, y, keep_dims=keep)
        return [x], [y]
    golden(name, "MEAN axes=%s keep=%d" % (",".join(map(str, axes)), int(keep)), build)


mean_case("mean_hw_keep", [1, 5, 7, 6], [1, 2], True)
mean_case("mean_hw", [2, 4, 3, 5], [1, 2], False)
mean_case("mean_last_negative", [3, 4, 5], [-1], False)


def fc_case(name, shape, units, depth, act, keep=False):
    def build(b):
        x = b.tensor(shape, name="input")
        w = b.const(rand(units, depth))
        bb = b.const(rand(units))
        y = b.tensor([1], name="output")
        b.fully_connected(x, w, bb, y, activation=act, keep_num_dims=keep)
        return [x], [y]
    golden(name, "FULLY_CONNECTED act=%s keep=%d" % (act, int(keep)), build)


fc_case("fc_relu", [2, 10], 7, 10, "RELU")
fc_case("fc_flatten", [1, 3, 3, 4], 5, 36, "NONE")
fc_case("fc_keep_dims", [2, 3, 6], 4, 6, "RELU6", keep=True)


def binary_case(name, code, a_shape, b_shape, act, const_b=False):
    def build(b):
        x = b.tensor(a_shape, name="input")
        z = b.const(rand(*b_shape)) if const_b else b.tensor(b_shape, name="input2")
        y = b.tensor([1], name="output")
        b.binary(code, x, z, y, activation=act)
        return ([x] if const_b else [x, z]), [y]
    golden(name, "%s act=%s" % (code, act), build)


binary_case("add_same_relu", "ADD", [1, 4, 5, 3], [1, 4, 5, 3], "RELU")
binary_case("add_broadcast_const", "ADD", [1, 4, 5, 3], [3], "NONE", const_b=True)
binary_case("mul_broadcast_relu6", "MUL", [2, 1, 5, 3], [4, 1, 1], "RELU6")


def reshape_case(name, shape, target, as_tensor):
    def build(b):
        x = b.tensor(shape, name="input")
        y = b.tensor([1], name="output")
        if as_tensor:
            b.reshape(x, y, shape_tensor=b.const(np.array(target, dtype=np.int32)))
        else:
            b.reshape(x, y, new_shape=target)
        return [x], [y]
    golden(name, "RESHAPE shape=%s" % ",".join(map(str, target)), build)


reshape_case("reshape_tensor", [1, 2, 3, 4], [1, -1], True)
reshape_case("reshape_option", [1, 2, 3, 4], [4, 6], False)


def unary_case(name, code, shape, beta=1.0):
    def build(b):
        x = b.tensor(shape, name="input")
        y = b.tensor([1], name="output")
        if code == "LOGISTIC":
            b.logistic(x, y)
        else:
            b.softmax(x, y, beta=beta)
        return [x], [y]
    golden(name, "%s beta=%g" % (code, beta), build)


unary_case("logistic", "LOGISTIC", [2, 9])
unary_case("softmax_beta", "SOFTMAX", [3, 7], beta=0.5)


# ---------------------------------------------------------------- liveness-shaped models
SIDE = 224


def liveness_like(weights, bias, pool=8, squash=True):
    b = ModelBuilder()
    x = b.tensor([1, SIDE, SIDE, 3], name="input")
    p = b.tensor([1, 1, 1, 3])
    b.pool("AVERAGE_POOL_2D", x, p, (pool, pool), stride=(pool, pool), padding="VALID")
    m = b.tensor([1, 3])
    b.mean(p, b.const(np.array([1, 2], dtype=np.int32)), m)
    f = b.tensor([1, 1])
    b.fully_connected(m, b.const(np.array([weights], dtype=np.float32)), b.const(np.array([bias], dtype=np.float32)), f)
    if not squash:
        return b, x, f
    y = b.tensor([1, 1], name="score")
    b.logistic(f, y)
    return b, x, y


def probe(index):
    """Output = input element `index` of the flattened [1,224,224,3] input."""
    b = ModelBuilder()
    x = b.tensor([1, SIDE, SIDE, 3], name="input")
    w = np.zeros((1, SIDE * SIDE * 3), dtype=np.float32)
    w[0, index] = 1.0
    y = b.tensor([1, 1], name="score")
    b.fully_connected(x, b.const(w), None, y)
    return b.finish([x], [y])


# ---------------------------------------------------------------- refusal cases
def simple(b=None, shape=(1, 4, 4, 2)):
    b = b or ModelBuilder()
    x = b.tensor(list(shape), name="input")
    y = b.tensor(list(shape), name="output")
    b.logistic(x, y)
    return b, x, y


def refusals():
    out = {}

    b, x, y = simple()
    b.version = 2
    out["version_2"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input")
    y = b.tensor([1, 4])
    b.op("CUSTOM", [x], [y])
    b.code_overrides["CUSTOM"] = (32, 32, "MyOp")
    out["custom_op"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input")
    y = b.tensor([1, 4])
    b.op("TANH", [x], [y])
    out["unsupported_op"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input")
    y = b.tensor([1, 4])
    b.op("LOGISTIC", [x], [y])
    b.code_overrides["LOGISTIC"] = (14, 150, None)  # the larger field names an operator we lack
    out["unknown_code_in_builtin_field"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input")
    y = b.tensor([1, 4])
    b.op("LOGISTIC", [x, 99], [y])
    out["tensor_index_out_of_range"] = b.finish([x], [y])

    b, x, y = simple()
    b.ops[0][5]["opcode_index"] = 5
    out["opcode_index_out_of_range"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 2, 2, 1], name="input")
    w = b.tensor([1, 1, 1, 1], data=np.ones((1, 1, 1, 1)), buffer=40)
    y = b.tensor([1, 2, 2, 1])
    b.conv2d(x, w, None, y)
    out["buffer_index_out_of_range"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 2, 2, 3], name="input")
    w = b.tensor([2, 3, 3, 3], data=np.ones((2, 3, 3, 3)))
    w_bad = b.tensors[w]
    w_bad.data = w_bad.data.reshape(-1)[:50]  # 50 floats for a shape of 54
    y = b.tensor([1, 2, 2, 2])
    b.conv2d(x, w, None, y)
    out["constant_size_mismatch"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input")
    c = b.tensor([4], data=np.ones(4), sparse=True)
    y = b.tensor([1, 4])
    b.binary("ADD", x, c, y)
    out["sparse_tensor"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input")
    c = b.tensor([4], data=np.ones(4), buffer_fields={"offset": 4096, "size": 16})
    y = b.tensor([1, 4])
    b.binary("ADD", x, c, y)
    out["external_buffer"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input")
    v = b.tensor([1, 4], variable=True)
    y = b.tensor([1, 4])
    b.binary("ADD", x, v, y)
    out["variable_tensor"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input")
    s = b.tensor([4], type_="string")
    y = b.tensor([1, 4])
    b.binary("ADD", x, s, y)
    out["string_tensor"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input", quantized=True)
    y = b.tensor([1, 4])
    b.logistic(x, y)
    out["quantized_tensor"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input")
    h = b.tensor([1, 4])
    y = b.tensor([1, 4])
    b.logistic(h, y)  # reads h before the operator that writes it
    b.logistic(x, h)
    out["input_before_its_writer"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input")
    y = b.tensor([1, 4])
    b.logistic(x, y)
    b.logistic(x, y)
    out["output_written_twice"] = b.finish([x], [y])

    b, x, y = simple(shape=(1, 30000, 30000, 3))
    out["too_many_elements"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4, 4, 2], name="input")
    y = b.tensor([1, 4, 4, 2])
    b.pool("MAX_POOL_2D", x, y, (2, 2), stride=(1, 1), padding="SAME", activation="TANH")
    out["unsupported_fused_activation"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 8], name="input")
    y = b.tensor([1, 2])
    b.fully_connected(x, b.const(rand(2, 8)), None, y, weights_format=1)
    out["shuffled_weights"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 4], name="input", type_="int32")
    y = b.tensor([1, 4])
    b.logistic(x, y)
    out["int32_graph_input"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 5, 5, 3], name="input")
    y = b.tensor([1, 1, 1, 2])
    b.conv2d(x, b.const(rand(2, 3, 3, 4)), None, y)  # filter depth 4, input depth 3
    out["filter_depth_mismatch"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 2, 2, 3], name="input")
    y = b.tensor([1, 1, 1, 3])
    b.pool("AVERAGE_POOL_2D", x, y, (3, 3), stride=(1, 1), padding="VALID")  # window larger than input
    out["window_larger_than_input"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, 24], name="input")
    y = b.tensor([1])
    b.reshape(x, y, new_shape=[5, -1])
    out["reshape_does_not_fit"] = b.finish([x], [y])

    # Liveness-shaped but wrong for the liveness model: the runner builds
    # them, the liveness binding refuses them.
    b = ModelBuilder()
    x = b.tensor([1, 100, 100, 3], name="input")
    y = b.tensor([1, 1])
    b.fully_connected(x, b.const(np.ones((1, 30000), np.float32)), None, y)
    out["liveness_wrong_input"] = b.finish([x], [y])

    b = ModelBuilder()
    x = b.tensor([1, SIDE, SIDE, 3], name="input")
    m = b.tensor([1, 3])
    b.mean(x, b.const(np.array([1, 2], dtype=np.int32)), m)
    out["liveness_three_outputs"] = b.finish([x], [m])
    return out


def main():
    root = sys.argv[1]
    lines = []
    for name, data, line in GOLDEN:
        write(os.path.join(root, "golden", name + ".tflite"), data)
        lines.append(name + " " + line)
    write(os.path.join(root, "golden.txt"), ("\n".join(lines) + "\n").encode())

    write(os.path.join(root, "probe_top_left_red.tflite"), probe(0))
    write(os.path.join(root, "probe_row1_col2_blue.tflite"), probe((1 * SIDE + 2) * 3 + 2))
    write(os.path.join(root, "probe_bottom_right_green.tflite"), probe(((SIDE - 1) * SIDE + SIDE - 1) * 3 + 1))

    b, x, y = liveness_like([0.01, 0.02, -0.015], 0.1)
    small = b.finish([x], [y])
    b, x, y = liveness_like([-0.02, 0.01, 0.005], -0.3)
    alt = b.finish([x], [y])
    write(os.path.join(root, "liveness_small.tflite"), small)
    write(os.path.join(root, "liveness_small.zlm"), scramble(small))
    write(os.path.join(root, "liveness_alt.tflite"), alt)
    write(os.path.join(root, "liveness_alt.zlm"), scramble(alt))
    # Networks whose score is not a number, or infinite.
    b, x, y = liveness_like([0.01, 0.02, -0.015], float("nan"))
    write(os.path.join(root, "liveness_nan.zlm"), scramble(b.finish([x], [y])))
    b, x, y = liveness_like([3e38, 3e38, 3e38], 0.0, squash=False)
    write(os.path.join(root, "liveness_infinite.zlm"), scramble(b.finish([x], [y])))
    # An odd length: the scrambled file ends in a partial word.
    write(os.path.join(root, "liveness_odd_length.zlm"), scramble(small + b"\0\0\0")[:len(small) + 3])

    for name, data in refusals().items():
        write(os.path.join(root, "refuse", name + ".tflite"), data)
        write(os.path.join(root, "refuse", name + ".zlm"), scramble(data))
    # Stamp for the build system.
    write(os.path.join(root, "stamp"), b"ok\n")


if __name__ == "__main__":
    main()
