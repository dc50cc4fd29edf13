#!/usr/bin/python3
"""The fixed mapping from 68-point annotations (300-W order) to the 70-point
layout: every 70-point is a convex combination of a few 68-points.

    map68.py fit [--folder DIR]   fits the table on the annotations of DIR
                                  (helen68) and writes map68to70.txt
    map68.py show                 prints the table's residual per point

Fitting: every annotation is aligned to the 70-point mean shape by a
least-squares similarity on six anchors (eye centres, nose tip, mouth
corners, chin); for each 70-point the 2 to 4 nearest 68-points of the
aligned mean get non-negative weights summing to 1 that land the
combination as near the 70-point mean position as possible (the count with
the smallest residual wins; fewer points on a near tie). Points 0 and 1 are
the means of the two six-point eye contours.

Points that name the same place of the face in both layouts (eye and mouth
corners, brow ends, nose tip and bottom, chin, lip middles) take that
68-point as it stands, wherever the 70-point mean puts it: the annotators
mark those places, and a blend of neighbours fitted to the mean position
would put them 5 to 7 % of the eye-corner distance off, on average.
"""

import argparse
import glob
import os
import sys

import numpy as np
from scipy.optimize import nnls

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import shape70  # noqa: E402
from paths import DATASETS  # noqa: E402

TABLE = os.path.join(HERE, "map68to70.txt")
INTER_EYE = float(np.linalg.norm(shape70.MEAN_SHAPE[1] - shape70.MEAN_SHAPE[0]))

# Anchors: (70-point index, 68-point indices whose mean it is).
ANCHORS = [(0, list(range(36, 42))), (1, list(range(42, 48))), (2, [30]), (3, [48]), (4, [54]), (11, [8])]

# 70-point -> the 68-point that marks the same place of the face.
SAME_PLACE = {
    2: 30,                                   # nose tip
    3: 48, 4: 54,                            # mouth corners
    11: 8,                                   # chin, bottom
    12: 17, 13: 21, 14: 22, 15: 26,          # brow ends
    23: 36, 24: 39, 25: 42, 26: 45,          # eye corners
    49: 33,                                  # nose, bottom
    54: 51, 55: 57,                          # upper lip top, lower lip bottom (middles)
    61: 62, 64: 66,                          # inner lip edges (middles)
}


def read_pts(path):
    """68 points of a bare or standard .pts file, 0-based pixel coordinates
    (the 300-W files count pixels from 1)."""
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                try:
                    rows.append((float(parts[0]), float(parts[1])))
                except ValueError:
                    pass
    pts = np.array(rows, np.float64)
    if pts.shape != (68, 2):
        raise ValueError("%s: expected 68 points, found %d" % (path, len(pts)))
    return pts - 1.0


def anchors68(p):
    return np.array([p[idx].mean(0) for _, idx in ANCHORS])


def fit_similarity(src, dst):
    """Least-squares similarity src -> dst: returns function mapping points."""
    ms, md = src.mean(0), dst.mean(0)
    s, d = src - ms, dst - md
    n2 = (s ** 2).sum()
    a = (s * d).sum() / n2
    b = (s[:, 0] * d[:, 1] - s[:, 1] * d[:, 0]).sum() / n2
    return lambda p: np.stack([a * (p[:, 0] - ms[0]) - b * (p[:, 1] - ms[1]),
                               b * (p[:, 0] - ms[0]) + a * (p[:, 1] - ms[1])], 1) + md


def aligned_mean(shapes68):
    target = shape70.MEAN_SHAPE[[i for i, _ in ANCHORS]].astype(np.float64)
    return np.mean([fit_similarity(anchors68(p), target)(p) for p in shapes68], 0)


def convex_fit(points, target):
    """Non-negative weights summing to 1: nnls with a heavily weighted sum row."""
    k = len(points)
    big = 1e3
    A = np.vstack([points.T, big * np.ones((1, k))])
    y = np.concatenate([target, [big]])
    w, _ = nnls(A, y)
    w = w / w.sum()
    return w, float(np.linalg.norm(points.T @ w - target))


def local_fit(mean68, target):
    """A point outside the hull of its neighbours: any 68-points, each weight
    penalised by its squared distance, so the nearest ones that can reach the
    target carry the combination; small weights are dropped and refitted."""
    d2 = ((mean68 - target) ** 2).sum(1) / INTER_EYE ** 2
    big, mu = 1e3, 2.0
    A = np.vstack([mean68.T, big * np.ones((1, 68)), np.diag(np.sqrt(mu * d2) * INTER_EYE)])
    y = np.concatenate([target, [big], np.zeros(68)])
    w, _ = nnls(A, y)
    idx = np.argsort(-w)[:6]
    idx = idx[w[idx] > 0.05 * w.max()]
    w, r = convex_fit(mean68[idx], target)
    return r, [(int(j), float(x)) for j, x in zip(idx, w) if x > 1e-4]


def fit_table(mean68):
    table = []
    for i in range(70):
        target = shape70.MEAN_SHAPE[i].astype(np.float64)
        if i in (0, 1):
            idx = list(range(36, 42)) if i == 0 else list(range(42, 48))
            table.append([(j, 1.0 / 6) for j in idx])
            continue
        if i in SAME_PLACE:
            table.append([(SAME_PLACE[i], 1.0)])
            continue
        order = np.argsort(((mean68 - target) ** 2).sum(1))
        best = None
        # Points outside the hull of their nearest annotations (nose sides,
        # cheeks) may reach further, up to twelve points.
        for k in (2, 3, 4, 5, 6, 7, 8, 10, 12):
            if k > 4 and best[0] <= 0.02 * INTER_EYE:
                break
            idx = order[:k]
            w, r = convex_fit(mean68[idx], target)
            if best is None or r < best[0] - 0.01 * INTER_EYE:
                best = (r, [(int(j), float(x)) for j, x in zip(idx, w) if x > 1e-4])
        if best[0] > 0.05 * INTER_EYE:
            best = min(best, local_fit(mean68, target), key=lambda b: b[0])
        pairs = best[1]
        s = sum(x for _, x in pairs)
        table.append([(j, x / s) for j, x in pairs])
    return table


def write_table(table, path=TABLE):
    with open(path, "w") as f:
        f.write("# 70-point <- convex combination of 68-points (300-W order): point  idx:weight ...\n")
        for i, pairs in enumerate(table):
            f.write("%d  %s\n" % (i, " ".join("%d:%.6f" % (j, x) for j, x in pairs)))


def read_table(path=TABLE):
    W = np.zeros((70, 68), np.float64)
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            parts = line.split()
            i = int(parts[0])
            for item in parts[1:]:
                j, x = item.split(":")
                W[i, int(j)] = float(x)
    assert np.allclose(W.sum(1), 1.0, atol=1e-5)
    return W


def map_shape(p68, W=None):
    """(..., 68, 2) -> (..., 70, 2)."""
    if W is None:
        W = read_table()
    return np.einsum("ij,...jk->...ik", W, p68)


def residuals(mean68, W):
    mapped = W @ mean68
    return np.linalg.norm(mapped - shape70.MEAN_SHAPE.astype(np.float64), axis=1) / INTER_EYE


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["fit", "show"])
    ap.add_argument("--folder", default=os.path.join(DATASETS, "helen68"))
    args = ap.parse_args()
    shapes = [read_pts(p) for p in sorted(glob.glob(os.path.join(args.folder, "*.pts")))]
    mean68 = aligned_mean(shapes)
    if args.command == "fit":
        write_table(fit_table(mean68))
    W = read_table()
    r = residuals(mean68, W)
    print("residual of each 70-point, in inter-eye distances of the mean shape (%d annotations):" % len(shapes))
    for i in range(70):
        print("  %2d  %.4f  %s" % (i, r[i], " ".join("%d:%.3f" % (j, W[i, j]) for j in np.nonzero(W[i])[0])))
    print("mean %.4f  median %.4f  max %.4f (point %d); points above 0.05: %s" % (
        r.mean(), np.median(r), r.max(), r.argmax(), [int(i) for i in np.nonzero(r > 0.05)[0]]))


if __name__ == "__main__":
    main()
