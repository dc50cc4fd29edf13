#!/usr/bin/python3
"""Face verification on the held-out celeba-ids identities: the library's
recognition network (exported weights, on the library's own crops) beside
the teacher (its own crops of the same detector boxes).

Pairs: every same-identity pair of the held-out pictures and every
different-identity pair among them. Reported: accuracy at the best
threshold (10-fold: threshold chosen on nine folds of a balanced pair list,
accuracy on the tenth), true-acceptance rate at false-acceptance rates 1e-2
and 1e-3 (over all different-identity pairs), and the ROC area.

    /usr/bin/python3 tools/models/recognition/eval_recognition.py --teacher T.npz --crops C.u8 \\
        --weights data/recognition_weights.bin
    /usr/bin/python3 tools/models/recognition/eval_recognition.py --teacher T.npz --descriptors D.f32
"""
import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from face_data import celeba_identities, holdout_identities, identity_of, read_crops  # noqa: E402
from student_net import exported_descriptor, load_exported  # noqa: E402


def pair_scores(sim, labels):
    iu = np.triu_indices(len(labels), 1)
    same = (labels[:, None] == labels[None, :])[iu]
    return sim[iu], same


def ten_fold_accuracy(scores, same, seed=1234):
    rng = np.random.default_rng(seed)
    pos = np.flatnonzero(same)
    neg = rng.choice(np.flatnonzero(~same), size=len(pos), replace=False)
    idx = rng.permutation(np.concatenate([pos, neg]))
    folds = np.array_split(idx, 10)
    accs = []
    for k in range(10):
        train = np.concatenate([folds[j] for j in range(10) if j != k])
        cands = np.unique(scores[train])
        if len(cands) > 2000:
            cands = np.quantile(scores[train], np.linspace(0, 1, 2001))
        best = max(cands, key=lambda t: np.mean((scores[train] >= t) == same[train]))
        accs.append(np.mean((scores[folds[k]] >= best) == same[folds[k]]))
    return float(np.mean(accs)), float(np.std(accs))


def tar_at_far(scores, same, far):
    neg = np.sort(scores[~same])[::-1]
    k = max(int(np.floor(far * len(neg))), 1)
    thr = neg[k - 1]
    return float(np.mean(scores[same] > thr))


def roc_auc(scores, same):
    order = np.argsort(scores)
    ranks = np.empty(len(scores))
    ranks[order] = np.arange(1, len(scores) + 1)
    npos, nneg = same.sum(), (~same).sum()
    return float((ranks[same].sum() - npos * (npos + 1) / 2) / (npos * nneg))


def report(name, sim, labels):
    s, same = pair_scores(sim, labels)
    acc, sd = ten_fold_accuracy(s, same)
    line = (f"{name:28s} acc {100 * acc:.2f}% (+-{100 * sd:.2f})  TAR@FAR1e-2 {100 * tar_at_far(s, same, 1e-2):.2f}%  "
            f"TAR@FAR1e-3 {100 * tar_at_far(s, same, 1e-3):.2f}%  AUC {roc_auc(s, same):.4f}")
    print(line, flush=True)
    return line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--teacher", required=True)
    ap.add_argument("--crops", help="the library's crops, one for each teacher row")
    ap.add_argument("--weights", help="exported weights (without: the teacher alone)")
    ap.add_argument("--descriptors", help="instead of --weights: the library's own descriptors of the crop rows "
                    "(`zeva_recognition_data descriptors`; only the first rows, up to the held-out ones, are needed)")
    ap.add_argument("--threads", type=int, default=3)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    t = np.load(a.teacher)
    paths = [str(p) for p in t["paths"]]
    ids = celeba_identities()
    held = holdout_identities(ids)
    rows = np.array([i for i, p in enumerate(paths) if identity_of(p, ids) in held])
    labels = np.array([identity_of(paths[i], ids) for i in rows])
    print(f"held-out identities {len(held)}, pictures with a face {len(rows)}, "
          f"same-identity pairs {int(((labels[:, None] == labels[None, :]).sum() - len(rows)) / 2)}")

    td = t["desc"][rows]
    dist = np.linalg.norm(td[:, None] - td[None], axis=2)
    report("teacher (Euclidean)", -dist, labels)
    tn = td / np.linalg.norm(td, axis=1, keepdims=True)
    report("teacher (cosine)", tn @ tn.T, labels)

    if a.descriptors:
        d = np.fromfile(a.descriptors, dtype="<f4").reshape(-1, 257)[rows, 1:]
    elif a.weights:
        crops = read_crops(a.crops)[rows]
        net = load_exported(a.weights)
        d = np.concatenate([exported_descriptor(net, crops[i:i + 64])[0].numpy() for i in range(0, len(crops), 64)])
    else:
        return
    report("library network (cosine)", d @ d.T, labels)


if __name__ == "__main__":
    main()
