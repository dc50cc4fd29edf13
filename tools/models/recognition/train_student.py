#!/usr/bin/python3
"""Distillation training of the library's recognition network.

Student inputs are the library's own 96 x 96 grey crops (made by the
`recognition_data crop` helper); targets are the teacher's 128 values of
the same faces (teacher_descriptors.py, or teacher_on_library_crops.py
from run_f on), centred on their training mean and scaled to unit length.
Loss: one minus the cosine between a learned linear map of the student's
256 values and the teacher's, plus a relational term that keeps the
teacher's pairwise cosines within a batch, plus (with --bad) a length term
that keeps crops of non-faces short beside faces.

--init-from starts from an exported file (its layers taken back into the
training form), --init-descriptors fits the first map to the teacher on the
library's descriptors of the crops under that file. --export writes a
checkpoint as an exported file (BatchNorm folded in), with --recalibrate N
its BatchNorm statistics first measured again on N plain training crops.

Fixed seed; the batch of step k depends only on the seed and k; a
checkpoint is written every --save-every steps and picked up again on
start; progress goes to WORK/train.log.

    /usr/bin/python3 train_student.py --work DIR --teacher T.npz --crops C.u8 --steps N [--stop-step K]
    /usr/bin/python3 train_student.py --work DIR [--checkpoint C.pt] --teacher T.npz --crops C.u8 \\
        --boxes FOUND.txt --steps 1 --export plain.bin [--recalibrate 384]
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from face_data import celeba_identities, holdout_identities, identity_of, read_crops  # noqa: E402
from pair_scores import found_paths  # noqa: E402
from student_net import StudentNet, contrast_stretch, export_weights, recalibrate_batchnorm, student_from_exported  # noqa: E402

SEED = 20261213
BATCH = 32
BAD_PER_BATCH = 4  # crops of non-faces and failed crops a step (with --bad)


def training_rows(paths):
    ids = celeba_identities()
    held = holdout_identities(ids)
    keep = [i for i, p in enumerate(paths) if identity_of(p, ids) not in held]
    return np.array(keep), held


def augment(u8, flip, gen):
    """Mirror, small shift / scale / roll, blur; then the library's contrast stretch, / 255."""
    x = u8.float().unsqueeze(1)
    n = x.shape[0]
    x = torch.where(flip.view(-1, 1, 1, 1), torch.flip(x, dims=[3]), x)
    ang = (torch.rand(n, generator=gen) - 0.5) * 2 * math.radians(6)
    sc = 1 + (torch.rand(n, generator=gen) - 0.5) * 2 * 0.06
    tx = (torch.rand(n, generator=gen) - 0.5) * 2 * 0.05
    ty = (torch.rand(n, generator=gen) - 0.5) * 2 * 0.05
    cos, sin = torch.cos(ang) / sc, torch.sin(ang) / sc
    theta = torch.stack([torch.stack([cos, -sin, tx], 1), torch.stack([sin, cos, ty], 1)], 1)
    grid = F.affine_grid(theta, list(x.shape), align_corners=False)
    x = F.grid_sample(x, grid, mode="bilinear", padding_mode="border", align_corners=False)
    # Blur a third of the batch with a Gaussian of sigma 0.5 to 1.5.
    blur = torch.rand(n, generator=gen) < 0.33
    if blur.any():
        sigma = 0.5 + torch.rand(1, generator=gen).item()
        k = torch.arange(-3, 4, dtype=torch.float32)
        g = torch.exp(-k * k / (2 * sigma * sigma))
        g = g / g.sum()
        xb = F.conv2d(F.pad(x, (3, 3, 3, 3), mode="replicate"), g.view(1, 1, 1, 7))
        xb = F.conv2d(xb, g.view(1, 1, 7, 1))
        x = torch.where(blur.view(-1, 1, 1, 1), xb, x)
    x = torch.round(x).clamp(0, 255)
    return contrast_stretch(x) / 255.0


def relational_loss(s, t):
    ss = s @ s.t()
    tt = t @ t.t()
    mask = ~torch.eye(s.shape[0], dtype=torch.bool)
    return F.mse_loss(ss[mask], tt[mask])


def read_descriptors(path):
    """A `recognition_data descriptors` file: N x 256 unit descriptors."""
    return np.fromfile(path, dtype="<f4").reshape(-1, 257)[:, 1:]


@torch.no_grad()
def start_from_exported(path, crops, rows, stat_rows=128):
    """The network of an exported file in training form (its BatchNorm set
    from the statistics of a few training crops)."""
    rng = np.random.default_rng(SEED - 1)
    pick = torch.from_numpy(rng.choice(rows, size=min(stat_rows, len(rows)), replace=False))
    x = contrast_stretch(crops[pick].float().unsqueeze(1)) / 255.0
    model = student_from_exported(path, x)
    model.train()
    return model


@torch.no_grad()
def fitted_map(desc, target, rows):
    """The linear map from the student's descriptors to the teacher's values
    that fits best (least squares), so the distillation term starts where
    the network already is."""
    sol = torch.linalg.lstsq(torch.from_numpy(desc[rows]).double(), target[rows].double()).solution
    proj = torch.nn.Linear(256, 128, bias=False)
    proj.weight.copy_(sol.t().float())
    return proj


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--teacher", required=True, help="teacher values of the first rows of the crop file")
    ap.add_argument("--crops", required=True)
    ap.add_argument("--extra", action="append", default=[], metavar="CROPS.u8:TEACHER.npz",
                    help="more training faces without identity labels: a crop file and the teacher's values "
                    "of every one of its rows (teacher_on_library_crops.py); needs a teacher covering all --crops rows")
    ap.add_argument("--boxes", help="the `detect` rows of the crop file (needed when it has more rows than the teacher)")
    ap.add_argument("--steps", type=int, required=True, help="length of the learning-rate schedule")
    ap.add_argument("--stop-step", type=int, default=None, help="stop here (a checkpoint resumes the schedule)")
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=50)
    ap.add_argument("--bad", default=None, help="crops of non-faces and failed crops: taught short lengths")
    ap.add_argument("--norm-weight", type=float, default=1.0)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--save-every", type=int, default=25)
    ap.add_argument("--checkpoint", default="student.pt")
    ap.add_argument("--export", default=None, help="write the exported weights and stop")
    ap.add_argument("--recalibrate", type=int, default=0,
                    help="with --export: BatchNorm statistics measured afresh on this many plain training crops")
    ap.add_argument("--init-from", default=None,
                    help="exported weights to start from when WORK holds no checkpoint yet")
    ap.add_argument("--init-descriptors", default=None,
                    help="the library's descriptors of the crops under --init-from (fit the map and the identity centres)")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(SEED)
    os.makedirs(a.work, exist_ok=True)
    ckpt_path = os.path.join(a.work, a.checkpoint)
    log = open(os.path.join(a.work, "train.log"), "a")

    model = StudentNet()
    proj = torch.nn.Linear(256, 128, bias=False)
    step = 0
    ck = torch.load(ckpt_path) if os.path.exists(ckpt_path) else None
    if ck is not None:
        model.load_state_dict(ck["model"])
        if "proj" in ck:  # checkpoint.py from-export writes the network alone
            proj.load_state_dict(ck["proj"])
        step = ck["step"]
    if a.export and ck is None:
        sys.exit(f"no checkpoint {ckpt_path} to export")
    if a.export and a.recalibrate:
        crops = torch.from_numpy(read_crops(a.crops))
        paths = found_paths(a.boxes)
        rows, _ = training_rows(paths)
        rows = rows[crops[rows].reshape(len(rows), -1).amax(1).numpy() > 0]
        pick = np.random.default_rng(SEED - 2).choice(rows, size=min(a.recalibrate, len(rows)), replace=False)
        recalibrate_batchnorm(model, contrast_stretch(crops[torch.from_numpy(pick)].float().unsqueeze(1)) / 255.0)
        print(f"BatchNorm statistics from {len(pick)} training crops")
    if a.export:
        export_weights(model, a.export)
        print(f"exported step {step} to {a.export}")
        return

    t = np.load(a.teacher)
    crops = torch.from_numpy(read_crops(a.crops))
    teacher_paths = [str(p) for p in t["paths"]]
    paths = found_paths(a.boxes) if a.boxes else teacher_paths
    assert len(paths) == crops.shape[0] or not a.boxes, "boxes and crops differ"
    # The teacher may cover only the first rows of the crop file.
    assert teacher_paths == paths[:len(teacher_paths)], "teacher rows are not the first crop rows"
    n_teacher = len(teacher_paths)
    if not a.boxes:
        crops = crops[:n_teacher]
    t_desc, t_flip = t["desc"], t["desc_flip"]
    for spec in a.extra:
        # Appended after the main rows; training_rows keeps them (no celeba-ids identity).
        assert n_teacher == len(paths), "--extra needs teacher values of every --crops row"
        crop_path, teacher_path = spec.split(":")
        te = np.load(teacher_path)
        more = torch.from_numpy(read_crops(crop_path))
        assert len(te["paths"]) == more.shape[0], f"{spec}: teacher rows and crops differ"
        crops = torch.cat([crops, more])
        paths = paths + [str(p) for p in te["paths"]]
        t_desc = np.concatenate([t_desc, te["desc"]])
        t_flip = np.concatenate([t_flip, te["desc_flip"]])
        n_teacher = len(paths)
    rows, _ = training_rows(paths)
    rows = rows[crops[rows].reshape(len(rows), -1).amax(1).numpy() > 0]  # failed crops are all zeros
    taught = rows[rows < n_teacher]
    mean = t_desc[taught].mean(0)
    target = torch.zeros(len(paths), 128)
    target_flip = torch.zeros(len(paths), 128)
    target[:n_teacher] = F.normalize(torch.from_numpy(t_desc - mean), dim=1)
    target_flip[:n_teacher] = F.normalize(torch.from_numpy(t_flip - mean), dim=1)
    np.save(os.path.join(a.work, "teacher_mean.npy"), mean)

    bad = torch.from_numpy(read_crops(a.bad)) if a.bad else None
    if bad is not None:
        bad = bad[bad.reshape(len(bad), -1).amax(1) > 0]

    if ck is None and a.init_from:
        model = start_from_exported(a.init_from, crops, rows)
        if a.init_descriptors:
            desc = read_descriptors(a.init_descriptors)
            assert len(desc) == len(paths) - sum(len(read_crops(e.split(":")[0])) for e in a.extra)
            fit_rows = taught[taught < len(desc)]  # the --extra rows have no such descriptors
            proj = fitted_map(desc, target, fit_rows)
            with torch.no_grad():
                fit = F.cosine_similarity(proj(torch.from_numpy(desc[fit_rows])), target[fit_rows], dim=1).mean()
            log.write(f"started from {a.init_from}: cosine of the fitted map {fit:.4f}\n")
    opt = torch.optim.AdamW(list(model.parameters()) + list(proj.parameters()), lr=a.lr, weight_decay=5e-4)
    if ck is not None:
        opt.load_state_dict(ck["opt"])
    log.write(f"rows: {len(rows)} training, {len(taught)} with teacher values\n")
    log.flush()

    stop = a.stop_step if a.stop_step is not None else a.steps
    model.train()
    t0 = time.time()
    while step < stop:
        rng = np.random.default_rng(SEED + step)
        gen = torch.Generator().manual_seed(SEED + step)
        idx = torch.from_numpy(rng.choice(taught, size=BATCH, replace=False))
        flip = torch.rand(BATCH, generator=gen) < 0.5
        x = augment(crops[idx], flip, gen)
        n_bad = BAD_PER_BATCH if bad is not None else 0
        if n_bad:
            pick_bad = torch.from_numpy(rng.choice(len(bad), size=n_bad, replace=False))
            x = torch.cat([x, augment(bad[pick_bad], torch.rand(n_bad, generator=gen) < 0.5, gen)])
        tgt = torch.where(flip.view(-1, 1), target_flip[idx], target[idx])
        has = idx < n_teacher
        warm = min(1.0, (step + 1) / a.warmup)
        lr = a.lr * warm * 0.5 * (1 + math.cos(math.pi * min(step, a.steps) / a.steps))
        for g in opt.param_groups:
            g["lr"] = lr
        s_all = model(x)
        s = s_all[:BATCH]
        sn = F.normalize(s, dim=1)
        cos = F.cosine_similarity(proj(s[has]), tgt[has], dim=1)
        loss_cos = (1 - cos).mean()
        loss_rel = relational_loss(sn[has], tgt[has])
        loss = loss_cos + loss_rel
        loss_norm = torch.zeros(())
        if n_bad:
            # Lengths: bad crops below a quarter of the batch's mean face
            # length, faces above half of it (the norm test of the library
            # calls a descriptor weak at a fixed length, set at export).
            log_len = torch.log(s_all.norm(dim=1) + 1e-6)
            ref = log_len[:BATCH].mean()
            loss_norm = (F.relu(log_len[BATCH:] - ref + math.log(4.0)).mean()
                         + F.relu(ref - math.log(2.0) - log_len[:BATCH]).mean())
            loss = loss + a.norm_weight * loss_norm
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        if step % 5 == 0:
            log.write(f"step {step} lr {lr:.2e} cos {cos.mean().item():.4f} rel {loss_rel.item():.4f} "
                      f"norm {loss_norm.item():.3f} {(time.time() - t0):.0f}s\n")
            log.flush()
        if step % a.save_every == 0 or step == stop:
            state = {"model": model.state_dict(), "proj": proj.state_dict(), "opt": opt.state_dict(), "step": step}
            torch.save(state, ckpt_path + ".tmp")
            os.replace(ckpt_path + ".tmp", ckpt_path)


if __name__ == "__main__":
    main()
