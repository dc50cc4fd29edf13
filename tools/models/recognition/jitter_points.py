#!/usr/bin/python3
"""Jittered point lists for re-cropping faces through the library's own crop.

Reads the `.points` file that `zeva_recognition_data features` writes next
to its crops (a picture path and 70 integer points a line) and writes a
`crop` list ("path 70 x0 y0 ...") whose points are moved by one random
similarity about the eye midpoint: a shift of up to 0.06 eye distances, a
scale of 1 +- 5 % and a roll of up to 10 degrees either way.
`zeva_recognition_data crop LIST OUT.u8` then makes crops the library
could make of the same face; row i of OUT.u8 is a view of row i of the
original crop file.

    /usr/bin/python3 jitter_points.py crops.u8.points views1.txt --seed 1
"""
import argparse
import math

import numpy as np

SHIFT = 0.06  # largest shift, eye distances
SCALE = 0.05
ROLL = 10.0  # largest roll, degrees


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("points")
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, required=True)
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    with open(a.points) as src, open(a.out, "w") as out:
        for line in src:
            f = line.split()
            path, p = f[0], np.array(f[1:], dtype=np.float64).reshape(-1, 2)
            centre = (p[0] + p[1]) / 2
            eye = max(float(np.linalg.norm(p[1] - p[0])), 1.0)
            ang = math.radians(rng.uniform(-ROLL, ROLL))
            sc = 1 + rng.uniform(-SCALE, SCALE)
            shift = rng.uniform(-SHIFT, SHIFT, size=2) * eye
            rot = sc * np.array([[math.cos(ang), -math.sin(ang)], [math.sin(ang), math.cos(ang)]])
            q = (p - centre) @ rot.T + centre + shift
            out.write(path + " 70 " + " ".join(f"{v:.2f}" for v in q.ravel()) + "\n")


if __name__ == "__main__":
    main()
