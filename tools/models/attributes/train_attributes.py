#!/usr/bin/python3
"""Trains the eleven attribute classifiers on zeva_attribute_codes records and
writes them as the library reads them (data/attribute_weights.bin).

Each classifier is a logistic regression over the one-hot (point, window
cell) -> LBP code features: logit = (bias + sum of int8 weights) / 1280 +
the fixed offset of its attribute formula. It is trained in float, then
fine-tuned with its weights rounded to the int8 steps in the forward pass
(straight-through gradient); the learned intercept is spread over whole
(point, cell) groups as +-1 steps (exactly one code of a group is read per
face, so each step adds exactly 1 to every face's sum).

  train_attributes.py --part eyes|smile|gender|age --prefix PREFIX [records and settings]
  train_attributes.py --combine --prefix PREFIX --out attribute_weights.bin

Closed eyes, smile and the age groups train with Adagrad (train below),
gender with the pooled trainer (pooled_trainer.py).
"""
import argparse
import time

import numpy as np

import attribute_data as D

BIASES = {"gender": -9, "smile": 0, "closedeyes": 2, "age": -11}
# logit = score + offset: Female = s(score), Smile = s(score + 0.031),
# closed = s(score - 0.703) (EyesOpen = 1 - that), age group = s(score).
OFFSETS = {"gender": 0.0, "smile": 0.031, "closedeyes": -0.703, "age": 0.0}
ORDER = ["gender", "smile", "closedeyes"] + [f"age{j}" for j in range(8)]
# Age bins for training: every age belongs to the group whose range it is in
# or nearest to (boundaries half way between ranges).
AGE_BOUNDS = [3.0, 7.0, 14.0, 22.5, 35.0, 45.5, 56.5]


def log(msg):
    print(time.strftime("%H:%M:%S"), msg, flush=True)


def age_bins(age):
    b = np.digitize(age, AGE_BOUNDS)
    return np.eye(8, dtype=np.float32)[b]


class Model:
    """Weights in int8 units [features, heads] and a float intercept per head."""

    def __init__(self, heads, bias, offset):
        self.w = np.zeros((D.POINTS * D.FEATURES_PER_POINT, heads), np.float32)
        self.intercept = np.zeros(heads, np.float32)
        self.bias, self.offset = float(bias), float(offset)
        self.quantised = False

    def weights(self):
        return np.round(np.clip(self.w, -127, 127)) if self.quantised else self.w

    def logits(self, idx, w=None):
        w = self.weights() if w is None else w
        return (self.bias + self.intercept + w[idx].sum(1)) / 1280.0 + self.offset


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def evaluate(model, codes, labels, points):
    w = model.weights()
    out = np.concatenate([model.logits(D.feature_indexes(codes[s:s + 256], points), w) for s in range(0, len(codes), 256)])
    p = np.clip(sigmoid(out), 1e-7, 1 - 1e-7)
    loss = float(-(labels * np.log(p) + (1 - labels) * np.log(1 - p)).mean())
    acc = float(((out > 0) == (labels > 0.5)).mean())
    return loss, acc


def train(name, codes, labels, bias, offset, points=None, epochs=2, qepochs=1, lr=4.0, l2=1e-4, batch=64,
          val=None):
    """Adagrad on the logistic loss (straight-through rounding in the int8
    epochs). codes [n, 14850] uint8, labels [n, heads] float."""
    heads = labels.shape[1]
    model = Model(heads, bias, offset)
    acc_g = np.full_like(model.w, 1e-14)
    acc_i = np.full(heads, 1e-14, np.float32)
    n = len(codes)
    rng = np.random.default_rng(D.SEED)
    float_w = float_i = None
    for ep in range(epochs + qepochs):
        model.quantised = ep >= epochs
        order = rng.permutation(n)
        for s in range(0, n, batch):
            b = order[s:s + batch]
            idx = D.feature_indexes(codes[b], points)
            w = model.weights()
            err = (sigmoid(model.logits(idx, w)) - labels[b]) / (1280.0 * len(b))  # [B, heads]
            flat = idx.ravel()
            k = idx.shape[1]
            uniq, inv = np.unique(flat, return_inverse=True)
            g = np.stack([np.bincount(inv, weights=np.repeat(err[:, h], k), minlength=len(uniq))
                          for h in range(heads)], 1).astype(np.float32)
            g += l2 * model.w[uniq] / 1280.0
            acc_g[uniq] += g * g
            model.w[uniq] -= lr * g / np.sqrt(acc_g[uniq])
            gi = err.sum(0)
            acc_i += gi * gi
            model.intercept -= lr * 20 * gi / np.sqrt(acc_i)
        msg = f"{name} epoch {ep} {'int8' if model.quantised else 'float'}"
        if val is not None:
            vl, va = evaluate(model, val[0], val[1], points)
            msg += f" held-out loss {vl:.4f} acc {va:.4f}"
        log(msg)
        if ep == epochs - 1:
            float_w, float_i = model.w.copy(), model.intercept.copy()
    np.clip(model.w, -127, 127, out=model.w)
    return model, float_w, float_i


def to_tables(model):
    """int8 tables [heads, 1,900,800] with the intercept spread over groups."""
    w = np.clip(np.round(model.w), -127, 127).astype(np.int32).T.copy()
    inter = np.round(model.intercept).astype(np.int64)
    groups = D.POINTS * D.CELLS
    for h in range(w.shape[0]):
        steps = int(inter[h])
        sign = 1 if steps > 0 else -1
        g = w[h].reshape(groups, D.CODES)
        # Groups from the last point backwards: the eye points keep their
        # weights as long as possible.
        for gi in range(groups - 1, -1, -1):
            if steps == 0:
                break
            if np.all(np.abs(g[gi] + sign) <= 127):
                g[gi] += sign
                steps -= sign
        if steps != 0:
            raise SystemExit("intercept too large to spread")
    return w.astype(np.int8)


def load(path):
    return np.fromfile(path, dtype=D.RECORD)


def part_eyes(a):
    paths, lab, held = D.eyes()
    r = load(a.eyes)
    ok = (r["status"] == 0) & ~held
    va = (r["status"] == 0) & held
    y = lab["closed"][:, None].astype(np.float32)
    m, fw, fi = train("closedeyes", r["codes"][ok], y[ok], BIASES["closedeyes"], OFFSETS["closedeyes"],
                      points=D.EYE_POINTS, epochs=4, val=(r["codes"][va], y[va]))
    return {"closedeyes": (to_tables(m)[0], fw[:, 0], fi[0])}


def part_smile(a):
    paths, lab, held = D.genki()
    r = load(a.genki)
    ok = (r["status"] == 0) & ~held
    va = (r["status"] == 0) & held
    y = lab["smile"][:, None].astype(np.float32)
    m, fw, fi = train("smile", r["codes"][ok], y[ok], BIASES["smile"], OFFSETS["smile"], epochs=2, val=(r["codes"][va], y[va]))
    return {"smile": (to_tables(m)[0], fw[:, 0], fi[0])}


def utk_parts(a):
    paths, lab, held = D.utkface(a.utk_dir)
    r = load(a.utk)
    train_ok, _ = D.utkface_training_mask(paths, held)
    ok = (r["status"] == 0) & (train_ok if a.clean else ~held)
    va = (r["status"] == 0) & held
    return r, lab, ok, va


def with_mirrors(a, codes, y, ok):
    """Training faces plus their mirrored photos' records (--utk-mirror)."""
    if not a.utk_mirror:
        return codes[ok], y[ok]
    rm = load(a.utk_mirror)
    okm = ok & (rm["status"] == 0)
    return np.concatenate([codes[ok], rm["codes"][okm]]), np.concatenate([y[ok], y[okm]])


def part_gender(a):
    import pooled_trainer as P
    r, lab, ok, va = utk_parts(a)
    y = lab["female"][:, None].astype(np.float32)
    codes, yt = with_mirrors(a, r["codes"], y, ok)
    log(f"gender: {len(codes)} training records")
    m, fw, fi = P.train("gender", codes, yt, BIASES["gender"], OFFSETS["gender"], epochs=a.epochs,
                        qepochs=a.qepochs, lr=a.lr, l2=a.l2, val=(r["codes"][va], y[va]), threads=a.threads)
    w, inter = P.table_weights(m)
    rounded = Model(1, 0, 0)
    rounded.w, rounded.intercept = w, inter
    return {"gender": (to_tables(rounded)[0], fw[:, 0], fi[0])}


def part_age(a):
    r, lab, ok, va = utk_parts(a)
    y = age_bins(lab["age"])
    m, fw, fi = train("age", r["codes"][ok], y[ok], BIASES["age"], OFFSETS["age"], epochs=a.epochs,
                      qepochs=a.qepochs, lr=a.lr, val=(r["codes"][va], y[va]))
    t = to_tables(m)
    return {f"age{j}": (t[j], fw[:, j], fi[j]) for j in range(8)}


PARTS = {"eyes": part_eyes, "smile": part_smile, "gender": part_gender, "age": part_age}


def main():
    """--part NAME trains one part into PREFIX.NAME.npz (parts may run as
    parallel processes); --combine writes the table file and the float
    weights from the four parts."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--part", choices=sorted(PARTS))
    ap.add_argument("--combine", action="store_true")
    ap.add_argument("--prefix", required=True, help="where the parts go: PREFIX.NAME.npz")
    ap.add_argument("--utk")
    ap.add_argument("--utk-dir", help="the utkface photos (images.tar.gz extracted)")
    ap.add_argument("--genki")
    ap.add_argument("--eyes")
    ap.add_argument("--out", help="the table file (data/attribute_weights.bin)")
    ap.add_argument("--qepochs", type=int, default=1, help="epochs with rounded weights (age)")
    ap.add_argument("--epochs", type=int, default=1, help="float epochs of gender and age")
    ap.add_argument("--lr", type=float, default=4.0,
                    help="step of gender (Adam, pooled trainer) and of age (Adagrad, int8 units)")
    ap.add_argument("--l2", type=float, nargs=3, default=[0.005, 0.00005, 0.00001],
                    help="gender: L2 of the cell, block and point terms")
    ap.add_argument("--threads", type=int, default=2, help="gender: PyTorch threads")
    ap.add_argument("--utk-mirror", help="gender: records of the mirrored utkface photos (training only)")
    ap.add_argument("--clean", action="store_true",
                    help="leave out of training the copies of held-out photos and label-conflicting copies")
    a = ap.parse_args()
    if a.part:
        res = PARTS[a.part](a)
        np.savez(f"{a.prefix}.{a.part}.npz", **{k + "_table": v[0] for k, v in res.items()},
                 **{k + "_w": v[1].astype(np.float32) for k, v in res.items()},
                 **{k + "_b": np.float32(v[2]) for k, v in res.items()})
        log(f"wrote {a.prefix}.{a.part}.npz")
    if a.combine:
        parts = {}
        for p in PARTS:
            with np.load(f"{a.prefix}.{p}.npz") as z:
                parts.update({k: z[k] for k in z.files})
        with open(a.out, "wb") as f:
            for name in ORDER:
                f.write(parts[name + "_table"].astype(np.int8).tobytes())
        np.savez_compressed(f"{a.prefix}.floats.npz", **{k: v for k, v in parts.items() if not k.endswith("_table")})
        log(f"wrote {a.out} and {a.prefix}.floats.npz")


if __name__ == "__main__":
    main()
