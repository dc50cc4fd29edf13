"""Reading the public FaceBoxes ONNX model: its weights under the detector's
layer names (in the library's input form and anchor order), and a small
interpreter that runs the ONNX graph itself (for the self-check)."""

import numpy as np
import onnx
import onnx.numpy_helper
import torch
import torch.nn.functional as F

import convert_faceboxes
from detector_net import LAYER_SHAPES, MEAN_RGB

BGR_MEAN = (104.0, 117.0, 123.0)


def head0_anchor_order():
    """For library anchor j of head 0, the original network's anchor index."""
    return convert_faceboxes.head0_anchor_order()


def load_converted(path):
    """The ONNX weights as the converter makes them (R-G-B bytes with the means
    folded into conv1's bias, the library's anchors), as dict name ->
    (weight [o,i,k,k] float32, bias float32)."""
    layers = convert_faceboxes.convert(path)
    out = {}
    for name, (b, w) in layers.items():
        w = np.ascontiguousarray(np.transpose(w, (0, 3, 1, 2))).astype(np.float32)
        if w.shape != LAYER_SHAPES[name]:
            raise ValueError("%s: shape %s, expected %s" % (name, w.shape, LAYER_SHAPES[name]))
        out[name] = (w, np.asarray(b, np.float32))
    return out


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
