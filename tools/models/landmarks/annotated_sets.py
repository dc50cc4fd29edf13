#!/usr/bin/python3
"""Annotated photo sets beyond helen68, as 68-point annotations (300-W order)
with a mask of the points the set really marks.

    annotated_sets.py draw NAME OUT_DIR [--count N]   numbered points drawn
                                                      on a few photos

- all-age-faces (`aaf`): 49 points, the 68-point layout without the jaw
  (0-16) and the inner mouth corners (60, 64). The corners are taken from
  the outer ones (48, 54); the jaw is filled from helen68's mean shape,
  fitted to the marked points by a similarity, and masked: it only lets
  the annotation be matched to a detected face, it is never a target.
  Byte-identical photos are kept once.
- FG-NET (`fgnet`): 68 points in its own numbering, mapped to the layout
  below (jaw, brows and lids resampled along their curves); all 68 count
  as marked.

The extracted sets are read where they lie (labels.tsv beside the images),
$ZEVA_EXTRACTED_SETS/NAME (default ../data-ext/NAME beside the repository).
"""

import argparse
import glob
import hashlib
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import map68  # noqa: E402
from paths import DATASETS, EXTRACTED  # noqa: E402

HELEN = os.path.join(DATASETS, "helen68")


def read_tsv(path):
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    return header, rows


def point_columns(header, row, count):
    first = header.index("x0")
    values = np.array([float(v) for v in row[first:first + 2 * count]], np.float64)
    if len(values) != 2 * count:
        raise ValueError("row with %d coordinates, expected %d" % (len(values), 2 * count))
    return values.reshape(count, 2)


def unique_by_bytes(paths):
    """The first of every group of byte-identical files."""
    seen, keep = set(), []
    for p in paths:
        with open(p, "rb") as f:
            digest = hashlib.md5(f.read()).hexdigest()
        if digest not in seen:
            seen.add(digest)
            keep.append(p)
    return keep


def helen_mean68():
    shapes = [map68.read_pts(p) for p in sorted(glob.glob(os.path.join(HELEN, "*.pts")))]
    return map68.aligned_mean(shapes)


def similarity_fit(src, dst):
    """Least-squares similarity taking src onto dst; returns a function."""
    ms, md = src.mean(0), dst.mean(0)
    s, d = src - ms, dst - md
    n2 = (s ** 2).sum()
    a = (s * d).sum() / n2
    b = (s[:, 0] * d[:, 1] - s[:, 1] * d[:, 0]).sum() / n2
    R = np.array([[a, -b], [b, a]])
    return lambda p: (p - ms) @ R.T + md


# AAF point i -> 68-layout point
AAF_TO_68 = list(range(17, 60)) + [61, 62, 63, 65, 66, 67]


# where each set's photos lie
ROOTS = {"aaf": os.path.join(EXTRACTED, "aaf"), "fgnet": os.path.join(EXTRACTED, "fgnet")}


def load_aaf(root=ROOTS["aaf"], mean68=None):
    """{photo path: (68 points, 68 marked flags)} of the original photos."""
    header, rows = read_tsv(os.path.join(root, "labels.tsv"))
    col = header.index("original")
    by_path = {os.path.join(root, r[col]): r for r in rows}
    keep = unique_by_bytes(sorted(by_path))
    if mean68 is None:
        mean68 = helen_mean68()
    marked = np.zeros(68, bool)
    marked[AAF_TO_68] = True
    out = {}
    for path in keep:
        p49 = point_columns(header, by_path[path], 49)
        p68 = np.zeros((68, 2))
        p68[AAF_TO_68] = p49
        p68[60], p68[64] = p68[48], p68[54]
        fit = similarity_fit(mean68[AAF_TO_68], p49)
        p68[:17] = fit(mean68[:17])
        out[path] = (p68, marked)
    return out


def resample(polyline, fractions):
    """Points at these shares of the polyline's arc length."""
    seg = np.linalg.norm(np.diff(polyline, axis=0), axis=1)
    cum = np.concatenate([[0.0], np.cumsum(seg)])
    t = np.asarray(fractions) * cum[-1]
    return np.stack([np.interp(t, cum, polyline[:, 0]), np.interp(t, cum, polyline[:, 1])], 1)


def fgnet_to_68(fg):
    """FG-NET's 68 points (its own numbering) -> the 68-point layout."""
    p = np.zeros((68, 2))
    p[0:17] = resample(fg[0:15], np.linspace(0, 1, 17))
    # brows: image-left 17-21 from FG 21 (outer) .. 24 (inner) along the
    # upper edge; image-right 22-26 from FG 18 (inner) .. 15 (outer)
    p[17:22] = resample(fg[[21, 22, 23, 24]], np.linspace(0, 1, 5))
    p[22:27] = resample(fg[[18, 17, 16, 15]], np.linspace(0, 1, 5))
    # eyes: corners as marked, lids resampled at thirds
    p[36], p[39] = fg[27], fg[29]
    p[37:39] = resample(fg[[27, 28, 29]], [1 / 3, 2 / 3])
    p[40:42] = resample(fg[[29, 30, 27]], [1 / 3, 2 / 3])
    p[42], p[45] = fg[34], fg[32]
    p[43:45] = resample(fg[[34, 33, 32]], [1 / 3, 2 / 3])
    p[46:48] = resample(fg[[32, 35, 34]], [1 / 3, 2 / 3])
    # nose
    p[27] = (fg[37] + fg[45]) / 2
    p[30] = fg[67]
    p[28] = p[27] + (p[30] - p[27]) / 3
    p[29] = p[27] + (p[30] - p[27]) * 2 / 3
    p[31], p[32], p[33], p[34], p[35] = fg[40], fg[46], fg[41], fg[47], fg[42]
    # mouth
    p[48:60] = fg[48:60]
    p[67], p[66], p[65] = fg[60], fg[61], fg[62]
    p[63], p[62], p[61] = fg[63], fg[64], fg[65]
    p[60], p[64] = fg[48], fg[54]
    return p


def load_fgnet(root=ROOTS["fgnet"]):
    header, rows = read_tsv(os.path.join(root, "labels.tsv"))
    col = header.index("image")
    marked = np.ones(68, bool)
    return {os.path.join(root, r[col]): (fgnet_to_68(point_columns(header, r, 68)), marked) for r in rows}


LOADERS = {"aaf": load_aaf, "fgnet": load_fgnet}


def load(name):
    return LOADERS[name]()


def draw(name, out_dir, count):
    import cv2
    sets = load(name)
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.RandomState(5)
    paths = sorted(sets)
    for path in [paths[i] for i in rng.choice(len(paths), count, replace=False)]:
        img = cv2.imread(path)
        pts, marked = sets[path]
        scale = max(1.0, 600.0 / img.shape[1])
        img = cv2.resize(img, None, fx=scale, fy=scale)
        for i, (x, y) in enumerate(pts * scale):
            colour = (0, 255, 0) if marked[i] else (0, 0, 255)
            cv2.circle(img, (int(x), int(y)), 2, colour, -1)
            cv2.putText(img, str(i), (int(x) + 3, int(y) - 3), cv2.FONT_HERSHEY_SIMPLEX, 0.3, colour, 1)
        cv2.imwrite(os.path.join(out_dir, name + "_" + os.path.basename(path).lower().replace(".jpg", ".png")), img)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["draw"])
    ap.add_argument("name", choices=sorted(LOADERS))
    ap.add_argument("out_dir")
    ap.add_argument("--count", type=int, default=3)
    args = ap.parse_args()
    draw(args.name, args.out_dir, args.count)


if __name__ == "__main__":
    main()
