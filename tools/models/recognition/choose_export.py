#!/usr/bin/python3
"""Chooses the descriptor transform and the norm scale of an export from
the library's own descriptors of a plain export (no transform, scale 1).

Transform (folded into fc1, see student_net.folded_layers): the descriptor
is moved by -alpha x its mean over the training faces, then each value is
divided by its spread to the power beta and multiplied by its ratio of
between-identity to within-identity variance (training identities) to the
power gamma (scales of mean 1). alpha 0 keeps the network's own cosines,
1 centres them; beta 1 evens the values out; gamma weights them by how
well they tell people apart.
The matcher's table keeps fixed rows that assume a certain spread of
impostor scores, so (alpha, beta, gamma) is the one on the grid whose impostor
scores of the training identities best meet them: tables shaped by those scores (calibration_tables.py), then the
measured false-acceptance rates at 1 - far for far = 1e-2 and 1e-3, as
close to far as possible (worst ratio, on a log scale). The held-out
identities are not used here.

Norm scale: the descriptor's length, times the scale, is 70 or less for 1 %
of the training faces. Reported on held-out faces and on bad crops.

    /usr/bin/python3 choose_export.py --boxes B.txt --celeba D.f32 [--good-more D2.f32] \\
        --bad DB.f32 --out transform.npz
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from calibration_tables import TRR_FIXED, empirical_cdf, shape_between  # noqa: E402
from eval_calibration import similarity  # noqa: E402
from face_data import celeba_identities, holdout_identities, identity_of  # noqa: E402
from pair_scores import found_paths  # noqa: E402

WEAK_NORM = 70.0
GOOD_REJECTED = 0.01
# The grid of (alpha, beta, gamma).
ALPHAS = [0, 0.5, 0.75, 1.0]
BETAS = [0, 1.0]
GAMMAS = [0, 0.5, 1.0]


def raw_vectors(path):
    raw = np.fromfile(path, dtype="<f4").reshape(-1, 257)
    return raw[:, 1:] * raw[:, :1]


def unit(v):
    n = np.linalg.norm(v, axis=1, keepdims=True)
    return v / np.maximum(n, 1e-30)


def impostor_scores(vecs, labels):
    u = unit(vecs)
    c = u @ u.T
    iu = np.triu_indices(len(u), 1)
    same = (labels[:, None] == labels[None, :])[iu]
    return (c[iu][~same] + 1) / 2, (c[iu][same] + 1) / 2


def far_ratios(imp, fars=(1e-2, 1e-3)):
    trr = shape_between(TRR_FIXED, empirical_cdf(imp)).astype(np.float32)
    sim = similarity(imp, trr)
    return [float(np.mean(sim >= np.float32(1 - f))) / f for f in fars]


def roc_area(gen, imp):
    s = np.concatenate([gen, imp])
    ranks = np.empty(len(s))
    ranks[np.argsort(s, kind="stable")] = np.arange(1, len(s) + 1)
    return float((ranks[:len(gen)].sum() - len(gen) * (len(gen) + 1) / 2) / (len(gen) * len(imp)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boxes", required=True, help="the `detect` rows of the celeba-ids crops")
    ap.add_argument("--celeba", required=True, help="descriptors of the celeba-ids crops (plain export)")
    ap.add_argument("--good-more", nargs="*", default=[], help="descriptors of further held-out faces (reported)")
    ap.add_argument("--bad", required=True, help="descriptors of bad crops (reported)")
    ap.add_argument("--out", required=True, help="the transform (.npz of shift and scale)")
    a = ap.parse_args()

    paths = found_paths(a.boxes)
    vecs = raw_vectors(a.celeba)
    assert len(paths) == len(vecs)
    ok = np.linalg.norm(vecs, axis=1) > 0
    ids = celeba_identities()
    held = holdout_identities(ids)
    labels = np.array([identity_of(p, ids) for p in paths])
    is_held = np.array([lab in held for lab in labels])
    train = np.flatnonzero(ok & ~is_held)
    test = np.flatnonzero(ok & is_held)
    mean = vecs[train].mean(0)
    rng = np.random.default_rng(4321)
    sample = rng.choice(train, size=min(2000, len(train)), replace=False)

    spread = vecs[train].std(0)
    train_labels = labels[train]
    names = np.unique(train_labels)
    centres = np.stack([vecs[train][train_labels == n].mean(0) for n in names])
    within = np.mean([vecs[train][train_labels == n].var(0) for n in names], axis=0)
    fisher = centres.var(0) / np.maximum(within, 1e-12)
    best = None
    for beta in BETAS:
        for gamma in GAMMAS:
            d = np.maximum(spread, 1e-6 * spread.max()) ** -beta * np.maximum(fisher, 1e-6) ** gamma
            d = d / d.mean()
            for alpha in ALPHAS:
                imp, gen = impostor_scores((vecs[sample] - alpha * mean) * d, labels[sample])
                r = far_ratios(imp)
                worst = max(abs(np.log(x)) if x > 0 else np.inf for x in r)
                print(f"alpha {alpha:.2f} beta {beta:.2f} gamma {gamma:.2f}: FAR ratio at 1e-2 {r[0]:.2f}, "
                      f"at 1e-3 {r[1]:.2f}; ROC area (training identities) {roc_area(gen, imp):.4f}", flush=True)
                if best is None or worst < best[0]:
                    best = (worst, alpha, beta, gamma, d)
    _, alpha, beta, gamma, dim_scale = best
    shift = (-alpha * mean).astype(np.float32)
    dim_scale = dim_scale.astype(np.float32)
    np.savez(a.out, shift=shift, scale=dim_scale)

    def lengths(v):
        return np.linalg.norm((v + shift) * dim_scale, axis=1)

    scale = WEAK_NORM / float(np.quantile(lengths(vecs[train]), GOOD_REJECTED))
    good_held = [lengths(vecs[test]) * scale]
    for path in a.good_more:
        v = raw_vectors(path)
        good_held.append(lengths(v[np.linalg.norm(v, axis=1) > 0]) * scale)
    good_held = np.concatenate(good_held)
    bad = raw_vectors(a.bad)
    bad_len = lengths(bad) * scale
    print(f"chosen alpha {alpha:.2f} beta {beta:.2f} gamma {gamma:.2f}; norm scale {scale:.6g}")
    print(f"held-out faces at norm <= {WEAK_NORM:g}: {100 * np.mean(good_held <= WEAK_NORM):.2f} % of {len(good_held)}; "
          f"bad crops at norm <= {WEAK_NORM:g}: {100 * np.mean(bad_len <= WEAK_NORM):.2f} % of {len(bad_len)}")
    print(f"NORM_SCALE {scale:.9g}")


if __name__ == "__main__":
    main()
