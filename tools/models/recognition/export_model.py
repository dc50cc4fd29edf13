#!/usr/bin/python3
"""Exports a training checkpoint as the library's built-in recognition
weights, with reference vectors of the exported network for three fixed
synthetic crops (the library's tests compare its forward pass with them).

The descriptor's shift, per-value scale and norm scale may also be given as they were
chosen on the library's own descriptors (choose_export.py): --transform, --norm-scale.

Norm calibration: MFM is positively homogeneous, so scaling fc1 by a > 0
scales every descriptor's length by a without turning it. With --good
(crops of real faces) the scale is chosen so that 1 % of them have a length
of 70 or less; --bad (non-faces, failed crops) then reports how many of
those fall at or below 70.

    /usr/bin/python3 export_model.py CHECKPOINT --good G.u8 [--bad B.u8] \\
        --out data/recognition_weights.bin --reference data/recognition_reference.txt
"""
import argparse
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from face_data import read_crops  # noqa: E402
from student_net import StudentNet, exported_descriptor, export_weights, load_exported  # noqa: E402

WEAK_NORM = 70.0
GOOD_REJECTED = 0.01


def fixed_crop(k):
    """The three synthetic crops of the library's test (same arithmetic)."""
    c = np.zeros((96, 96), np.uint8)
    state = (12345 + 977 * k) & 0xFFFFFFFF
    for y in range(96):
        for x in range(96):
            state = (state * 1103515245 + 12345) & 0xFFFFFFFF
            noise = (state >> 16) % 32
            v = 0
            if k == 0:
                v = (x * 2 + y) % 256
            if k == 1:
                v = ((x // 12 + y // 12) % 2) * 160 + 40 + noise
            if k == 2:
                v = int(127 + 100 * math.sin(x * 0.17) * math.cos(y * 0.11)) + noise - 16
            c[y, x] = min(255, max(0, v))
    return c


def norms(net, crops, batch=64):
    out = []
    for i in range(0, len(crops), batch):
        out.append(exported_descriptor(net, crops[i:i + batch])[1].numpy())
    return np.concatenate(out) if out else np.zeros(0)


def write_reference(net, path):
    """The exported network's length and descriptor of the three fixed crops."""
    with open(path, "w") as f:
        for k in range(3):
            d, n = exported_descriptor(net, fixed_crop(k)[None])
            f.write(f"{k} {n.item():.9g} " + " ".join(f"{v:.9g}" for v in d[0].tolist()) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("--out", required=True)
    ap.add_argument("--reference", required=True)
    ap.add_argument("--good", help="crops of real faces for the norm calibration")
    ap.add_argument("--bad", help="crops of non-faces and failed crops (reported)")
    ap.add_argument("--limit", type=int, default=3000, help="crops of each kind used")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--transform", help="a .npz of `shift` and `scale` (256 values each): the descriptor becomes "
                    "scale x (descriptor + shift), before the norm scale")
    ap.add_argument("--norm-scale", type=float, default=None, help="the norm scale, instead of --good")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    model = StudentNet()
    model.load_state_dict(torch.load(a.checkpoint)["model"])
    tr = np.load(a.transform) if a.transform else None
    shift = tr["shift"] if tr is not None else None
    dim_scale = tr["scale"] if tr is not None else None
    scale = a.norm_scale if a.norm_scale else 1.0
    if a.good and not a.norm_scale:
        export_weights(model, a.out, 1.0, shift, dim_scale)
        net = load_exported(a.out)
        rng = np.random.default_rng(5)
        good = read_crops(a.good)
        good = good[rng.permutation(len(good))[:a.limit]]
        g = norms(net, good)
        scale = WEAK_NORM / float(np.quantile(g, GOOD_REJECTED))
        print(f"norm scale {scale:.6g}: good crops at or below {WEAK_NORM}: {np.mean(g * scale <= WEAK_NORM):.4f}")
        if a.bad:
            bad = read_crops(a.bad)
            bad = bad[rng.permutation(len(bad))[:a.limit]]
            b = norms(net, bad)
            print(f"bad crops at or below {WEAK_NORM}: {np.mean(b * scale <= WEAK_NORM):.4f} of {len(b)}")
    export_weights(model, a.out, scale, shift, dim_scale)
    write_reference(load_exported(a.out), a.reference)
    print(f"wrote {a.out} and {a.reference}")


if __name__ == "__main__":
    main()
