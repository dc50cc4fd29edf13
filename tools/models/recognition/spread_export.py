#!/usr/bin/python3
"""Evens out the spread of an exported network's descriptors, so that the
scores of different people fit the matcher's fixed table rows.

The matcher's table keeps fixed rows that assume a narrow spread of
different-person cosines (99.5 % below 0.6, 99.93 % below 0.7). A network
whose descriptor varies mostly along a few directions has a longer tail:
every different-person pair above cosine 0.7 is accepted at the threshold
for a false-acceptance rate of 1e-3, whatever the table does between its
fixed rows. Partial whitening, z = T (d - mean) with T = V diag(l^-g/2) V'
(l, V: eigenvalues and vectors of the descriptor's covariance on the
training faces, g in 0..1), shortens that tail and barely changes the
ranking of pairs. fc1's last step is a max of two halves, so T cannot be
folded into it exactly; fc1 is fitted instead (starting from the network's
own fc1, the layers before it kept) so that the new network's descriptor
matches T (d - mean) on training crops, and checked on crops it did not fit.

g is the one on the grid whose different-person scores of the training
identities leave the most room around the rates the fixed rows can meet:
at far = 1e-2 the threshold lies between rows 750 and 800, at 1e-3 between
800 and 850, so the share of pairs above row 800 (850) must stay under far
and the share above 750 (800) over it. The held-out identities are not used.

Norm scale: 0.7 % of the training faces at 70 or less (held-out faces then
stay under 1 %).

    $H fc1-inputs C.u8 C.fc1.f32 IN.bin          # also for U.u8, further training faces
    /usr/bin/python3 spread_export.py --weights IN.bin --boxes B.txt --crops C.u8 --inputs C.fc1.f32 \\
        [--more-inputs U.fc1.f32] --gammas 0 0.05 ... --ridge 0.1 --epochs 3 --lr 1e-4 --out OUT.bin [--reference REF.txt]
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
from pair_scores import found_paths  # noqa: E402
from export_model import write_reference  # noqa: E402
from student_net import EXPORT_ORDER, WEIGHT_FLOATS, load_exported, mfm  # noqa: E402

WEAK_NORM = 70.0
# Share of training faces put at norm 70 or less: a little under 1 %, since
# held-out faces come out slightly shorter than training faces.
GOOD_REJECTED = 0.007
SEED = 2024
# (far, fixed row below the threshold's place, fixed row above it), rows as raw scores
WINDOWS = [(1e-2, 0.750, 0.800), (1e-3, 0.800, 0.850)]


def read_fc1_inputs(path):
    """`recognition_data fc1-inputs` output: 4,608 floats a crop."""
    return torch.from_numpy(np.fromfile(path, dtype="<f4").reshape(-1, 4608))


def partial_whitening(cov, gamma):
    """T = V diag(l^-gamma/2) V', scaled to keep the total variance."""
    lam, vec = np.linalg.eigh(cov)
    lam = np.maximum(lam, 1e-9 * lam.max())
    t = (vec * lam ** (-gamma / 2)) @ vec.T
    return t * np.sqrt(np.trace(cov) / np.trace(t @ cov @ t.T))


def pair_scores(vecs, labels):
    u = vecs / np.maximum(np.linalg.norm(vecs, axis=1, keepdims=True), 1e-30)
    c = u @ u.T
    iu = np.triu_indices(len(u), 1)
    same = (labels[:, None] == labels[None, :])[iu]
    return (c[iu][~same] + 1) / 2, (c[iu][same] + 1) / 2


def roc_area(gen, imp):
    s = np.concatenate([gen, imp])
    ranks = np.empty(len(s))
    ranks[np.argsort(s, kind="stable")] = np.arange(1, len(s) + 1)
    return float((ranks[:len(gen)].sum() - len(gen) * (len(gen) + 1) / 2) / (len(gen) * len(imp)))


def room(imp):
    """Smallest log-distance of each far to the ends of the share of pairs the
    fixed rows let the table reach (negative: that far cannot be met)."""
    out = []
    for far, lo, hi in WINDOWS:
        out.append(min(np.log(far / max(np.mean(imp >= hi), 1e-12)), np.log(np.mean(imp >= lo) / far)))
    return min(out)


def describe(imp, gen):
    tails = " ".join(f"{np.mean(imp >= k):.5f}" for k in (0.75, 0.8, 0.85))
    return f"shares above rows 750/800/850 {tails}; room {room(imp):+.2f}; ROC area {roc_area(gen, imp):.4f}"


def ridge_start(fc1_w, fc1_b, h, d_centred, target, fit_rows, lam):
    """A first fc1 in closed form: the same correction subtracted from both
    halves moves the max by exactly that much, so fc1 - [G; G] gives
    T (d - mean) wherever G h + g matches (d - mean) - T (d - mean); G is
    the ridge regression of that correction on the fc1 inputs."""
    x = h[fit_rows].double()
    x_mean = x.mean(0)
    xc = x - x_mean
    y = torch.as_tensor(d_centred - target)[fit_rows]
    y_mean = y.mean(0)
    a = xc.T @ xc
    a += lam * torch.trace(a) / a.shape[0] * torch.eye(a.shape[0], dtype=a.dtype)
    g = torch.linalg.solve(a, xc.T @ (y - y_mean)).T
    g0 = y_mean - g @ x_mean
    return fc1_w - torch.cat([g, g]).float(), fc1_b - torch.cat([g0, g0]).float()


def fit_fc1(fc1_w, fc1_b, h, target, fit_rows, check_rows, epochs, lr, threads):
    """fc1 (512 x 4608) such that mfm(fc1 h) matches `target` (least squares)."""
    torch.set_num_threads(threads)
    w = fc1_w.clone().requires_grad_(True)
    b = fc1_b.clone().requires_grad_(True)
    opt = torch.optim.Adam([w, b], lr=lr)
    tgt = torch.as_tensor(target, dtype=torch.float32)
    var = float(tgt[fit_rows].var(0).sum())
    gen = torch.Generator().manual_seed(SEED)
    steps = epochs * ((len(fit_rows) + 255) // 256)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, steps)

    def residual(rows):
        with torch.no_grad():
            y = mfm(h[rows] @ w.T + b, 2)
            return float(((y - tgt[rows]) ** 2).sum(1).mean()) / var

    print(f"fit start: unexplained share {residual(fit_rows):.4f} (fit), {residual(check_rows):.4f} (check)")
    for epoch in range(epochs):
        order = fit_rows[torch.randperm(len(fit_rows), generator=gen)]
        for i in range(0, len(order), 256):
            r = order[i:i + 256]
            loss = ((mfm(h[r] @ w.T + b, 2) - tgt[r]) ** 2).sum(1).mean() / var
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
        print(f"epoch {epoch + 1}: unexplained share {residual(fit_rows):.4f} (fit), "
              f"{residual(check_rows):.4f} (check)", flush=True)
    return w.detach(), b.detach()


def write_with_fc1(src_path, out_path, w, b):
    blob = np.fromfile(src_path, dtype="<f4").copy()
    assert blob.size == WEIGHT_FLOATS and EXPORT_ORDER[0] == "fc1"
    blob[:w.numel()] = w.numpy().ravel()
    blob[w.numel():w.numel() + b.numel()] = b.numpy()
    blob.astype("<f4").tofile(out_path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", required=True, help="the exported network")
    ap.add_argument("--boxes", required=True, help="the `detect` rows of the celeba-ids crops")
    ap.add_argument("--crops", required=True, help="the celeba-ids crops (held-out identities are skipped)")
    ap.add_argument("--inputs", required=True, help="`recognition_data fc1-inputs` of those crops")
    ap.add_argument("--more-inputs", help="fc1 inputs of further unlabelled training crops (covariance and fit)")
    ap.add_argument("--gammas", type=float, nargs="*", default=[0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4])
    ap.add_argument("--ridge", type=float, default=None,
                    help="start the fit from the closed-form correction with this ridge weight (e.g. 0.1)")
    ap.add_argument("--epochs", type=int, default=12)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--out", required=True)
    ap.add_argument("--reference", help="also write the reference vectors of the new network here")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    rng = np.random.default_rng(SEED)

    paths = found_paths(a.boxes)
    crops = read_crops(a.crops)
    assert len(paths) == len(crops)
    ids = celeba_identities()
    held = holdout_identities(ids)
    labels = np.array([identity_of(p, ids) for p in paths])
    ok = crops.reshape(len(crops), -1).max(1) > 0
    train = np.flatnonzero(ok & np.array([lab not in held for lab in labels]))
    h_all = read_fc1_inputs(a.inputs)
    assert len(h_all) == len(crops)
    h = [h_all[torch.from_numpy(train)]]
    if a.more_inputs:
        h.append(read_fc1_inputs(a.more_inputs))
    h = torch.cat(h)
    del h_all
    n_labelled = len(train)

    net = load_exported(a.weights)
    with torch.no_grad():
        d = mfm(net.fc1(h), 2).double().numpy()
    mean = d.mean(0)
    cov = np.cov((d - mean).T)
    lab = labels[train]

    print(f"{n_labelled} labelled training faces ({len(set(lab.tolist()))} identities), "
          f"{len(h) - n_labelled} further faces")
    best = None
    for g in a.gammas:
        t = partial_whitening(cov, g)
        imp, gen = pair_scores((d[:n_labelled] - mean) @ t.T, lab)
        r = room(imp)
        print(f"gamma {g:.2f} (exact transform): {describe(imp, gen)}", flush=True)
        if best is None or r > best[0] + 1e-9:
            best = (r, g, t)
    _, gamma, t = best
    print(f"chosen gamma {gamma:.2f}")

    # Fit on most crops, check on a tenth never fitted (labelled faces by identity).
    names = np.unique(lab)
    check_names = set(rng.choice(names, size=max(1, len(names) // 10), replace=False).tolist())
    is_check = np.zeros(len(h), bool)
    is_check[:n_labelled] = [x in check_names for x in lab]
    is_check[n_labelled:] = rng.random(len(h) - n_labelled) < 0.1
    target = (d - mean) @ t.T
    b0 = net.fc1.bias.detach() - torch.as_tensor(np.concatenate([mean, mean]), dtype=torch.float32)
    w0 = net.fc1.weight.detach()
    if a.ridge is not None:
        w0, b0 = ridge_start(w0, b0, h, d - mean, target, torch.as_tensor(np.flatnonzero(~is_check)), a.ridge)
    w, b = fit_fc1(w0, b0, h, target, torch.as_tensor(np.flatnonzero(~is_check)),
                   torch.as_tensor(np.flatnonzero(is_check)), a.epochs, a.lr, a.threads)
    with torch.no_grad():
        y = mfm(h @ w.T + b, 2).double().numpy()
    check_lab = np.flatnonzero(is_check[:n_labelled])
    imp, gen = pair_scores(y[check_lab], lab[check_lab])
    imp0, gen0 = pair_scores(d[check_lab], lab[check_lab])
    print(f"identities not fitted, network before: {describe(imp0, gen0)}")
    print(f"identities not fitted, fitted network: {describe(imp, gen)}")
    imp, gen = pair_scores(y[:n_labelled], lab)
    print(f"all training identities, fitted network: {describe(imp, gen)}")

    lengths = np.linalg.norm(y[:n_labelled], axis=1)
    scale = WEAK_NORM / float(np.quantile(lengths, GOOD_REJECTED))
    write_with_fc1(a.weights, a.out, w * scale, b * scale)
    print(f"norm scale {scale:.6g}; wrote {a.out}")
    if a.reference:
        write_reference(load_exported(a.out), a.reference)
        print(f"wrote {a.reference}")


if __name__ == "__main__":
    main()
