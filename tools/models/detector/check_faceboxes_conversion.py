#!/usr/bin/python3
"""Checks a converted detection model against the FaceBoxes ONNX graph.

    /usr/bin/python3 tools/models/check_faceboxes_conversion.py FaceBoxes.onnx model.zmodel photo.jpg

Runs the ONNX graph itself (a small interpreter over its operators, in
PyTorch) on B, G, R minus the means, and the converted weights on raw R, G, B
with the detector's prior boxes, both with the ONNX model's average-pool
inception branch, on a 512 x 512 canvas. Compares the decoded boxes (pixels)
and face scores of every anchor whose cell lies away from the top and left
edges (where the two differ by construction: zero padding there stands for
the mean colour in the ONNX model and for black in the converted one).
"""
import os
import sys

import cv2
import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import onnx_source  # noqa: E402
import zeva_model_file as zmf  # noqa: E402

SIDE = 512


def run_onnx(path, x):
    loc, conf = onnx_source.run_onnx_graph(path, x)
    return loc[0].numpy(), conf[0].numpy()


def zisianw_priors():
    """The ONNX model's priors in pixels (cx, cy, w, h), in its output order."""
    rows = []
    for step, sizes in ((32, (32, 64, 128)), (64, (256,)), (128, (512,))):
        g = SIDE // step
        for i in range(g):
            for j in range(g):
                for s in sizes:
                    if s == 32:
                        offs = [0, 8, 16, 24]
                    elif s == 64:
                        offs = [0, 16]
                    else:
                        offs = [step / 2]
                    for oy in offs:
                        for ox in offs:
                            rows.append((j * step + ox, i * step + oy, s, s))
    return np.array(rows, dtype=np.float64)


def run_converted(path, rgb):
    layers, boxes = zmf.read_model_file(path)
    w = {n: (torch.from_numpy(np.array(b)), torch.from_numpy(np.array(W.transpose(0, 3, 1, 2))))
         for n, (b, W) in layers.items()}

    def conv(name, x, relu=False):
        b, W = w[name]
        k, _, _, s = zmf.LAYERS[name]
        y = F.conv2d(x, W, b, stride=s, padding=k // 2)
        return F.relu(y) if relu else y

    def crelu_pool(x):
        return F.max_pool2d(F.relu(torch.cat([x, -x], 1)), 3, 2, padding=1)

    def inception(p, x):
        b1 = conv(p + ".conv1", x, True)
        b2 = conv(p + ".conv2", F.avg_pool2d(F.pad(x, (1, 1, 1, 1)), 3, 1), True)
        b3 = conv(p + ".conv4", conv(p + ".conv3", x, True), True)
        b4 = conv(p + ".conv7", conv(p + ".conv6", conv(p + ".conv5", x, True), True), True)
        return torch.cat([b1, b2, b3, b4], 1)

    x = crelu_pool(conv("conv1", rgb))
    x = crelu_pool(conv("conv2", x))
    for k in (1, 2, 3):
        x = inception(f"inception{k}", x)
    f0 = x
    f1 = conv("conv3_2", conv("conv3_1", f0, True), True)
    f2 = conv("conv4_2", conv("conv4_1", f1, True), True)
    out = []
    grids, anchors, offsets = (32, 16, 8), (21, 1, 1), (0, 21504, 21760)
    for k, f in enumerate((f0, f1, f2)):
        loc = conv(f"multilbox.loc_layers.{k}", f)[0].permute(1, 2, 0).numpy()
        conf = conv(f"multilbox.conf_layers.{k}", f)[0].permute(1, 2, 0).numpy()
        h, wd = loc.shape[:2]
        for cy in range(h):
            for cx in range(wd):
                for j in range(anchors[k]):
                    prior = boxes[offsets[k] + (cy * grids[k] + cx) * anchors[k] + j].astype(np.float64) * 1024
                    d = loc[cy, cx, 4 * j:4 * j + 4]
                    e = np.exp(conf[cy, cx, 2 * j:2 * j + 2] - conf[cy, cx, 2 * j:2 * j + 2].max())
                    centre = prior[:2] + d[:2] * 0.1 * prior[2:]
                    size = prior[2:] * np.exp(d[2:] * 0.2)
                    out.append((k, cx, cy, *centre, *size, e[1] / e.sum()))
    return out


def main(argv):
    if len(argv) != 4:
        raise SystemExit(__doc__)
    onnx_path, model_path, photo = argv[1:]
    bgr = cv2.resize(cv2.imread(photo), (SIDE, SIDE), interpolation=cv2.INTER_AREA).astype(np.float32)
    x_onnx = torch.from_numpy((bgr - np.array([104, 117, 123], np.float32)).transpose(2, 0, 1).copy())[None]
    x_rgb = torch.from_numpy(bgr[:, :, ::-1].transpose(2, 0, 1).copy())[None]
    with torch.no_grad():
        loc, conf = run_onnx(onnx_path, x_onnx)
        ours = run_converted(model_path, x_rgb)
    # The ONNX outputs in its order: per scale, cells row by row, anchors in
    # its own order; the detector's anchor j of scale 0 is ONNX anchor order[j].
    order = onnx_source.head0_anchor_order()
    priors = zisianw_priors()
    grids, anchors = (SIDE // 32, SIDE // 64, SIDE // 128), (21, 1, 1)
    base, start = {}, 0
    for k in range(3):
        base[k] = start
        start += grids[k] * grids[k] * anchors[k]
    worst = {}
    # Our list is in (k, cy, cx, j) order over the canvas cells.
    idx = 0
    for k in range(3):
        for cy in range(grids[k]):
            for cx in range(grids[k]):
                for j in range(anchors[k]):
                    _, ocx, ocy, x, y, bw, bh, score = ours[idx]
                    idx += 1
                    src = order[j] if k == 0 else 0
                    r = base[k] + (cy * grids[k] + cx) * anchors[k] + src
                    p, d = priors[r], loc[r]
                    ref_box = np.r_[p[:2] + d[:2] * 0.1 * p[2:], p[2:] * np.exp(d[2:] * 0.2)]
                    diff = np.abs(ref_box - np.array([x, y, bw, bh])).max()
                    edge = min(cx, cy)
                    key = (k, edge)
                    prev = worst.get(key, (0.0, 0.0))
                    worst[key] = (max(prev[0], diff), max(prev[1], abs(conf[r][1] - score)))
    bad = False
    for (k, edge), (db, ds) in sorted(worst.items()):
        # The edge difference reaches as far as the receptive field of the head.
        inner = edge * (32 << k) >= (288, 384, 512)[k]
        print(f"scale {k} cells {edge} from the top/left edge: box {db:.4f} px, score {ds:.6f}{'' if inner else ' (edge)'}")
        if inner and (db > 0.05 or ds > 1e-3):
            bad = True
    if bad:
        raise SystemExit("conversion mismatch")
    print("conversion matches")


if __name__ == "__main__":
    main(sys.argv)
