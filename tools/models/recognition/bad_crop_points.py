#!/usr/bin/python3
"""`crop` lists of random eye pairs: crops of non-faces and failed crops,
which training teaches short descriptor lengths.

Each line is a random picture of the given lists with two "eye centres" at
a random place, distance (8-40 % of the picture's shorter side) and roll
(+-34 degrees).

    /usr/bin/python3 bad_crop_points.py OUT.txt COUNT SEED WORK/list_utk.txt WORK/list_genki.txt ...
    zeva_recognition_data crop OUT.txt OUT.u8
"""
import sys

import cv2
import numpy as np


def main():
    out, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    paths = [line.strip() for name in sys.argv[4:] for line in open(name) if line.strip()]
    rng = np.random.default_rng(seed)
    with open(out, "w") as f:
        for p in rng.choice(paths, size=count, replace=False):
            h, w = cv2.imread(p, cv2.IMREAD_GRAYSCALE).shape
            d = rng.uniform(0.08, 0.4) * min(w, h)
            a = rng.uniform(-0.6, 0.6)
            cx, cy = rng.uniform(d, w - d), rng.uniform(d, h - d)
            dx, dy = d / 2 * np.cos(a), d / 2 * np.sin(a)
            f.write(f"{p} 2 {cx - dx:.1f} {cy - dy:.1f} {cx + dx:.1f} {cy + dy:.1f}\n")


if __name__ == "__main__":
    main()
