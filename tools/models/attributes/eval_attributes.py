#!/usr/bin/python3
"""Held-out accuracy of the attribute classifiers, int8 tables (as the
library computes them) against the float weights before rounding.

  eval_attributes.py --tables data/attribute_weights.bin --floats PREFIX.floats.npz
                     --utk U.bin --utk-dir DIR --genki G.bin --eyes E.bin [--teacher T.npz]

--teacher: the answers of teacher_age_gender.py on
utkface, reported on the same held-out faces beside the tables.

The records are zeva_attribute_codes output (the library's own crop and
codes); the held-out parts are those of attribute_data.py.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import attribute_data as D  # noqa: E402
import train_attributes as T  # noqa: E402

MIDS = np.array([(lo + hi) * 0.5 for lo, hi in D.AGE_RANGES], np.float32)


def int8_scores(table, bias, codes):
    out = []
    t = table.astype(np.int32)
    for s in range(0, len(codes), 256):
        idx = D.feature_indexes(codes[s:s + 256])
        out.append((np.float32(bias) + t[idx].sum(1).astype(np.float32)) / np.float32(1280))
    return np.concatenate(out)


def float_scores(w, b, bias, codes, points=None):
    out = []
    for s in range(0, len(codes), 256):
        idx = D.feature_indexes(codes[s:s + 256], points)
        out.append((bias + b + w[idx].sum(1)) / 1280.0)
    return np.concatenate(out)


def auc(score, label):
    order = np.argsort(score)
    ranks = np.empty(len(score))
    ranks[order] = np.arange(1, len(score) + 1)
    pos = label > 0
    n1, n0 = pos.sum(), (~pos).sum()
    if n1 == 0 or n0 == 0:
        return float("nan")
    return float((ranks[pos].sum() - n1 * (n1 + 1) / 2) / (n1 * n0))


def teacher_answers(path, paths):
    """The teacher's female probability and age for paths (matched by
    folder and file name), NaN where it has no answer."""
    def key(p):
        return "/".join(p.replace("\\", "/").split("/")[-2:])
    z = np.load(path)
    pos = {key(p): i for i, p in enumerate(z["paths"])}
    idx = np.array([pos.get(key(p), -1) for p in paths])
    return tuple(np.where(idx >= 0, z[k][np.maximum(idx, 0)], np.nan).astype(np.float32) for k in ("female", "age"))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tables", required=True)
    ap.add_argument("--floats", help="float weights of the training run (without: int8 only)")
    ap.add_argument("--utk", required=True)
    ap.add_argument("--utk-dir", required=True)
    ap.add_argument("--genki")
    ap.add_argument("--eyes")
    ap.add_argument("--teacher", help="teacher_age_gender.py answers on utkface")
    a = ap.parse_args()
    tables = np.fromfile(a.tables, np.int8).reshape(len(T.ORDER), -1)
    tab = dict(zip(T.ORDER, tables))
    fl = np.load(a.floats) if a.floats else None

    def both(name, bias, codes, points=None):
        if fl is None or name + "_w" not in fl.files:
            return (int8_scores(tab[name], bias, codes),)
        return (int8_scores(tab[name], bias, codes),
                float_scores(fl[name + "_w"], float(fl[name + "_b"]), bias, codes, points))

    if a.eyes:
        eyes(a, both)
    if a.genki:
        smile(a, both)
    utkface(a, both)


def eyes(a, both):
    paths, lab, held = D.eyes()
    r = np.fromfile(a.eyes, dtype=D.RECORD)
    m = held & (r["status"] == 0)
    for kind, s in zip(("int8", "float"), both("closedeyes", -0 + T.BIASES["closedeyes"], r["codes"][m], D.EYE_POINTS)):
        closed = sigmoid(s - 0.703) > 0.5
        print(f"eyes {kind}: accuracy {np.mean(closed == (lab['closed'][m] == 1)):.4f} (n={m.sum()})")


def smile(a, both):
    paths, lab, held = D.genki()
    r = np.fromfile(a.genki, dtype=D.RECORD)
    m = held & (r["status"] == 0)
    for kind, s in zip(("int8", "float"), both("smile", T.BIASES["smile"], r["codes"][m])):
        print(f"smile {kind}: accuracy {np.mean((s + 0.031 > 0) == (lab['smile'][m] == 1)):.4f} (n={m.sum()})")


def utkface(a, both):
    paths, lab, held = D.utkface(a.utk_dir)
    r = np.fromfile(a.utk, dtype=D.RECORD)
    m = held & (r["status"] == 0)
    codes = r["codes"][m]
    _, doubtful = D.utkface_training_mask(paths, held)
    sure = ~doubtful[m]
    for kind, s in zip(("int8", "float"), both("gender", T.BIASES["gender"], codes)):
        right = (s > 0) == (lab['female'][m] == 1)
        print(f"gender {kind}: accuracy {np.mean(right):.4f} (n={m.sum()}); "
              f"{np.mean(right[sure]):.4f} without the {(~sure).sum()} photos whose copies carry other labels")
    age = lab["age"][m]
    if a.teacher:
        female, t_age = teacher_answers(a.teacher, [p for p, k in zip(paths, m) if k])
        right = (female > 0.5) == (lab['female'][m] == 1)
        print(f"gender teacher: accuracy {np.mean(right):.4f} (n={m.sum()}); {np.mean(right[sure]):.4f} without "
              f"the doubtful; age teacher: MAE {np.nanmean(np.abs(t_age - age)):.2f} years")
    bins = T.age_bins(age)
    scores = [both(f"age{j}", T.BIASES["age"], codes) for j in range(8)]
    for k, kind in enumerate(("int8", "float")[:len(scores[0])]):
        p = []
        aucs = []
        for j in range(8):
            s = scores[j][k]
            p.append(sigmoid(s).astype(np.float32))
            aucs.append(auc(s, bins[:, j]))
        p = np.stack(p, 1)
        est = (p * MIDS).sum(1) / p.sum(1)
        print(f"age {kind}: group AUC " + " ".join(f"{x:.3f}" for x in aucs)
              + f"; MAE of the averaged age {np.mean(np.abs(est - age)):.2f} years (n={m.sum()})")


if __name__ == "__main__":
    main()
