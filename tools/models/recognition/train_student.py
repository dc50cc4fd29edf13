"""Distillation training of the library's recognition network.

Student inputs are the library's own 96 x 96 grey crops (made by the
`recognition_data crop` helper); targets are the teacher's 128 values of
the same faces (teacher_descriptors.py), centred on their training mean and
scaled to unit length. Loss: one minus the cosine between a learned linear
map of the student's 256 values and the teacher's, plus a relational term
that keeps the teacher's pairwise cosines within a batch.

Fixed seed; the batch of step k depends only on the seed and k; a
checkpoint is written every --save-every steps and picked up again on
start; progress goes to WORK/train.log.

    /usr/bin/python3 train_student.py --work DIR --teacher T.npz --crops C.u8 \\
        --steps N [--stop-step K] [--export data/recognition_weights.bin]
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
from face_data import celeba_identities, holdout_identities, identity_of, read_crops  # noqa: E402
from student_net import StudentNet, contrast_stretch, export_weights  # noqa: E402

SEED = 20261213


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--teacher", required=True)
    ap.add_argument("--crops", required=True)
    ap.add_argument("--steps", type=int, required=True, help="length of the learning-rate schedule")
    ap.add_argument("--stop-step", type=int, default=None)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--rel-weight", type=float, default=1.0)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--save-every", type=int, default=25)
    ap.add_argument("--checkpoint", default="student.pt")
    ap.add_argument("--export", default=None, help="write the exported weights and stop")
    ap.add_argument("--norm-scale", type=float, default=1.0)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(SEED)
    os.makedirs(a.work, exist_ok=True)
    ckpt_path = os.path.join(a.work, a.checkpoint)
    log = open(os.path.join(a.work, "train.log"), "a")

    model = StudentNet()
    proj = torch.nn.Linear(256, 128, bias=False)
    params = list(model.parameters()) + list(proj.parameters())
    opt = torch.optim.AdamW(params, lr=a.lr, weight_decay=5e-4)
    step = 0
    if os.path.exists(ckpt_path):
        ck = torch.load(ckpt_path)
        model.load_state_dict(ck["model"])
        proj.load_state_dict(ck["proj"])
        opt.load_state_dict(ck["opt"])
        step = ck["step"]
    if a.export:
        export_weights(model, a.export, a.norm_scale)
        print(f"exported step {step} to {a.export} (norm scale {a.norm_scale})")
        return

    t = np.load(a.teacher)
    crops = torch.from_numpy(read_crops(a.crops))
    paths = [str(p) for p in t["paths"]]
    # The teacher may cover only the first rows of the crop file.
    assert len(paths) <= crops.shape[0], "more teacher rows than crops"
    crops = crops[:len(paths)]
    rows, _ = training_rows(paths)
    mean = t["desc"][rows].mean(0)
    target = torch.from_numpy(t["desc"] - mean)
    target_flip = torch.from_numpy(t["desc_flip"] - mean)
    target = F.normalize(target, dim=1)
    target_flip = F.normalize(target_flip, dim=1)
    np.save(os.path.join(a.work, "teacher_mean.npy"), mean)

    stop = a.stop_step if a.stop_step is not None else a.steps
    model.train()
    t0 = time.time()
    while step < stop:
        rng = np.random.default_rng(SEED + step)
        gen = torch.Generator().manual_seed(SEED + step)
        idx = torch.from_numpy(rng.choice(rows, size=a.batch, replace=False))
        flip = torch.rand(a.batch, generator=gen) < 0.5
        x = augment(crops[idx], flip, gen)
        tgt = torch.where(flip.view(-1, 1), target_flip[idx], target[idx])
        warm = min(1.0, (step + 1) / 50)
        lr = a.lr * warm * 0.5 * (1 + math.cos(math.pi * min(step, a.steps) / a.steps))
        for g in opt.param_groups:
            g["lr"] = lr
        s = model(x)
        sn = F.normalize(s, dim=1)
        cos = F.cosine_similarity(proj(s), tgt, dim=1)
        loss_cos = (1 - cos).mean()
        loss_rel = relational_loss(sn, tgt)
        loss = loss_cos + a.rel_weight * loss_rel
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        if step % 5 == 0:
            log.write(f"step {step} lr {lr:.2e} cos {cos.mean().item():.4f} rel {loss_rel.item():.4f} "
                      f"{(time.time() - t0):.0f}s\n")
            log.flush()
        if step % a.save_every == 0 or step == stop:
            torch.save({"model": model.state_dict(), "proj": proj.state_dict(), "opt": opt.state_dict(),
                        "step": step}, ckpt_path + ".tmp")
            os.replace(ckpt_path + ".tmp", ckpt_path)


if __name__ == "__main__":
    main()
