"""The identity labels of celeba-ids, the recognition network's held-out
identities (which the attribute tools leave out too), and the crop files of
`zeva_recognition_data crop` (N x 96 x 96 bytes)."""
import os

import numpy as np

from paths import SHARED

HOLDOUT_SEED = 1234
HOLDOUT_IDENTITIES = 60


def celeba_identities():
    path = os.path.join(SHARED, "datasets/celeba-ids/identities.txt")
    return dict(line.split() for line in open(path) if line.strip())


def identity_of(path, ids):
    """The celeba-ids identity of a picture path, or None for other data sets."""
    if "celeba-ids" not in path:
        return None
    return ids.get(os.path.basename(path))


def holdout_identities(ids):
    """A fixed set of celeba-ids identities (4 or more pictures) that training never sees."""
    counts = {}
    for ident in ids.values():
        counts[ident] = counts.get(ident, 0) + 1
    pool = sorted(i for i, n in counts.items() if n >= 4)
    rng = np.random.default_rng(HOLDOUT_SEED)
    return set(rng.choice(pool, size=HOLDOUT_IDENTITIES, replace=False).tolist())


def read_crops(path):
    raw = np.fromfile(path, dtype=np.uint8)
    return raw.reshape(-1, 96, 96)


def approximate_points(box, rel):
    """Eye centres and mouth corners from a detector box and mean relative
    positions (eye0, eye1, mouth0, mouth1 as offsets from the box centre in
    box sides)."""
    x1, y1, x2, y2 = box
    cx, cy, s = (x1 + x2) / 2, (y1 + y2) / 2, x2 - x1
    return [(cx + rel[2 * k] * s, cy + rel[2 * k + 1] * s) for k in range(4)]


def seventy_from_four(e0, e1, m0, m1):
    """A 70-point set whose crop geometry is that of the four points: the
    eye contours collapsed onto the eye centres, the other points at the
    eye midpoint."""
    mid = ((e0[0] + e1[0]) / 2, (e0[1] + e1[1]) / 2)
    pts = [mid] * 70
    pts[0], pts[1], pts[3], pts[4] = e0, e1, m0, m1
    for i in (23, 24, 27, 28, 35, 36, 37, 38):
        pts[i] = e0
    for i in (25, 26, 31, 32, 39, 40, 41, 42):
        pts[i] = e1
    return pts
