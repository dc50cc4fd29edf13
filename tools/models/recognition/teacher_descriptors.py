#!/usr/bin/python3
"""Teacher descriptors of every face the library's detector found.

Reads the `recognition_data detect` output (picture, score, box), cuts the
teacher's own input from each box (the box enlarged by 20 %, as the
teacher's package pads its face boxes, square, 150 x 150 RGB) and stores the
teacher's 128 values of each (the first model's targets). Resumable part
files of --chunk rows.

    /usr/bin/python3 teacher_descriptors.py BOXES MODEL_DIR OUT.npz
"""
import argparse
import os
import sys

import cv2
import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from teacher_net import TeacherNet  # noqa: E402

TEACHER_SIDE = 150


def teacher_crop(rgb, box, pad=1.2):
    x1, y1, x2, y2 = box
    cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
    side = max(x2 - x1, y2 - y1) * pad
    s = TEACHER_SIDE / side
    # Affine map from the picture to the crop, replicated edges.
    m = np.array([[s, 0, TEACHER_SIDE / 2 - s * cx], [0, s, TEACHER_SIDE / 2 - s * cy]], dtype=np.float64)
    flags = cv2.INTER_AREA if s < 1 else cv2.INTER_LINEAR
    if s < 1:  # area averaging needs a resize, not a warp
        big = cv2.warpAffine(rgb, m / s, (int(round(side)), int(round(side))), flags=cv2.INTER_LINEAR,
                             borderMode=cv2.BORDER_REPLICATE)
        return cv2.resize(big, (TEACHER_SIDE, TEACHER_SIDE), interpolation=flags)
    return cv2.warpAffine(rgb, m, (TEACHER_SIDE, TEACHER_SIDE), flags=flags, borderMode=cv2.BORDER_REPLICATE)


def read_boxes(path):
    rows = []
    for line in open(path):
        f = line.split()
        if len(f) == 6:
            rows.append((f[0], float(f[1]), tuple(float(v) for v in f[2:6])))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("boxes")
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--chunk", type=int, default=1024, help="rows a resumable part file holds")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    net = TeacherNet(a.model_dir)
    rows = read_boxes(a.boxes)
    parts = []
    for c0 in range(0, len(rows), a.chunk):
        part_path = f"{a.out}.part{c0 // a.chunk:04d}.npy"
        parts.append(part_path)
        if os.path.exists(part_path):
            continue
        chunk = rows[c0:c0 + a.chunk]
        out = np.zeros((len(chunk), 128), np.float32)
        for start in range(0, len(chunk), a.batch):
            part = chunk[start:start + a.batch]
            crops = []
            for path, _, box in part:
                bgr = cv2.imread(path, cv2.IMREAD_COLOR)
                crops.append(teacher_crop(cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB), box))
            x = torch.from_numpy(np.stack(crops)).permute(0, 3, 1, 2).float()
            out[start:start + len(part)] = net(x).numpy()
        np.save(part_path + ".tmp.npy", out)
        os.replace(part_path + ".tmp.npy", part_path)
        print(f"{c0 + len(chunk)}/{len(rows)}", flush=True)
    desc = np.concatenate([np.load(p) for p in parts])
    np.savez(a.out, paths=np.array([r[0] for r in rows]), scores=np.array([r[1] for r in rows], np.float32),
             boxes=np.array([r[2] for r in rows], np.float32), desc=desc, desc_flip=desc)


if __name__ == "__main__":
    main()
