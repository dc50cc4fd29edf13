#!/usr/bin/python3
"""Checks tools/models/detector_net.py against the ONNX graph.

With average pools swapped back in, the library's network (R-G-B bytes,
centred priors, its anchor order) must give the ONNX model's scores and boxes
within 1e-4 on a canvas, apart from the cells of the first row and column
(where the original saw mean-valued padding); and the teacher form (B-G-R minus
means) must match everywhere.

usage: selfcheck.py [--onnx PATH] [--image PATH] [--side N]
"""

import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from detector_net import DetectorNet, canvas_priors, decode  # noqa: E402
import onnx_source  # noqa: E402
import canvas as canvas_mod  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from paths import SHARED  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def original_to_library_index(side):
    """For each of the library's priors on this canvas, the index of the same
    prior in the original network's output."""
    order = onnx_source.head0_anchor_order()
    idx = []
    base = 0
    for k, (cell, a) in enumerate(((32, 21), (64, 1), (128, 1))):
        n = side // cell
        for cy in range(n):
            for cx in range(n):
                for j in range(a):
                    src = order[j] if k == 0 else 0
                    idx.append(base + (cy * n + cx) * a + src)
        base += n * n * a
    return np.array(idx)


def cells_first_row_col(side):
    out = []
    for cell, a in ((32, 21), (64, 1), (128, 1)):
        n = side // cell
        ys, xs = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
        out.append(np.repeat(((xs == 0) | (ys == 0)).reshape(-1), a))
    return np.concatenate(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--onnx", default=os.path.join(SHARED, "models", "FaceBoxes.onnx"))
    ap.add_argument("--image", default=os.path.join(SHARED, "testdata", "group5.jpg"))
    ap.add_argument("--side", type=int, default=512)
    args = ap.parse_args()
    torch.set_num_threads(4)

    canvas, valid = canvas_mod.detection_canvas(canvas_mod.load_rgb(args.image), args.side)
    side = canvas.shape[0]
    x = torch.from_numpy(canvas).permute(2, 0, 1)[None].float()

    with torch.no_grad():
        loc_o, conf_o = onnx_source.run_onnx_graph(args.onnx, onnx_source.original_input(x))
        boxes_o = decode(loc_o[0].double(), torch.from_numpy(onnx_source.original_priors(side)).double())
        score_o = conf_o[0, :, 1].double()

        layers = onnx_source.load_converted(args.onnx)
        priors = torch.from_numpy(canvas_priors(side)).double()
        idx = torch.from_numpy(original_to_library_index(side))
        ok = True
        for form in ("rgb", "bgr_mean"):
            net = DetectorNet(pool="avg", input_form=form, use_valid=False)
            net.load_layers(layers)
            if form == "rgb":
                conf, loc = net(x)
                score = torch.softmax(conf[0].double(), -1)[:, 1]
                print("rgb, plain: max |score diff| vs ONNX %.3g (the first conv1 row and column differ"
                      " by the padding, and that reaches far)" % (score - score_o[idx]).abs().max())
                net.conv1_border_from_mean_form = True
            conf, loc = net(x)
            score = torch.softmax(conf[0].double(), -1)[:, 1]
            boxes = decode(loc[0].double(), priors)
            ds = (score - score_o[idx]).abs().max()
            db = ((boxes - boxes_o[idx]).abs().max() / 1024.0)  # reference-canvas units
            extra = ""
            if form == "rgb":
                extra = ", conv1 outside its first row/column %.3g (on a 0..~1000 scale)" % net.conv1_diff_inside
            print("%s, canvas %d: max |score diff| %.3g, max |box diff| %.3g%s" % (form, side, ds, db, extra))
            if ds > 1e-4 or db > 1e-4:
                ok = False
        # the library's network with its max pools, for information
        net = DetectorNet(pool="max", input_form="rgb", use_valid=True)
        net.load_layers(layers)
        conf, loc = net(x, torch.tensor([valid]))
        score = torch.softmax(conf[0].double(), -1)[:, 1]
        print("max pools (converted weights): max |score diff| vs ONNX %.3g" % (score - score_o[idx]).abs().max())
    print("self-check", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
