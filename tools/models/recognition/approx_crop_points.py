#!/usr/bin/python3
"""`crop` lists from detector boxes alone: eye centres and mouth corners
placed at their mean positions in the box, as measured on helen68 (the
first model's first 70 steps trained on such crops, before the library had
a 70-point model good enough to align them).

The mean positions come from the helen68 photos whose annotated eye
midpoint lies inside the box the library's detector gives them (`detect`
on those photos): eye centres as the mean of each eye's six contour points,
mouth corners as points 48 and 54, each as an offset from the box centre in
box sides. Every found row of BOXES then gets those four points, widened
to a 70-point list whose crop geometry is theirs (face_data.seventy_from_four).

    zeva_recognition_data detect helen_list.txt helen_boxes.txt
    /usr/bin/python3 approx_crop_points.py helen_boxes.txt BOXES OUT.txt
    zeva_recognition_data crop OUT.txt crops_approx.u8
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from face_data import approximate_points, seventy_from_four  # noqa: E402
from teacher_descriptors import read_boxes  # noqa: E402


def mean_positions(helen_boxes):
    rel = []
    for path, _, (x1, y1, x2, y2) in read_boxes(helen_boxes):
        p = np.loadtxt(os.path.splitext(path)[0] + ".pts")
        e0, e1 = p[36:42].mean(0), p[42:48].mean(0)
        mid = (e0 + e1) / 2
        if not (x1 <= mid[0] <= x2 and y1 <= mid[1] <= y2):
            continue
        c, s = np.array([(x1 + x2) / 2, (y1 + y2) / 2]), x2 - x1
        rel.append(np.concatenate([(q - c) / s for q in (e0, e1, p[48], p[54])]))
    print(f"mean positions from {len(rel)} helen68 faces")
    return np.mean(rel, 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("helen_boxes", help="`detect` output of the helen68 photos (their .pts beside them)")
    ap.add_argument("boxes", help="`detect` output of the faces to crop")
    ap.add_argument("out")
    a = ap.parse_args()
    rel = mean_positions(a.helen_boxes)
    with open(a.out, "w") as f:
        for path, _, box in read_boxes(a.boxes):
            pts = seventy_from_four(*approximate_points(box, rel))
            f.write(path + " 70 " + " ".join(f"{x:.2f} {y:.2f}" for x, y in pts) + "\n")


if __name__ == "__main__":
    main()
