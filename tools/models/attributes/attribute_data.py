"""The attribute training sets, their labels and fixed held-out parts, and the
library's view of their photos (zeva_attribute_codes records)."""
import os
import random

import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from paths import DATASETS  # noqa: E402

SEED = 1234
HELD_OUT = 0.10
POINTS = 66
CELLS = 225
CODES = 128
FEATURES_PER_POINT = CELLS * CODES  # 28,800
RECORD = np.dtype([("status", "<i4"), ("points", "<i4", (2 * POINTS,)), ("codes", "u1", (POINTS * CELLS,))])
# Age groups of the classifiers (years, inclusive) and their mid-points.
AGE_RANGES = [(0, 2), (4, 6), (8, 13), (15, 20), (25, 32), (38, 43), (48, 53), (60, 80)]
# Points of the two eyes: the classifier of closed eyes reads only these.
EYE_POINTS = [0, 1] + list(range(23, 43))


def _lines(path):
    with open(path) as f:
        return [l.split() for l in f if l.strip() and not l.startswith("#")]


def held_out_mask(n):
    idx = list(range(n))
    random.Random(SEED).shuffle(idx)
    mask = np.zeros(n, bool)
    mask[idx[: int(round(HELD_OUT * n))]] = True
    return mask


def utkface(image_dir):
    rows = _lines(os.path.join(DATASETS, "utkface/labels.txt"))
    paths = [os.path.join(image_dir, r[0]) for r in rows]
    age = np.array([int(r[1]) for r in rows], np.float32)
    female = np.array([int(r[2]) for r in rows], np.int32)
    return paths, {"age": age, "female": female}, held_out_mask(len(paths))


def utkface_duplicates():
    """Groups of file names that show the same photo, and whether the names
    of a group disagree on their labels (a "!" line)."""
    groups = []
    with open(os.path.join(DATASETS, "utkface/duplicates.txt")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            groups.append((line.startswith("!"), line.lstrip("! ").split()))
    return groups


def utkface_training_mask(paths, held):
    """Faces training may use: not held out, no copy of a held-out photo
    (that would leak it into training), and not in a group whose names
    disagree on their labels. Also returns the held-out faces whose labels
    are in doubt (a copy of theirs carries other labels)."""
    pos = {os.path.basename(p): i for i, p in enumerate(paths)}
    train = ~held
    doubtful = np.zeros(len(paths), bool)
    for conflict, names in utkface_duplicates():
        idx = [pos[n] for n in names if n in pos]
        if conflict:
            train[idx] = False
            doubtful[idx] = True
        elif held[idx].any():
            train[idx] = False
    return train, doubtful & held


def genki():
    dup = set()
    for group in _lines(os.path.join(DATASETS, "genki4k/duplicates.txt")):
        dup.update(group[1:])
    rows = [r for r in _lines(os.path.join(DATASETS, "genki4k/labels.txt")) if r[0] not in dup]
    paths = [os.path.join(DATASETS, "genki4k", r[0]) for r in rows]
    smile = np.array([int(r[1]) for r in rows], np.int32)
    return paths, {"smile": smile}, held_out_mask(len(paths))


def eyes():
    rows = _lines(os.path.join(DATASETS, "eyes/split.txt"))
    paths = [os.path.join(DATASETS, "eyes", r[0]) for r in rows]
    closed = np.array([1 if r[0].startswith("closed/") else 0 for r in rows], np.int32)
    # The repository's validation split is the held-out part.
    return paths, {"closed": closed}, np.array([r[1] == "valid" for r in rows])


def feature_indexes(codes, points=None):
    """Flat weight indexes (point, cell, code) of records' codes: int32 [n, k]."""
    n = codes.shape[0]
    c = codes.reshape(n, POINTS, CELLS).astype(np.int32)
    base = (np.arange(POINTS, dtype=np.int32)[:, None] * FEATURES_PER_POINT
            + np.arange(CELLS, dtype=np.int32)[None, :] * CODES)
    idx = c + base[None]
    if points is not None:
        idx = idx[:, points]
    return idx.reshape(n, -1)
