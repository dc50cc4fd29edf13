"""Gathers the finished parts of a running teacher_descriptors.py into one
file (the first rows only, as far as the parts reach), so that training can
start before the teacher has seen every face.

    /usr/bin/python3 assemble_teacher.py BOXES OUT_PREFIX OUT.npz
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from teacher_descriptors import read_boxes  # noqa: E402


def main():
    boxes, prefix, out = sys.argv[1:4]
    rows = read_boxes(boxes)
    parts = []
    k = 0
    while os.path.exists(f"{prefix}.part{k:04d}.npy"):
        parts.append(np.load(f"{prefix}.part{k:04d}.npy"))
        k += 1
    desc = np.concatenate(parts)
    rows = rows[:len(desc)]
    np.savez(out, paths=np.array([r[0] for r in rows]), scores=np.array([r[1] for r in rows], np.float32),
             boxes=np.array([r[2] for r in rows], np.float32), desc=desc[:, 0],
             desc_flip=desc[:, 1] if desc.shape[1] > 1 else desc[:, 0])
    print(f"{len(rows)} rows")


if __name__ == "__main__":
    main()
