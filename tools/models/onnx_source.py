"""Reading the public FaceBoxes ONNX model: its weights under the detector's
layer names (in the library's input form and anchor order), and a small
interpreter that runs the ONNX graph itself (for the self-check)."""

import numpy as np
import onnx
import onnx.numpy_helper
import torch
import torch.nn.functional as F

from detector_net import LAYER_SHAPES, MEAN_RGB

BGR_MEAN = (104.0, 117.0, 123.0)


def _onnx_names():
    names = {"conv1": ("376", "377"), "conv2": ("379", "380")}
    base = {1: 382, 2: 403, 3: 424}
    for blk, first in base.items():
        for c in range(7):
            w = first + 3 * c
            names["inception%d.conv%d" % (blk, c + 1)] = (str(w), str(w + 1))
    names.update({"conv3_1": ("445", "446"), "conv3_2": ("448", "449"),
                  "conv4_1": ("451", "452"), "conv4_2": ("454", "455")})
    for k in range(3):
        names["multilbox.loc_layers.%d" % k] = ("loc.%d.weight" % k, "loc.%d.bias" % k)
        names["multilbox.conf_layers.%d" % k] = ("conf.%d.weight" % k, "conf.%d.bias" % k)
    return names


def head0_anchor_order():
    """For library anchor j of head 0, the original network's anchor index."""
    src = []
    for j in range(21):
        if j < 16:
            a, b = divmod(j, 4)
            src.append(4 * b + a)
        elif j < 20:
            a, b = divmod(j - 16, 2)
            src.append(16 + 2 * b + a)
        else:
            src.append(20)
    return src


def load_converted(path):
    """The ONNX weights as layers of the library's network: dict name ->
    (weight [o,i,k,k] float32, bias [o] float32); conv1 takes R-G-B bytes
    (mean folded into its bias), head 0 uses the library's anchors."""
    model = onnx.load(path)
    init = {t.name: onnx.numpy_helper.to_array(t).astype(np.float32) for t in model.graph.initializer}
    layers = {}
    for name, (wn, bn) in _onnx_names().items():
        w, b = init[wn].copy(), init[bn].copy()
        if w.shape != LAYER_SHAPES[name] or b.shape != (w.shape[0],):
            raise ValueError("%s: shape %s, expected %s" % (name, w.shape, LAYER_SHAPES[name]))
        layers[name] = [w, b]
    # conv1: R-G-B input channels; fold the B-G-R means into the bias
    w, b = layers["conv1"]
    mean_bgr = np.array(BGR_MEAN, np.float64).reshape(1, 3, 1, 1)
    b = (b.astype(np.float64) - (w.astype(np.float64) * mean_bgr).sum((1, 2, 3))).astype(np.float32)
    layers["conv1"] = [np.ascontiguousarray(w[:, ::-1]), b]
    # head 0: the library's anchor order, centred dense anchors
    order = head0_anchor_order()
    loc_idx = [4 * order[j] + c for j in range(21) for c in range(4)]
    conf_idx = [2 * order[j] + c for j in range(21) for c in range(2)]
    w, b = layers["multilbox.loc_layers.0"]
    w, b = w[loc_idx].copy(), b[loc_idx].copy()
    for j in range(20):
        b[4 * j] -= 1.25
        b[4 * j + 1] -= 1.25
    layers["multilbox.loc_layers.0"] = [w, b]
    w, b = layers["multilbox.conf_layers.0"]
    layers["multilbox.conf_layers.0"] = [w[conf_idx].copy(), b[conf_idx].copy()]
    return {k: (v[0], v[1]) for k, v in layers.items()}


def run_onnx_graph(path, images_bgr_minus_mean):
    """Runs the ONNX graph node by node in torch (the ops this model uses).
    Returns (loc [N,P,4], conf [N,P,2]) in the original prior order."""
    model = onnx.load(path)
    env = {t.name: torch.as_tensor(onnx.numpy_helper.to_array(t).copy()) for t in model.graph.initializer}
    env[model.graph.input[0].name] = images_bgr_minus_mean
    for node in model.graph.node:
        a = {at.name: onnx.helper.get_attribute_value(at) for at in node.attribute}
        i = [env[x] if x else None for x in node.input]
        op = node.op_type
        if op == "Conv":
            p = a.get("pads", [0, 0, 0, 0])
            assert p[0] == p[2] and p[1] == p[3]
            out = F.conv2d(i[0], i[1], i[2] if len(i) > 2 else None, stride=a["strides"],
                           padding=(p[0], p[1]), groups=a.get("group", 1))
        elif op == "Neg":
            out = -i[0]
        elif op == "Relu":
            out = F.relu(i[0])
        elif op == "Concat":
            out = torch.cat(i, a["axis"])
        elif op == "MaxPool":
            p = a["pads"]
            out = F.max_pool2d(i[0], a["kernel_shape"], a["strides"], padding=(p[0], p[1]),
                               ceil_mode=bool(a.get("ceil_mode", 0)))
        elif op == "AveragePool":
            p = a.get("pads", [0, 0, 0, 0])
            assert max(p) == 0
            out = F.avg_pool2d(i[0], a["kernel_shape"], a["strides"])
        elif op == "Pad":
            pads = i[1].tolist()
            r = len(pads) // 2
            tp = []
            for d in reversed(range(r)):
                tp += [pads[d], pads[d + r]]
            assert a.get("mode", b"constant") == b"constant"
            out = F.pad(i[0], tp, value=0.0)
        elif op == "Constant":
            out = torch.as_tensor(onnx.numpy_helper.to_array(a["value"]).copy())
        elif op == "Transpose":
            out = i[0].permute(*a["perm"])
        elif op == "Shape":
            out = torch.tensor(list(i[0].shape), dtype=torch.int64)
        elif op == "Gather":
            out = torch.index_select(i[0], a.get("axis", 0), i[1].reshape(-1)).reshape(i[1].shape)
        elif op == "Unsqueeze":
            axes = a["axes"] if "axes" in a else i[1].tolist()
            out = i[0]
            for ax in sorted(axes):
                out = out.unsqueeze(ax)
        elif op == "Reshape":
            out = i[0].reshape([int(v) for v in i[1].tolist()])
        elif op == "Softmax":
            out = F.softmax(i[0], a.get("axis", -1))
        else:
            raise NotImplementedError(op)
        env[node.output[0]] = out
    outs = [env[o.name] for o in model.graph.output]
    return outs[0], outs[1]


def original_priors(side):
    """The original network's priors (cx, cy, w, h) in canvas pixels."""
    rows = []
    for k, (step, sizes) in enumerate(((32, (32, 64, 128)), (64, (256,)), (128, (512,)))):
        n = side // step
        for i in range(n):
            for j in range(n):
                for s in sizes:
                    if s == 32:
                        offs = (0, 0.25, 0.5, 0.75)
                    elif s == 64:
                        offs = (0, 0.5)
                    else:
                        offs = (0.5,)
                    for oy in offs:
                        for ox in offs:
                            rows.append(((j + ox) * step, (i + oy) * step, s, s))
    return np.array(rows, np.float32)


def original_input(canvas_rgb):
    """[N,3,S,S] R-G-B bytes -> the original network's input form."""
    x = canvas_rgb[:, [2, 1, 0]]
    return x - torch.tensor(BGR_MEAN).view(1, 3, 1, 1)


assert MEAN_RGB == tuple(reversed(BGR_MEAN))
