#!/usr/bin/python3
"""Distillation on augmented views, the teacher run on each view as it is made.

Every training face comes as its library crop (`zeva_recognition_data
features`) and a few re-crops through the library's crop with jittered
points (jitter_points.py, then `zeva_recognition_data crop`), row for row.
A step picks faces and one of their views, mirrors it and changes its
brightness, contrast and gamma, blurs it, adds noise or re-compresses it
as JPEG, rounds it to bytes (what the library would crop from such a
picture), and runs the teacher (bf16) on that same view for its target.

Loss: 1 - cos(linear map of the student, centred teacher) + a relational
term on in-batch cosines (as train_student.py) + bad-crop lengths + an
identity term where a set has identities: half the batch is pairs of
pictures of one identity, and each picture of a pair is taught to find
the other among the batch (softmax over cosines).

With --centre the pair terms compare the student's descriptors less a
running mean of them (kept in the checkpoint), as the matcher compares the
exported network's centred descriptors.

Training runs in bf16 autocast with channels-last memory (the weights stay
float32; the export folds them as before; float32 follows the same curve).
Run it with tcmalloc preloaded (Debian's libtcmalloc-minimal4:
LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4): glibc hands
the large early maps back to the system after every step, and faulting
them in again halves the speed. Fixed seed; the batch of step k
depends only on the seed and k; resumable from WORK/student.pt.

    /usr/bin/python3 train_views.py --work DIR --set NAME:FOUND.txt:CROPS.u8:VIEWS1.u8,VIEWS2.u8 ... \\
        --teacher-model MODEL_DIR --init-from data/recognition_weights.bin --steps N
Exports: train_student.py --work DIR --export OUT.bin --recalibrate 384 (same checkpoint form).
"""
import argparse
import math
import os
import sys
import time

import cv2
import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from face_data import SHARED, celeba_identities, holdout_identities, identity_of, read_crops  # noqa: E402
from student_net import StudentNet, contrast_stretch, student_from_exported  # noqa: E402
from teacher_net import TeacherNet  # noqa: E402
from teacher_descriptors import TEACHER_SIDE  # noqa: E402

SEED = 20261214
BATCH = 32  # faces a step, PAIRS pairs of pictures of one identity among them
PAIRS = 8
BAD_PER_BATCH = 4  # crops of non-faces and failed crops a step
NORM_WEIGHT = 0.5  # weight of the bad-crop length term


def identity_labels(name, paths):
    """Identity names of a set's rows (None where the set has none)."""
    if name == "celeba":
        ids = celeba_identities()
        return [identity_of(p, ids) for p in paths]
    if name in ("c10k", "fgnet"):
        root = os.path.dirname(os.path.dirname(paths[0])) if paths else ""
        table = {}
        for line in list(open(os.path.join(root, "labels.tsv")))[1:]:
            f = line.rstrip("\n").split("\t")
            table[os.path.join(root, f[0])] = f[1]
        return [None if table.get(p) is None else f"{name}:{table[p]}" for p in paths]
    if name == "yaleb":
        # yaleB12__yaleB12_P00A...png: the subject leads the file name.
        return ["yaleb:" + os.path.basename(p).split("__")[0] for p in paths]
    return [None] * len(paths)


def mapped_crops(path):
    return np.memmap(path, dtype=np.uint8, mode="r").reshape(-1, 96, 96)


class Faces:
    """All training rows of every set: crops, views, identity index."""

    def __init__(self, specs):
        held = holdout_identities(celeba_identities())
        sets, labels = [], []
        for spec in specs:
            name, found, crops, views = spec.split(":")
            paths = [line.split()[0] for line in open(found)]
            files = [mapped_crops(crops)] + [mapped_crops(v) for v in views.split(",") if v]
            assert all(len(f) == len(paths) for f in files), f"{spec}: rows differ"
            lab = identity_labels(name, paths)
            keep = np.array([(name != "celeba" or lab[i] not in held) and files[0][i].max() > 0
                             for i in range(len(paths))])
            sets.append((files, keep))
            labels += [lab[i] for i in np.flatnonzero(keep)]
        # rows x views x 96 x 96, filled set by set (no second copy of the whole)
        self.crops = np.empty((len(labels), len(sets[0][0]), 96, 96), np.uint8)
        at = 0
        for files, keep in sets:
            for v, f in enumerate(files):
                self.crops[at:at + keep.sum(), v] = f[keep]
            at += keep.sum()
        names = sorted({x for x in labels if x is not None})
        index = {n: k for k, n in enumerate(names)}
        self.label = np.array([index.get(x, -1) if x is not None else -1 for x in labels])
        by_id = {}
        for row, k in enumerate(self.label):
            if k >= 0:
                by_id.setdefault(k, []).append(row)
        self.pairs_of = [np.array(v) for v in by_id.values() if len(v) >= 2]
        self.n = len(self.crops)


def photometric(u8, rng):
    """One view's mirroring and light and camera changes, in bytes."""
    if rng.random() < 0.5:
        u8 = u8[:, ::-1]
    x = u8.astype(np.float32)
    m = x.mean()
    x = (x - m) * rng.uniform(0.7, 1.3) + m + rng.uniform(-25, 25)
    x = np.clip(x, 0, 255)
    x = 255.0 * (x / 255.0) ** rng.uniform(0.7, 1.4)
    if rng.random() < 0.3:
        x = cv2.GaussianBlur(x, (0, 0), rng.uniform(0.5, 1.5))
    if rng.random() < 0.3:
        x = x + rng.normal(0, rng.uniform(2, 6), x.shape)
    out = np.clip(np.round(x), 0, 255).astype(np.uint8)
    if rng.random() < 0.3:
        ok, enc = cv2.imencode(".jpg", out, [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(30, 90))])
        if ok:
            out = cv2.imdecode(enc, cv2.IMREAD_GRAYSCALE)
    return np.ascontiguousarray(out)


def student_input(u8):
    return contrast_stretch(torch.from_numpy(u8).float().unsqueeze(1)) / 255.0


@torch.no_grad()
def teacher_values(teacher, u8):
    """The teacher on the library's crop enlarged to its input size, grey in three channels."""
    x = torch.from_numpy(u8).float().unsqueeze(1)
    x = F.interpolate(x, size=(TEACHER_SIDE, TEACHER_SIDE), mode="bilinear", align_corners=False)
    x = x.clamp(0, 255).round().repeat(1, 3, 1, 1).contiguous(memory_format=torch.channels_last)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        return teacher(x).float()


@torch.no_grad()
def ridge_map(s, t):
    """Weights (targets x 256) of the linear map from the student's values s to
    the targets t that fits best; ridge, as a few hundred crops barely
    outnumber the 256 values."""
    sd = s.double()
    gram = sd.t() @ sd
    sol = torch.linalg.solve(gram + 0.05 * gram.diagonal().mean() * torch.eye(sd.shape[1], dtype=gram.dtype),
                             sd.t() @ t.double())
    return sol.t().float()


def relational_loss(s, t):
    mask = ~torch.eye(s.shape[0], dtype=torch.bool)
    return F.mse_loss((s @ s.t())[mask], (t @ t.t())[mask])


def pair_loss(sn, n_pairs, temperature=0.1):
    """Rows 2k and 2k+1 show one identity: each finds the other among the rest of the batch."""
    if n_pairs == 0:
        return torch.zeros(())
    logits = (sn[:2 * n_pairs] @ sn.t()) / temperature
    logits = logits.masked_fill(torch.eye(2 * n_pairs, sn.shape[0], dtype=torch.bool), -1e4)
    target = torch.arange(2 * n_pairs) ^ 1
    return F.cross_entropy(logits, target)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--set", action="append", required=True, help="NAME:FOUND.txt:CROPS.u8:VIEWS1.u8,VIEWS2.u8")
    ap.add_argument("--teacher-model", required=True)
    ap.add_argument("--init-from", default=None, help="exported weights to start from (when WORK has no checkpoint)")
    ap.add_argument("--bad", default=None, help="crops of non-faces and failed crops: taught short lengths")
    ap.add_argument("--steps", type=int, required=True, help="length of the learning-rate schedule")
    ap.add_argument("--stop-step", type=int, default=None, help="stop here (a checkpoint resumes the schedule)")
    ap.add_argument("--lr", type=float, default=2e-4)
    ap.add_argument("--warmup", type=int, default=30)
    ap.add_argument("--id-weight", type=float, default=0.1)
    ap.add_argument("--centre", action="store_true",
                    help="pair terms on descriptors less a running mean (the matcher compares centred descriptors)")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--save-every", type=int, default=20)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(SEED)
    os.makedirs(a.work, exist_ok=True)
    ckpt_path = os.path.join(a.work, "student.pt")
    log = open(os.path.join(a.work, "train.log"), "a")
    cl = torch.channels_last

    faces = Faces(a.set)
    teacher = TeacherNet(a.teacher_model).eval().to(memory_format=torch.channels_last)
    bad = read_crops(a.bad) if a.bad else None
    if bad is not None:
        bad = bad[bad.reshape(len(bad), -1).max(1) > 0]
    log.write(f"rows {faces.n}, views {faces.crops.shape[1]}, identities with pairs {len(faces.pairs_of)}\n")

    ck = torch.load(ckpt_path) if os.path.exists(ckpt_path) else None

    def target(t):
        return F.normalize(t - mean, dim=1)

    proj = torch.nn.Linear(256, 128, bias=False)
    if ck is not None:
        model = StudentNet()
        model.load_state_dict(ck["model"])
        proj.load_state_dict(ck["proj"])
        mean = torch.from_numpy(ck["teacher_mean"])
        step = ck["step"]
    else:
        rng = np.random.default_rng(SEED - 1)
        pick = rng.choice(faces.n, size=min(1024, faces.n), replace=False)
        plain = faces.crops[pick, 0]
        model = student_from_exported(a.init_from, student_input(plain)) if a.init_from else StudentNet()
        t0 = time.time()
        t = torch.cat([teacher_values(teacher, plain[i:i + 64]) for i in range(0, len(plain), 64)])
        mean = t.mean(0)
        tn = target(t)
        with torch.no_grad():
            model.eval()
            s = torch.cat([model(student_input(plain[i:i + 64])) for i in range(0, len(plain), 64)])
            proj.weight.copy_(ridge_map(s, tn))
            fit = F.cosine_similarity(proj(s), tn, dim=1).mean().item()
        log.write(f"start: teacher mean from {len(plain)} crops ({time.time() - t0:.0f}s), fitted map cosine {fit:.4f}\n")
        step = 0
    centre = ck.get("centre") if ck is not None else None
    model = model.to(memory_format=cl)
    model.train()
    opt = torch.optim.AdamW(list(model.parameters()) + list(proj.parameters()), lr=a.lr, weight_decay=5e-4)
    if ck is not None:
        opt.load_state_dict(ck["opt"])
    log.flush()

    t0, seen = time.time(), 0
    stop = min(a.steps, a.stop_step or a.steps)
    while step < stop:
        rng = np.random.default_rng(SEED + step)
        n_pairs = min(PAIRS, len(faces.pairs_of)) if a.id_weight > 0 else 0
        rows = []
        for k in rng.choice(len(faces.pairs_of), size=n_pairs, replace=False):
            rows += list(rng.choice(faces.pairs_of[k], size=2, replace=False))
        rows += list(rng.choice(faces.n, size=BATCH - len(rows), replace=False))
        views = rng.integers(0, faces.crops.shape[1], size=len(rows))
        u8 = np.stack([photometric(faces.crops[r, v], rng) for r, v in zip(rows, views)])
        tgt = target(teacher_values(teacher, u8))
        x = student_input(u8)
        n_bad = BAD_PER_BATCH if bad is not None else 0
        if n_bad:
            x = torch.cat([x, student_input(np.stack([photometric(bad[i], rng)
                                                      for i in rng.choice(len(bad), size=n_bad, replace=False)]))])
        warm = min(1.0, (step + 1) / a.warmup)
        lr = a.lr * warm * 0.5 * (1 + math.cos(math.pi * step / a.steps))
        for g in opt.param_groups:
            g["lr"] = lr
        with torch.autocast("cpu", dtype=torch.bfloat16):
            s_all = model(x.contiguous(memory_format=cl))
        s_all = s_all.float()
        s = s_all[:len(rows)]
        if a.centre:
            with torch.no_grad():
                m = s.detach().mean(0)
                centre = m if centre is None else 0.99 * centre + 0.01 * m
            sn = F.normalize(s - centre, dim=1)
        else:
            sn = F.normalize(s, dim=1)
        cos = F.cosine_similarity(proj(s), tgt, dim=1)
        loss_cos = (1 - cos).mean()
        loss_rel = relational_loss(sn, tgt)
        loss_id = pair_loss(sn, n_pairs)
        loss = loss_cos + loss_rel + a.id_weight * loss_id
        loss_norm = torch.zeros(())
        if n_bad:
            # Bad crops below a quarter of the batch's mean face length, faces above half of it.
            log_len = torch.log(s_all.norm(dim=1) + 1e-6)
            ref = log_len[:len(rows)].mean()
            loss_norm = (F.relu(log_len[len(rows):] - ref + math.log(4.0)).mean()
                         + F.relu(ref - math.log(2.0) - log_len[:len(rows)]).mean())
            loss = loss + NORM_WEIGHT * loss_norm
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        seen += x.shape[0]
        if step % 5 == 0:
            log.write(f"step {step} lr {lr:.2e} cos {cos.mean().item():.4f} rel {loss_rel.item():.4f} "
                      f"id {loss_id.item():.3f} norm {loss_norm.item():.3f} {seen / (time.time() - t0):.1f} crops/s\n")
            log.flush()
        if step % a.save_every == 0 or step == stop:
            state = {"model": model.state_dict(), "proj": proj.state_dict(), "opt": opt.state_dict(), "step": step,
                     "teacher_mean": mean.numpy()}
            if centre is not None:
                state["centre"] = centre
            torch.save(state, ckpt_path + ".tmp")
            os.replace(ckpt_path + ".tmp", ckpt_path)
            if step % (a.save_every * 10) == 0:
                torch.save(state, os.path.join(a.work, f"student_{step:05d}.pt"))


if __name__ == "__main__":
    assert os.path.isdir(SHARED), SHARED
    main()
