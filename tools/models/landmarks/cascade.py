"""The 70-point cascade as the library runs it: complete trees of depth 5 on
pixel-difference tests, leaf codes, per-stage weight rows; reading and
writing the two binary tables in data/, and the search itself in numpy.

Trees are held in level order: split node k (0..30) has children 2k+1 (taken
when I1 - I2 >= threshold) and 2k+2; after five tests the node number minus
31 is the leaf number, which numbers the leaves left to right.
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dataset  # noqa: E402
import shape70  # noqa: E402

STAGES = 6
POINTS = 70
TREES_PER_POINT = 5
TREES = POINTS * TREES_PER_POINT  # 350 per stage; tree k of point j at 70k + j
DEPTH = 5
SPLITS = 2 ** DEPTH - 1
LEAVES = 2 ** DEPTH
CODES = TREES_PER_POINT * LEAVES  # 160
OUTPUTS = 2 * POINTS  # 140
WEIGHT_LIMIT = 4.6


def quantise(w):
    """Weights to signed bytes: b = round(127 sign(w) sqrt(|w| / 4.6))."""
    w = np.clip(np.asarray(w, np.float64), -WEIGHT_LIMIT, WEIGHT_LIMIT)
    return np.clip(np.round(127.0 * np.sign(w) * np.sqrt(np.abs(w) / WEIGHT_LIMIT)), -127, 127).astype(np.int8)


def dequantise(b):
    v = np.asarray(b, np.float32) / np.float32(127)
    return (np.sign(v) * v * v * np.float32(WEIGHT_LIMIT)).astype(np.float32)


class Stage:
    """offsets int8 (350, 31, 4), thresholds int16 (350, 31), weight bytes
    int8 (140, 70, 160) and the de-quantised rows float32 (70, 160, 140)."""

    def __init__(self, offsets, thresholds, weight_bytes):
        self.offsets = np.asarray(offsets, np.int8).reshape(TREES, SPLITS, 4)
        self.thresholds = np.asarray(thresholds, np.int16).reshape(TREES, SPLITS)
        self.weight_bytes = np.asarray(weight_bytes, np.int8).reshape(OUTPUTS, POINTS, CODES)
        self.rows = np.ascontiguousarray(dequantise(self.weight_bytes).transpose(1, 2, 0))

    @staticmethod
    def empty():
        """A stage that never moves a point (all tests go left, zero weights)."""
        return Stage(np.zeros((TREES, SPLITS, 4), np.int8), np.full((TREES, SPLITS), -32768, np.int16),
                     np.zeros((OUTPUTS, POINTS, CODES), np.int8))


# ---------------------------------------------------------------- binary tables
def tree_records(offsets, thresholds):
    """Pre-order records of one complete tree: (kind, leaf, offsets, threshold)."""
    out = []

    def visit(k, depth):
        if depth == DEPTH:
            out.append((-1, k - SPLITS, 0, 0))
            return
        o = offsets[k].astype(np.uint8).astype(np.uint32)
        packed = int(o[0] | (o[1] << 8) | (o[2] << 16) | (o[3] << 24))
        packed = packed - (1 << 32) if packed >= (1 << 31) else packed
        out.append((k, 0, packed, int(np.uint16(np.int16(thresholds[k])))))
        visit(2 * k + 1, depth + 1)
        visit(2 * k + 2, depth + 1)

    visit(0, 0)
    return out


def write_tables(stages, tree_path, weight_path):
    assert len(stages) == STAGES
    records = []
    for st in stages:
        for t in range(TREES):
            records.extend(tree_records(st.offsets[t], st.thresholds[t]))
    table = np.array(records, dtype=np.int64).astype(np.int32).astype("<i4")
    weights = np.concatenate([st.weight_bytes.reshape(-1) for st in stages]).astype(np.int8)
    for path, blob in ((tree_path, table.tobytes()), (weight_path, weights.tobytes())):
        tmp = path + ".part"
        with open(tmp, "wb") as f:
            f.write(blob)
        os.replace(tmp, path)
    return len(records)


def read_tables(tree_path, weight_path):
    """The six stages of the two tables (complete depth-5 trees only)."""
    rec = np.fromfile(tree_path, dtype="<i4").reshape(-1, 4)
    wb = np.fromfile(weight_path, dtype=np.int8)
    assert wb.size == STAGES * OUTPUTS * POINTS * CODES, "weight table size"
    pos = 0
    stages = []
    for s in range(STAGES):
        offsets = np.zeros((TREES, SPLITS, 4), np.int8)
        thresholds = np.zeros((TREES, SPLITS), np.int16)
        for t in range(TREES):
            def visit(k, depth):
                nonlocal pos
                kind, leaf, off, thr = rec[pos]
                pos += 1
                if depth == DEPTH:
                    assert kind == -1 and leaf == k - SPLITS, "tree %d of stage %d is not complete" % (t, s)
                    return
                assert kind != -1, "early leaf in tree %d of stage %d" % (t, s)
                offsets[t, k] = np.array([off], "<i4").view(np.int8)
                thresholds[t, k] = np.array([thr & 0xFFFF], np.uint16).view(np.int16)[0]
                visit(2 * k + 1, depth + 1)
                visit(2 * k + 2, depth + 1)
            visit(0, 0)
        size = OUTPUTS * POINTS * CODES
        stages.append(Stage(offsets, thresholds, wb[s * size:(s + 1) * size]))
    assert pos == len(rec), "trailing tree records"
    return stages


# ---------------------------------------------------------------- search
def leaf_codes(stage, shapes, a, b, images, pic):
    """Leaf codes (n, 350) of every tree of a stage for shapes (n, 70, 2)."""
    n = len(shapes)
    t_idx = np.arange(TREES)
    j_idx = t_idx % POINTS
    px = shapes[:, j_idx, 0]
    py = shapes[:, j_idx, 1]
    node = np.zeros((n, TREES), np.int64)
    aa, bb = a[:, None], b[:, None]
    pics = pic[:, None]
    for _ in range(DEPTH):
        off = stage.offsets[t_idx[None, :], node].astype(np.float32)  # (n, 350, 4)
        thr = stage.thresholds[t_idx[None, :], node].astype(np.int32)
        x1 = px + (aa * off[..., 0] - bb * off[..., 1])
        y1 = py + (bb * off[..., 0] + aa * off[..., 1])
        x2 = px + (aa * off[..., 2] - bb * off[..., 3])
        y2 = py + (bb * off[..., 2] + aa * off[..., 3])
        i1 = dataset.sample_pixels(*images, pics, x1, y1).astype(np.int32)
        i2 = dataset.sample_pixels(*images, pics, x2, y2).astype(np.int32)
        node = 2 * node + np.where(i1 - i2 >= thr, 1, 2)
    leaf = node - SPLITS
    return (LEAVES * (t_idx // POINTS))[None, :] + leaf


def stage_increment(stage, codes):
    """Summed weight rows (n, 140) for leaf codes (n, 350)."""
    j_idx = np.arange(TREES) % POINTS
    rows = stage.rows[j_idx[None, :], codes]  # (n, 350, 140)
    return rows.sum(1, dtype=np.float32)


def run_stage(stage, shapes, images, pic, chunk=1024):
    out = np.empty_like(shapes)
    for s0 in range(0, len(shapes), chunk):
        sh = shapes[s0:s0 + chunk]
        a, b = shape70.similarity(sh)
        codes = leaf_codes(stage, sh, a, b, images, pic[s0:s0 + chunk])
        d = stage_increment(stage, codes).reshape(-1, POINTS, 2)
        out[s0:s0 + chunk] = sh + shape70.apply_m(a, b, d)
    return out


def search(stages, positions, rotations, images, pic, count=None, chunk=512):
    """The library's search from face positions (n, 3: cx, cy, width) and
    rotations in degrees; returns (n, 70, 2)."""
    shapes = shape70.place(positions[:, 0], positions[:, 1], positions[:, 2], rotations)
    use = stages[:count] if count else stages
    out = np.empty_like(shapes)
    for s0 in range(0, len(shapes), chunk):
        sh = shapes[s0:s0 + chunk]
        for st in use:
            sh = run_stage(st, sh, images, pic[s0:s0 + chunk])
        out[s0:s0 + chunk] = sh
    return out


USED = [i for i in range(70) if not (5 <= i <= 11 or i >= 66)]


def estimate_rotation(stages, positions, images, pic, lo=-40.0, hi=40.0, count=8):
    """The detector's rotation estimate: three-stage fits at `count` candidate
    angles, the three neighbours that agree best, the slope of their eyes."""
    n = len(positions)
    step = np.float32((hi - lo) / (count - 1))
    fits = []
    for k in range(count):
        angle = np.float32(k * step + np.float32(lo))
        fits.append(search(stages, positions, np.full(n, angle), images, pic, count=3)[:, USED])
    fits = np.stack(fits, 1)  # (n, count, 59, 2)
    spread = np.sqrt(((fits - fits.mean(2, keepdims=True)) ** 2).sum(-1)).sum(-1)  # (n, count)
    best = np.full(n, 1e10, np.float32)
    result = np.zeros((n, 59, 2), np.float32)
    for e in range(count - 2):
        win = fits[:, e:e + 3]
        m = win.mean(1)
        q = ((win - m[:, None]) ** 2).sum((1, 2, 3))
        u = np.sqrt(q / 354) * 177 / spread[:, e:e + 3].sum(1)
        better = u < best
        best = np.where(better, u, best)
        result[better] = m[better]
    shape = np.zeros((n, 70, 2), np.float32)
    shape[:, USED] = result
    return shape70.roll_degrees(shape).astype(np.float32), best
