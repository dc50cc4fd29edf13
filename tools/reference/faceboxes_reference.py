#!/usr/bin/python3
"""Reference candidates of the face detector, from an independent run of the
same network: OpenCV's DNN module on ../shared/models/FaceBoxes.onnx, with
the inception pool branches' average pools replaced by max pools.

The canvas is built from the photo exactly as the library's detection pass
builds it (nearest-neighbour shrinking with single-precision positions
stepped from the bottom row, picture in the top-left corner of a black
square whose side is a multiple of 128) and fed to OpenCV in the network's
own form: B, G, R minus the means (104, 117, 123).

Padding of the first layer. The library folds the means into the first
layer's bias, so its zero padding is black; the original network pads its
mean-subtracted input with zeros, that is with mean-coloured pixels. That
difference reaches every output whose receptive field covers the canvas'
first row or column (about 250 pixels into the canvas). By default
("--padding black") the canvas is therefore given a 3-pixel black border
before the means are subtracted and the first layer runs without padding:
the same network on the same canvas, computing what the library computes.
"--padding zero" keeps the original network's own padding.

The heads are decoded
with the original network's own prior boxes and written in the library's
order and prior-row numbering, one candidate a line:

    prior_row,score,x1,y1,x2,y2        (corners in canvas pixels)

for every prior box whose face score is above the floor (0.4). The header
records the photo, the working size, the canvas side, the picture extent
and the CRC-32 of the canvas bytes, so that a test can check it feeds the
very same canvas.

Usage: faceboxes_reference.py PHOTO WORKING_SIZE OUT.csv [--padding black|zero] [--dump-canvas FILE]
       faceboxes_reference.py --export-onnx OUT.onnx
         (the max-pool network with its own padding, for bench/bench_detection)
Needs Debian's python3-opencv, python3-onnx and python3-numpy.
"""
import argparse
import os
import sys
import tempfile
import zlib

import cv2
import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "models", "FaceBoxes.onnx"))
MEANS_BGR = np.array([104.0, 117.0, 123.0], dtype=np.float32)
FLOOR = np.float32(0.4)

# Heads of the library's prior table: grid on the 1024 canvas, anchors a cell,
# first row.
GRID = (32, 16, 8)
ANCHORS = (21, 1, 1)
OFFSET = (0, 21504, 21760)
STEPS = (32, 64, 128)


def sample_positions(count, g, limit):
    r = np.float32(0.5)
    out = []
    for _ in range(count):
        out.append(min(int(r), limit - 1))
        r = np.float32(r + g)
    return out


def shrink_nearest(rgb, target):
    """The detection pass' shrinking of an image whose longer side exceeds target."""
    H, W = rgb.shape[:2]
    L, S = max(W, H), min(W, H)
    if L <= target:
        sys.exit("the reference builds canvases by shrinking only: choose a working size below %d" % L)
    short = target if W == H else int(float(target) / float(L) * float(S))
    short = max(short, 2)
    w, h = (target, short) if W >= H else (short, target)
    g = np.float32(L) / np.float32(target)
    rows = sample_positions(h, g, H)  # storage rows, counted from the bottom
    cols = sample_positions(w, g, W)
    out = np.empty((h, w, 3), np.uint8)
    for i in range(h):
        out[h - 1 - i] = rgb[H - 1 - rows[i]][cols]
    return out


def build_canvas(rgb, a):
    scaled = shrink_nearest(rgb, a)
    c = (a + 127) // 128 * 128
    canvas = np.zeros((c, c, 3), np.uint8)
    canvas[: scaled.shape[0], : scaled.shape[1]] = scaled
    return canvas, (scaled.shape[1], scaled.shape[0])


def network(side, black_border):
    model = onnx.load(MODEL)
    for node in model.graph.node:
        if node.op_type == "AveragePool":  # the inception pool branches
            node.op_type = "MaxPool"
    if black_border:
        first = model.graph.node[0]
        assert first.op_type == "Conv" and first.input[0] == model.graph.input[0].name
        for attr in first.attribute:
            if attr.name == "pads":
                attr.ints[:] = [0, 0, 0, 0]
        side += 6
    dims = model.graph.input[0].type.tensor_type.shape.dim
    dims[2].dim_value = side
    dims[3].dim_value = side
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "faceboxes_max.onnx")
        onnx.save(model, path)
        return cv2.dnn.readNetFromONNX(path)


def original_priors(side):
    """The original network's prior boxes (centre x, centre y, size) as fractions of the canvas."""
    rows = []
    for k, step in enumerate(STEPS):
        f = -(-side // step)
        for i in range(f):
            for j in range(f):
                if k == 0:
                    for size, offs in ((32, (0, 0.25, 0.5, 0.75)), (64, (0, 0.5))):
                        for oy in offs:
                            for ox in offs:
                                rows.append(((j + ox) * step / side, (i + oy) * step / side, size / side))
                    rows.append(((j + 0.5) * step / side, (i + 0.5) * step / side, 128 / side))
                else:
                    rows.append(((j + 0.5) * step / side, (i + 0.5) * step / side, (256 if k == 1 else 512) / side))
    return np.array(rows, np.float64)


def original_anchor(j):
    """Index within a head-0 cell of the original network for the library's anchor j."""
    if j < 16:
        a, b = divmod(j, 4)
        return 4 * b + a
    if j < 20:
        a, b = divmod(j - 16, 2)
        return 16 + 2 * b + a
    return 20


def candidates(canvas, black_border=True):
    side = canvas.shape[0]
    fed = canvas
    if black_border:
        fed = np.zeros((side + 6, side + 6, 3), np.uint8)
        fed[3:-3, 3:-3] = canvas
    blob = (fed[:, :, ::-1].astype(np.float32) - MEANS_BGR).transpose(2, 0, 1)[None].copy()
    net = network(side, black_border)
    net.setInput(blob)
    loc, conf = net.forward(["loc", "conf"])
    loc, conf = loc[0].astype(np.float64), conf[0]
    priors = original_priors(side)
    assert len(priors) == len(loc), (len(priors), len(loc))
    out = []
    base = 0
    for k, step in enumerate(STEPS):
        f = -(-side // step)
        for y in range(f):
            for x in range(f):
                for j in range(ANCHORS[k]):
                    z = original_anchor(j) if k == 0 else 0
                    n = base + (y * f + x) * ANCHORS[k] + z
                    score = conf[n, 1]
                    if not score > FLOOR:
                        continue
                    p = priors[n]
                    d = loc[n]
                    cx, cy = p[0] + d[0] * 0.1 * p[2], p[1] + d[1] * 0.1 * p[2]
                    w, h = p[2] * np.exp(d[2] * 0.2), p[2] * np.exp(d[3] * 0.2)
                    row = OFFSET[k] + (y * GRID[k] + x) * ANCHORS[k] + j
                    out.append((row, float(score), (cx - w / 2) * side, (cy - h / 2) * side, (cx + w / 2) * side,
                                (cy + h / 2) * side))
        base += f * f * ANCHORS[k]
    return out


def export_onnx(path):
    model = onnx.load(MODEL)
    for node in model.graph.node:
        if node.op_type == "AveragePool":
            node.op_type = "MaxPool"
    onnx.save(model, path)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--export-onnx":
        export_onnx(sys.argv[2])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("photo")
    ap.add_argument("working_size", type=int)
    ap.add_argument("out")
    ap.add_argument("--padding", choices=("black", "zero"), default="black",
                    help="first layer's padding: black (the library's) or zero in mean-subtracted form")
    ap.add_argument("--dump-canvas", help="also write the canvas bytes (R, G, B rows from the top) to this file")
    args = ap.parse_args()
    if args.working_size % 32 or not 64 <= args.working_size <= 1024:
        sys.exit("working size: a multiple of 32 within 64..1024")
    bgr = cv2.imread(args.photo, cv2.IMREAD_COLOR | cv2.IMREAD_IGNORE_ORIENTATION)
    if bgr is None:
        sys.exit("cannot read " + args.photo)
    canvas, extent = build_canvas(bgr[:, :, ::-1], args.working_size)
    if args.dump_canvas:
        canvas.tofile(args.dump_canvas)
    found = candidates(canvas, args.padding == "black")
    with open(args.out, "w") as f:
        f.write("# reference candidates: tools/reference/faceboxes_reference.py (OpenCV %s DNN)\n" % cv2.__version__)
        f.write("# photo %s\n" % os.path.basename(args.photo))
        f.write("# working_size %d\n" % args.working_size)
        f.write("# canvas %d\n" % canvas.shape[0])
        f.write("# extent %d %d\n" % extent)
        f.write("# canvas_crc32 %08x\n" % (zlib.crc32(canvas.tobytes()) & 0xFFFFFFFF))
        f.write("# padding %s\n" % args.padding)
        f.write("prior_row,score,x1,y1,x2,y2\n")
        for r in found:
            f.write("%d,%.7f,%.4f,%.4f,%.4f,%.4f\n" % r)
    print("%s: %d candidates" % (args.out, len(found)))


if __name__ == "__main__":
    main()
