#!/usr/bin/python3
"""Trains the 70-point cascade (6 stages, 5 trees of depth 5 per point and
stage, a global ridge regression per stage) and exports it to data/.

    train_landmarks.py train [--work DIR] [--inits N] ...   (resumable)
    train_landmarks.py export [--work DIR]                  data/feature_*.bin
    train_landmarks.py split --trees T --weights W --work DIR [--stages 3,4,5]
                                                           checkpoints from tables

Faces: the annotated photos of helen68 less a fixed held-out part (see
dataset.held_out_split), as they are and mirrored, each matched to the face
the library's own detector finds there (helper zeva_landmark_faces). Start
shapes are placed from the detected position exactly as the library places
them, with the rotation of the annotated eyes plus jitter (half the starts
within +-20 degrees, the others close), and jittered scale and shift.

Each stage: per point 5 trees grown on pixel-difference features drawn
within a radius that shrinks from stage to stage, split by the largest
reduction of the point's own squared error in mean-shape units; then one
ridge regression from the 11,200 leaf indicators to all 140 targets
(solved by block Gauss-Seidel over the points)
(M^-1 (S* - S), mean-shape units), its strength chosen on a face-level
validation part, quantised to signed bytes; the training shapes move by the
de-quantised weights, as the search moves them. A checkpoint per stage
(work/stage_N.npz) makes the run resumable.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "4")
os.environ.setdefault("OMP_NUM_THREADS", "4")

import argparse  # noqa: E402
import glob  # noqa: E402
import multiprocessing as mp  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import annotated_sets  # noqa: E402
import cascade  # noqa: E402
import dataset  # noqa: E402
import shape70  # noqa: E402
from paths import DATASETS  # noqa: E402  (tools/models/common, put on the path by annotated_sets)

REPO = dataset.REPO
WORK = os.path.join(HERE, "work")
HELEN = os.path.abspath(os.path.join(DATASETS, "helen68"))
TREE_FILE = os.path.join(REPO, "data", "feature_trees.bin")
WEIGHT_FILE = os.path.join(REPO, "data", "feature_weights.bin")
RADII = [46, 38, 30, 22, 16, 12]
SEED = 11
FEAT_FRAC = 0.6  # share of a point's feature pool each tree sees
EARLY_STAGES = 3  # the stages the rotation estimate runs: they also train on the rolled and turned starts
RARE_SHARE = 0.15  # share of the faces counted as rare poses (--rare-factor)
INTER_EYE = float(np.linalg.norm(shape70.MEAN_SHAPE[1] - shape70.MEAN_SHAPE[0]))


def log(msg):
    print(time.strftime("%H:%M:%S"), msg, flush=True)


def helen_photos():
    return sorted(glob.glob(os.path.join(HELEN, "*.jpg")))


def load_faces(work, part):
    """part 'train' or 'heldout' of helen68."""
    photos = helen_photos()
    folder = os.path.join(work, "helen")
    dataset.run_helper(photos, folder)
    held = dataset.held_out_split(photos)
    chosen = [p for p in photos if (p in held) == (part == "heldout")]
    return dataset.FaceSet(folder, chosen, mirrored=(part == "train"))


def parse_sets(text):
    """'aaf:3000,fgnet' -> [('aaf', 3000), ('fgnet', None)]."""
    out = []
    for item in filter(None, text.split(",")):
        name, _, count = item.partition(":")
        out.append((name, int(count) if count else None))
    return out


def annotated_photos(name, count, seed=7):
    """{path: (68 points, marked flags)} of an annotated set, the first
    `count` photos of a fixed shuffle when count is given."""
    labels = annotated_sets.load(name)
    paths = sorted(labels)
    np.random.RandomState(seed).shuffle(paths)
    if count is not None:
        paths = paths[:count]
    return {p: labels[p] for p in paths}, paths


def load_annotated(work, name, count):
    """An annotated set (annotated_sets.py) as it is and mirrored."""
    labels, paths = annotated_photos(name, count)
    folder = os.path.join(work, name if count is None else "%s_%d" % (name, count))
    dataset.run_helper(paths, folder)
    return dataset.FaceSet(folder, paths, mirrored=True, labels={p: v[0] for p, v in labels.items()},
                           marked={p: v[1] for p, v in labels.items()})


def load_turned(work, turn, name="helen", count=None):
    """The training part of helen68 (or the first `count` photos of an
    annotated set) turned by `turn` degrees (not mirrored), with the faces
    and boxes the detection pass gives the turned photos."""
    if name == "helen":
        photos = helen_photos()
        held = dataset.held_out_split(photos)
        chosen = [p for p in photos if p not in held]
        folder = os.path.join(work, "helen_turn%+g" % turn)
        dataset.run_helper(chosen, folder, mirrored=False, turn=turn)
        return dataset.FaceSet(folder, chosen, mirrored=False, turn=turn)
    labels, paths = annotated_photos(name, count)
    folder = os.path.join(work, "%s%s_turn%+g" % (name, "" if count is None else "_%d" % count, turn))
    dataset.run_helper(paths, folder, mirrored=False, turn=turn)
    return dataset.FaceSet(folder, paths, mirrored=False, turn=turn, labels={p: v[0] for p, v in labels.items()},
                           marked={p: v[1] for p, v in labels.items()})


def cut_photos(work, lo, hi):
    """The folder of load_cut's photo copies."""
    return os.path.join(work, "helen_cut%g-%g" % (lo, hi), "photos")


def load_cut(work, lo, hi, seed=5):
    """The training part of helen68 with the top of each photo cut off a
    random height above the eyes (lo to hi eye distances above the higher
    eye centre; photos whose top is already closer are left out), as faces
    cut by the picture's top edge look to the detector: PNG copies with
    their annotations shifted alike, as they are and mirrored."""
    import cv2
    photos = helen_photos()
    held = dataset.held_out_split(photos)
    out_dir = cut_photos(work, lo, hi)
    folder = os.path.dirname(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.RandomState(seed)
    chosen = []
    for path in photos:
        if path in held:
            continue
        k = rng.uniform(lo, hi)
        raw = dataset.map68.read_pts(os.path.splitext(path)[0] + ".pts") + 1.0  # as the file holds them
        eyes = np.stack([raw[36:42].mean(0), raw[42:48].mean(0)])
        y0 = int(eyes[:, 1].min() - k * np.linalg.norm(eyes[1] - eyes[0]))
        if y0 <= 0:
            continue
        stem = os.path.join(out_dir, os.path.splitext(os.path.basename(path))[0])
        if not os.path.exists(stem + ".png"):
            img = cv2.imread(path)
            cv2.imwrite(stem + ".png", img[y0:])
            with open(stem + ".pts", "w") as f:
                f.writelines("%.6f %.6f\n" % (x, y - y0) for x, y in raw)
        chosen.append(stem + ".png")
    dataset.run_helper(chosen, folder)
    return dataset.FaceSet(folder, chosen, mirrored=True)


def start_positions(faces, inits, seed, wide_share=0.5, wide_roll=20.0, exact_first=True):
    """Jittered start positions and rotations, inits[f] for face f: a share
    of the starts uniform within +-wide_roll degrees of the annotated roll,
    the others close to it."""
    rng = np.random.RandomState(seed)
    face = np.repeat(np.arange(len(faces)), inits)
    n = len(face)
    first = np.zeros(n, bool)
    if exact_first:
        first[:1] = n > 0
        first[1:] = face[1:] != face[:-1]  # one start per face exactly at the detected box
    pos = faces.position[face].astype(np.float64)
    roll = shape70.roll_degrees(faces.shape70[face])
    wide = rng.rand(n) < wide_share
    jitter = np.where(wide, rng.uniform(-wide_roll, wide_roll, n), np.clip(rng.normal(0, 4, n), -10, 10))
    w = pos[:, 2] * np.exp(np.where(first, 0, np.clip(rng.normal(0, 0.06, n), -0.15, 0.15)))
    cx = pos[:, 0] + np.where(first, 0, np.clip(rng.normal(0, 0.04, n), -0.1, 0.1) * pos[:, 2])
    cy = pos[:, 1] + np.where(first, 0, np.clip(rng.normal(0, 0.04, n), -0.1, 0.1) * pos[:, 2])
    rot = roll + np.where(first, np.clip(rng.normal(0, 4, n), -10, 10), jitter)
    return face, np.stack([cx, cy, w], 1).astype(np.float32), rot.astype(np.float32)


def photo_numbers(paths, roots):
    """A number per photo (a photo, its mirror image and its turned copies
    share it), in the order of the set folders `roots`, then of the path
    within the folder: the same numbers wherever the sets lie, so the
    ridge's validation part is the same on every machine."""
    keys = []
    for path in paths:
        rank = next(i for i, root in enumerate(roots) if path.startswith(os.path.join(root, "")))
        keys.append("%d %s" % (rank, os.path.relpath(path, roots[rank])))
    return np.unique(np.asarray(keys), return_inverse=True)[1]


def pose_score(shapes, pitch_unit=0.0):
    """How far a face's pose is from the usual one: its roll in units of
    15 degrees, or how far the nose tip sits sideways of the eyes' middle
    (a turned head) in units of a quarter of the eye distance, whichever is
    larger. With pitch_unit, also how far the mouth's height below the
    eyes (in eye distances, across the eye line) is from the mean shape's,
    in units of pitch_unit: a head tilted back or bowed shortens or
    lengthens it."""
    roll = shape70.roll_degrees(shapes)
    t = np.radians(-roll)[:, None]
    eyes_mid = (shapes[:, 0] + shapes[:, 1]) / 2
    d = shapes[:, 2] - eyes_mid
    across = d[:, 0] * np.cos(t[:, 0]) + d[:, 1] * np.sin(t[:, 0])
    iod = np.linalg.norm(shapes[:, 1] - shapes[:, 0], axis=1)
    mean = shape70.MEAN_SHAPE
    mean_across = (mean[2, 0] - (mean[0, 0] + mean[1, 0]) / 2) / INTER_EYE
    score = np.maximum(np.abs(roll) / 15.0, np.abs(across / iod - mean_across) / 0.25)
    if pitch_unit > 0:
        mouth = (shapes[:, 3] + shapes[:, 4]) / 2 - eyes_mid
        down = -mouth[:, 0] * np.sin(t[:, 0]) + mouth[:, 1] * np.cos(t[:, 0])
        mean_down = ((mean[3, 1] + mean[4, 1]) / 2 - (mean[0, 1] + mean[1, 1]) / 2) / INTER_EYE
        score = np.maximum(score, np.abs(down / iod - mean_down) / pitch_unit)
    return score


def nme(shapes, truth):
    """Mean point error over all 70 points / the true eye-centre distance."""
    iod = np.linalg.norm(truth[:, 1] - truth[:, 0], axis=1)
    return float((np.linalg.norm(shapes - truth, axis=2).mean(1) / iod).mean())


# ---------------------------------------------------------------- tree growing
G = {}  # shared with forked workers


def offsets_in_disc(rng, count, radius):
    out = []
    while len(out) < count:
        v = rng.randint(-radius, radius + 1, size=(count * 2, 2))
        v = v[(v ** 2).sum(1) <= radius * radius]
        out.extend(v.tolist())
    return np.array(out[:count], np.int8)


def point_diffs(j, offs):
    """I1 - I2 (n, F) int16 of the feature pool of point j for all samples."""
    S, a, b = G["shapes"], G["a"], G["b"]
    px, py = S[:, j, 0][:, None], S[:, j, 1][:, None]
    aa, bb = a[:, None], b[:, None]
    o = offs.astype(np.float32)
    vals = []
    for k in (0, 2):
        x = px + (aa * o[None, :, k] - bb * o[None, :, k + 1])
        y = py + (bb * o[None, :, k] + aa * o[None, :, k + 1])
        vals.append(dataset.sample_pixels(*G["images"], G["pic"][:, None], x, y).astype(np.int16))
    return vals[0] - vals[1]


def grow_tree(diffs, tx, ty, rng, feat_frac, sample_frac, min_leaf):
    """One complete depth-5 tree on the pool diffs; returns the chosen pool
    features (31,) and thresholds (31,) in level order."""
    n, F = diffs.shape
    sub = np.sort(rng.choice(n, int(n * sample_frac), replace=False))
    feats = np.sort(rng.choice(F, max(1, int(F * feat_frac)), replace=False))
    D = diffs[sub][:, feats].astype(np.int64) + 255  # 0..510
    x, y = tx[sub], ty[sub]
    Fs = len(feats)
    node_feat = np.zeros(cascade.SPLITS, np.int64)
    node_thr = np.full(cascade.SPLITS, -255, np.int64)
    local = np.zeros(len(sub), np.int64)
    for depth in range(cascade.DEPTH):
        nodes = 2 ** depth
        keys = ((local[:, None] * Fs + np.arange(Fs)[None, :]) * 511 + D).ravel()
        size = nodes * Fs * 511
        cnt = np.bincount(keys, minlength=size).reshape(nodes, Fs, 511).astype(np.float64)
        sx = np.bincount(keys, weights=np.repeat(x, Fs), minlength=size).reshape(nodes, Fs, 511)
        sy = np.bincount(keys, weights=np.repeat(y, Fs), minlength=size).reshape(nodes, Fs, 511)
        # left takes values >= t: suffix sums over the value axis
        Lc = np.cumsum(cnt[:, :, ::-1], 2)[:, :, ::-1]
        Lx = np.cumsum(sx[:, :, ::-1], 2)[:, :, ::-1]
        Ly = np.cumsum(sy[:, :, ::-1], 2)[:, :, ::-1]
        Tc, Tx, Ty = Lc[:, :, :1], Lx[:, :, :1], Ly[:, :, :1]
        Rc, Rx, Ry = Tc - Lc, Tx - Lx, Ty - Ly
        with np.errstate(divide="ignore", invalid="ignore"):
            gain = (Lx ** 2 + Ly ** 2) / Lc + (Rx ** 2 + Ry ** 2) / Rc
        gain[(Lc < min_leaf) | (Rc < min_leaf)] = -np.inf
        gain[:, :, 0] = -np.inf
        flat = gain.reshape(nodes, -1)
        best = flat.argmax(1)
        ok = np.isfinite(flat[np.arange(nodes), best])
        f_loc, v = best // 511, best % 511
        level = 2 ** depth - 1 + np.arange(nodes)
        node_feat[level] = np.where(ok, feats[f_loc], 0)
        node_thr[level] = np.where(ok, v - 255, -255)
        go_left = D[np.arange(len(sub)), np.searchsorted(feats, node_feat[level][local])] - 255 >= node_thr[level][local]
        local = 2 * local + np.where(go_left, 0, 1)
    return node_feat, node_thr


def tree_leaves(diffs, node_feat, node_thr):
    n = diffs.shape[0]
    node = np.zeros(n, np.int64)
    rows = np.arange(n)
    for _ in range(cascade.DEPTH):
        go = diffs[rows, node_feat[node]] >= node_thr[node]
        node = 2 * node + np.where(go, 1, 2)
    return node - cascade.SPLITS


def fit_point(j):
    stage, cfg = G["stage"], G["cfg"]
    rng = np.random.RandomState(SEED * 1000 + stage * 100 + j)
    offs = np.concatenate([offsets_in_disc(rng, cfg["features"], RADII[stage]),
                           offsets_in_disc(rng, cfg["features"], RADII[stage])], 1)  # (F, 4)
    diffs = point_diffs(j, offs)
    tx, ty = G["targets"][:, j, 0], G["targets"][:, j, 1]
    # samples whose annotation does not mark this point do not steer its trees
    marked = np.nonzero(G["marked"][:, j])[0]
    offsets = np.zeros((cascade.TREES_PER_POINT, cascade.SPLITS, 4), np.int8)
    thresholds = np.zeros((cascade.TREES_PER_POINT, cascade.SPLITS), np.int16)
    leaves = np.zeros((len(tx), cascade.TREES_PER_POINT), np.int16)
    for k in range(cascade.TREES_PER_POINT):
        nf, nt = grow_tree(diffs[marked], tx[marked], ty[marked], rng, FEAT_FRAC, cfg["sample_frac"], cfg["min_leaf"])
        offsets[k] = offs[nf]
        thresholds[k] = nt
        leaves[:, k] = tree_leaves(diffs, nf, nt)
    return j, offsets, thresholds, leaves


def grow_stage(stage, shapes, targets, marked, images, pic, cfg):
    a, b = shape70.similarity(shapes)
    G.update(stage=stage, shapes=shapes, a=a, b=b, targets=targets, marked=marked, images=images, pic=pic, cfg=cfg)
    offsets = np.zeros((cascade.TREES, cascade.SPLITS, 4), np.int8)
    thresholds = np.zeros((cascade.TREES, cascade.SPLITS), np.int16)
    codes = np.zeros((len(shapes), cascade.TREES), np.int32)
    ctx = mp.get_context("fork")
    with ctx.Pool(cfg["threads"]) as pool:
        for j, off, thr, leaves in pool.imap_unordered(fit_point, range(cascade.POINTS)):
            for k in range(cascade.TREES_PER_POINT):
                t = cascade.POINTS * k + j
                offsets[t], thresholds[t] = off[k], thr[k]
                codes[:, t] = cascade.LEAVES * k + leaves[:, k]
    return offsets, thresholds, codes


# ---------------------------------------------------------------- regression
# The global ridge regression from the 11,200 leaf indicators to the 140
# targets, solved by block Gauss-Seidel over the points (each block: the 160
# indicators of one point's five trees, a 160 x 160 system), which reaches
# the joint ridge solution without forming the 11,200-wide normal equations.
import scipy.sparse  # noqa: E402


class Blocks:
    def __init__(self, codes, rows):
        n = len(rows)
        self.X = []
        self.A = []
        for j in range(cascade.POINTS):
            c = codes[rows][:, j + cascade.POINTS * np.arange(cascade.TREES_PER_POINT)]  # (n, 5)
            X = scipy.sparse.csr_matrix((np.ones(c.size, np.float32), c.ravel(),
                                         np.arange(0, c.size + 1, cascade.TREES_PER_POINT)),
                                        shape=(n, cascade.CODES))
            self.X.append(X)
            self.A.append((X.T @ X).toarray().astype(np.float64))


def block_ridge(blocks, Y, lam, W=None, sweeps=6, M=None):
    """W (70, 160, 140) minimising |sum_j X_j W_j - Y|^2 + lam |W|^2, every
    weight within +-4.6. M (n, 140), 1 where Y is known: unknown entries are
    held at the current prediction (zero residual) after every block, which
    makes the sweeps minimise the squared error over the known entries."""
    if W is None:
        W = np.zeros((cascade.POINTS, cascade.CODES, cascade.OUTPUTS), np.float64)
    R = Y.astype(np.float64).copy()
    for j in range(cascade.POINTS):
        R -= blocks.X[j] @ W[j]
    if M is not None:
        R *= M
    eye = np.eye(cascade.CODES)
    for _ in range(sweeps):
        for j in range(cascade.POINTS):
            Xj = blocks.X[j]
            b = Xj.T @ R + blocks.A[j] @ W[j]
            new = scipy.linalg.solve(blocks.A[j] + lam * eye, b, assume_a="pos", check_finite=False)
            # the byte table holds weights within +-4.6: the block's best
            # answer is clipped there and the other blocks make up the rest
            np.clip(new, -cascade.WEIGHT_LIMIT, cascade.WEIGHT_LIMIT, out=new)
            R -= Xj @ (new - W[j])
            if M is not None:
                R *= M
            W[j] = new
    return W


def fit_weights(codes, targets, face, cfg, rng, marked=None):
    """Ridge weights (70, 160, 140), strength chosen on 10 % of the groups
    in `face` (photos: a face and its mirror image together); `marked`
    (n, 70): the points each sample's annotation marks (the others take no
    loss)."""
    Y = targets.reshape(len(targets), -1).astype(np.float64)
    M = None if marked is None or marked.all() else np.repeat(marked, 2, axis=1).astype(np.float64)
    faces = np.unique(face)
    val_faces = rng.choice(faces, max(1, len(faces) // 10), replace=False)
    val = np.isin(face, val_faces)
    tr_rows, va_rows = np.nonzero(~val)[0], np.nonzero(val)[0]
    btr, bva = Blocks(codes, tr_rows), Blocks(codes, va_rows)
    n = len(tr_rows)
    best = None
    for lam in cfg["lambdas"]:
        W = block_ridge(btr, Y[tr_rows], lam * n, sweeps=cfg["sweeps"], M=None if M is None else M[tr_rows])
        pred = sum(bva.X[j] @ W[j] for j in range(cascade.POINTS))
        Mv = 1.0 if M is None else M[va_rows]
        err = float((((pred - Y[va_rows]) ** 2) * Mv).sum(1).mean())
        log("    ridge %.4g: validation squared error %.2f (start %.2f), |w| max %.3f"
            % (lam, err, float(((Y[va_rows] ** 2) * Mv).sum(1).mean()), np.abs(W).max()))
        if best is None or err < best[0]:
            best = (err, lam, W)
    lam, W = best[1], best[2]
    ball = Blocks(codes, np.arange(len(codes)))
    W = block_ridge(ball, Y, lam * len(codes), W=W, sweeps=cfg["sweeps"], M=M)
    return W, lam


# ---------------------------------------------------------------- driver
def stage_file(work, s):
    return os.path.join(work, "stage_%d.npz" % s)


def load_stage(path):
    z = np.load(path)
    return cascade.Stage(z["offsets"], z["thresholds"], z["weight_bytes"])


def train(args):
    cfg = dict(features=args.features, sample_frac=args.sample_frac, min_leaf=args.min_leaf, threads=args.threads,
               lambdas=[float(v) for v in args.lambdas.split(",")], sweeps=args.sweeps)
    os.makedirs(args.work, exist_ok=True)
    args.data = args.data or args.work
    log("config %s" % cfg)
    train_set = load_faces(args.data, "train")
    held = load_faces(args.data, "heldout")
    log("training faces %d (with mirrors; %d photos without a matched detection), held-out faces %d (%d unmatched)"
        % (len(train_set), train_set.unmatched, len(held), held.unmatched))
    per_face = np.full(len(train_set), args.inits)
    if args.annotated:
        # more annotated faces (annotated_sets.py); points a set does not
        # mark take no loss
        sets, inits = [train_set], [per_face]
        for name, count in parse_sets(args.annotated):
            extra = load_annotated(args.data, name, count)
            log("annotated faces of %s: %d (with mirrors; %d photos without a matched detection), "
                "%.1f of 70 points marked on average" % (name, len(extra), extra.unmatched, extra.marked70.sum(1).mean()))
            sets.append(extra)
            inits.append(np.full(len(extra), args.annotated_inits))
        train_set = dataset.concat(sets)
        del sets, extra  # the parts' pictures are copied into train_set
        per_face = np.concatenate(inits)
    if args.cut_top:
        # faces cut by the top of the photo: the detector's box reaches past
        # the picture and the brows sit on its edge
        lo, hi = (float(v) for v in args.cut_top.split(","))
        extra = load_cut(args.data, lo, hi)
        log("helen68 cut at the top (%g to %g eye distances above the eyes): %d faces (with mirrors; %d photos "
            "without a matched detection)" % (lo, hi, len(extra), extra.unmatched))
        train_set = dataset.concat([train_set, extra])
        per_face = np.concatenate([per_face, np.full(len(extra), args.cut_inits)])
        del extra
    if args.rare_factor > 1:
        # Tilted and turned heads are few among the photos, yet they are the
        # faces a model fails on: the rarest share gets more starts.
        score = pose_score(train_set.shape70, args.rare_pitch)
        rare = score >= np.quantile(score, 1.0 - RARE_SHARE)
        per_face = np.where(rare, per_face * args.rare_factor, per_face)
        log("rare poses: %d faces (pose score >= %.2f) get %d times the starts"
            % (rare.sum(), score[rare].min(), args.rare_factor))
    early_faces = np.zeros(len(train_set), bool)
    if args.turned:
        # The pass's box of a rolled face does not turn with the face: its
        # centre moves sideways by a few percent of the width. The rotation
        # estimate starts the first stages from that box, so they also learn
        # from the boxes of photos turned by these angles (early stages only).
        sets, turned_inits = [train_set], [np.zeros(len(train_set), np.int64)]
        for angle in (float(v) for v in args.turned.split(",")):
            for name, count in [("helen", None)] + parse_sets(args.turned_sets):
                extra = load_turned(args.data, angle, name, count)
                log("%s turned by %+g degrees: %d faces (%d photos without a matched detection)"
                    % (name, angle, len(extra), extra.unmatched))
                sets.append(extra)
                turned_inits.append(np.full(len(extra), args.turned_inits))
        base_faces = len(train_set)
        train_set = dataset.concat(sets)
        del sets, extra  # the parts' pictures are copied into train_set
        turned_inits = np.concatenate(turned_inits)
        per_face = np.concatenate([per_face, np.zeros(len(train_set) - base_faces, per_face.dtype)])
        early_faces = np.arange(len(train_set)) >= base_faces
    face, pos, rot = start_positions(train_set, per_face, SEED)
    early = np.zeros(len(face), bool)
    if args.turned:
        # one start a face exactly on the turned photo's box at the annotated
        # roll (jittered as usual), the others rolled within +-early_roll; with
        # one start a face, half the faces get each kind, all from the box
        t_face, t_pos, t_rot = start_positions(train_set, turned_inits, SEED + 2, wide_share=0.5,
                                               wide_roll=args.early_roll, exact_first=args.turned_inits > 1)
        face = np.concatenate([face, t_face])
        pos = np.concatenate([pos, t_pos])
        rot = np.concatenate([rot, t_rot])
        early = np.concatenate([early, np.ones(len(t_face), bool)])
    if args.early_inits > 0:
        # The rotation estimate runs the first stages from candidate angles
        # 11.4 degrees apart, so those stages must bring a face back from
        # about 20 degrees of roll: extra starts, all of them rolled, train
        # the early stages only and are dropped after them.
        e_face, e_pos, e_rot = start_positions(train_set, np.where(early_faces, 0, args.early_inits), SEED + 1,
                                               wide_share=1.0, wide_roll=args.early_roll, exact_first=False)
        face = np.concatenate([face, e_face])
        pos = np.concatenate([pos, e_pos])
        rot = np.concatenate([rot, e_rot])
        early = np.concatenate([early, np.ones(len(e_face), bool)])
    images = (train_set.pixels, train_set.base, train_set.width, train_set.height)
    pic = train_set.picture[face]
    truth = train_set.shape70[face]
    marked = train_set.marked70[face]
    shapes = shape70.place(pos[:, 0], pos[:, 1], pos[:, 2], rot)
    h_images = (held.pixels, held.base, held.width, held.height)
    h_roll = shape70.roll_degrees(held.shape70)
    h_shapes = shape70.place(held.position[:, 0], held.position[:, 1], held.position[:, 2], h_roll)
    # held-out faces started 17.1 degrees off either way: how far the early
    # stages bring back the rotation estimate's neighbouring candidates
    h_rolled = np.concatenate([shape70.place(held.position[:, 0], held.position[:, 1], held.position[:, 2],
                                             h_roll + sign * np.float32(17.14)) for sign in (-1, 1)])
    h_rolled_pic = np.concatenate([held.picture, held.picture])
    h_rolled_truth = np.concatenate([held.shape70, held.shape70])
    log("samples %d (%d for the first %d stages only); start error %.4f (held-out %.4f, rolled 17 degrees %.4f)"
        % (len(shapes), early.sum(), EARLY_STAGES, nme(shapes, truth), nme(h_shapes, held.shape70),
           nme(h_rolled, h_rolled_truth)))
    # The ridge strength is chosen on held-back photos: a photo's mirror
    # image (and its other faces) must fall on the same side, or the
    # validation part holds twins of training faces and favours weak ridges.
    # (the annotated sets, the cut copies, helen68: the order the folders of
    # the built-in model's runs sorted in)
    roots = [annotated_sets.ROOTS[name] for name in sorted(annotated_sets.ROOTS)]
    if args.cut_top:
        roots.append(cut_photos(args.data, *(float(v) for v in args.cut_top.split(","))))
    photo_of_face = photo_numbers(train_set.path, roots + [HELEN])
    rng = np.random.RandomState(SEED)
    for s in range(cascade.STAGES):
        if s == EARLY_STAGES and early.any():
            keep = ~early
            face, pic, truth, shapes, early = face[keep], pic[keep], truth[keep], shapes[keep], early[keep]
            marked = marked[keep]
            log("stage %d on: %d samples (the extra rolled starts dropped)" % (s, len(shapes)))
        path = stage_file(args.work, s)
        t0 = time.time()
        if os.path.exists(path):
            stage = load_stage(path)
            log("stage %d: checkpoint %s" % (s, path))
            rng.rand(1)
        else:
            a, b = shape70.similarity(shapes)
            targets = shape70.apply_m_inverse(a, b, truth - shapes).astype(np.float32)
            offsets, thresholds, codes = grow_stage(s, shapes, targets, marked, images, pic, cfg)
            log("stage %d: trees grown in %.0f s" % (s, time.time() - t0))
            W, lam = fit_weights(codes, targets, photo_of_face[face], cfg, rng, marked)
            wb = cascade.quantise(W.transpose(2, 0, 1))
            stage = cascade.Stage(offsets, thresholds, wb)
            np.savez(path + ".part.npz", offsets=offsets, thresholds=thresholds, weight_bytes=wb, ridge=lam)
            os.replace(path + ".part.npz", path)
        shapes = cascade.run_stage(stage, shapes, images, pic)
        h_shapes = cascade.run_stage(stage, h_shapes, h_images, held.picture)
        log("stage %d done in %.0f s: training error %.4f, held-out error %.4f (start at the annotated roll)"
            % (s, time.time() - t0, nme(shapes, truth), nme(h_shapes, held.shape70)))
        if s < 3:
            h_rolled = cascade.run_stage(stage, h_rolled, h_images, h_rolled_pic)
            rolled_roll = np.abs(shape70.roll_degrees(h_rolled) - np.concatenate([h_roll, h_roll]))
            log("    held-out started 17 degrees off: error %.4f, roll off by %.1f degrees (median %.1f)"
                % (nme(h_rolled, h_rolled_truth), rolled_roll.mean(), np.median(rolled_roll)))
        if args.stop_after is not None and s >= args.stop_after:
            break


def export(args):
    stages = []
    for s in range(cascade.STAGES):
        path = stage_file(args.work, s)
        stages.append(load_stage(path) if os.path.exists(path) else cascade.Stage.empty())
        if not os.path.exists(path):
            log("stage %d not trained: exported as a stage that moves nothing" % s)
    records = cascade.write_tables(stages, args.trees, args.weights)
    log("wrote %s (%d records) and %s" % (args.trees, records, args.weights))


def split(args):
    """Stage checkpoints (work/stage_N.npz of the stages --stages names) from
    a pair of tables, so that the stages of exported models can be mixed
    with a run's own (a run resumes from them; export writes the mix)."""
    os.makedirs(args.work, exist_ok=True)
    stages = cascade.read_tables(args.trees, args.weights)
    for s in (int(v) for v in args.stages.split(",")):
        path = stage_file(args.work, s)
        np.savez(path, offsets=stages[s].offsets, thresholds=stages[s].thresholds,
                 weight_bytes=stages[s].weight_bytes, ridge=np.nan)
        log("stage %d of %s -> %s" % (s, args.trees, path))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["train", "export", "split"])
    ap.add_argument("--work", default=WORK)
    ap.add_argument("--inits", type=int, default=10, help="start shapes per face")
    ap.add_argument("--early-inits", type=int, default=0,
                    help="extra starts per face, all rolled, for the first three stages only")
    ap.add_argument("--early-roll", type=float, default=20.0, help="roll range of the extra starts (+- degrees)")
    ap.add_argument("--turned", default="",
                    help="ANGLE,ANGLE: starts from the pass's boxes of the training photos turned by these "
                         "angles, for the first three stages only")
    ap.add_argument("--turned-inits", type=int, default=2, help="starts per face of each turned set")
    ap.add_argument("--turned-sets", default="",
                    help="NAME[:COUNT],...: annotated sets turned by the --turned angles as well (the first COUNT "
                         "photos of each)")
    ap.add_argument("--annotated", default="",
                    help="NAME[:COUNT],...: annotated sets of annotated_sets.py (aaf, fgnet) to train on, the "
                         "first COUNT photos of a fixed shuffle of each")
    ap.add_argument("--annotated-inits", type=int, default=2, help="start shapes per face of those sets")
    ap.add_argument("--cut-top", default="",
                    help="LO,HI: add helen68's training photos cut at the top, LO to HI eye distances above the eyes")
    ap.add_argument("--cut-inits", type=int, default=2, help="start shapes per face of the cut photos")
    ap.add_argument("--data", default="", help="folder of the detection pass's files (default: --work)")
    ap.add_argument("--rare-factor", type=int, default=1, help="start-count factor for the rare poses")
    ap.add_argument("--rare-pitch", type=float, default=0.0,
                    help="count the mouth's height below the eyes (tilted-back or bowed heads) in the pose score, "
                         "in units of this many eye distances (0: roll and sideways turn only)")
    ap.add_argument("--features", type=int, default=300, help="pixel-pair features drawn per point and stage")
    ap.add_argument("--sample-frac", type=float, default=0.7, help="share of the samples each tree grows on")
    ap.add_argument("--min-leaf", type=int, default=8)
    ap.add_argument("--lambdas", default="0.01,0.03,0.1", help="ridge strengths (times the sample count)")
    ap.add_argument("--sweeps", type=int, default=6, help="Gauss-Seidel sweeps of the ridge solver")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--stop-after", type=int, default=None, help="stop after this stage")
    ap.add_argument("--trees", default=TREE_FILE)
    ap.add_argument("--weights", default=WEIGHT_FILE)
    ap.add_argument("--stages", default="0,1,2,3,4,5", help="split: the stages to write as checkpoints")
    args = ap.parse_args()
    {"train": train, "export": export, "split": split}[args.command](args)


if __name__ == "__main__":
    main()
