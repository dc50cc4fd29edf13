#!/usr/bin/python3
"""Retrains the face detector for the library's network by distillation.

The teacher is the original network (average pools in the inception pool
branch, B-G-R minus means input, zero padding in that space). The student is
the library's network (max pools, R-G-B bytes, the library's handling of the
area beyond the picture), started from the converted weights. Targets are the
teacher's face scores and box offsets on every prior whose cell lies inside
the picture; no labels are used.

The run is reproducible (fixed seed; the batch of step k depends only on the
seed and k), can stop at any step (--stop-step) and resumes from the last
checkpoint in --work, and logs its progress there. At the end (or with
--export-only) it writes the student's weights as a detection model file.
It reads ../shared (or ZEVA_SHARED_DIR): models/FaceBoxes.onnx and the
photos of datasets/.

usage: train_detector.py [--work DIR] [--steps N] [--stop-step K] [--freeze-stem] [--export PATH]
"""

import argparse
import datetime
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from paths import SHARED  # noqa: E402
from detector_net import DetectorNet, canvas_cell_valid, write_model_file  # noqa: E402
import onnx_source  # noqa: E402
import training_data  # noqa: E402

SIDE = 512  # training canvas side
LR = 2e-4  # Adam's peak rate
WARMUP = 100  # steps of linear warm-up before the cosine decay
CHECKPOINT_EVERY = 50


def log(fh, text):
    line = "%s %s" % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"), text)
    print(line, flush=True)
    fh.write(line + "\n")
    fh.flush()


def make_batch(src, side, batch, seed, step):
    """The step's canvases, their valid extents and prior-cell masks."""
    rng = np.random.default_rng([seed, step])
    canv, valid, masks = [], [], []
    for _ in range(batch):
        c, v = training_data.draw_canvas(src, side, rng)
        canv.append(c)
        valid.append(v)
        masks.append(canvas_cell_valid(side, v[0], v[1]))
    x = torch.from_numpy(np.stack(canv)).permute(0, 3, 1, 2).float()
    return x, torch.tensor(valid), torch.from_numpy(np.stack(masks))


def distill_loss(s_conf, s_loc, t_conf, t_loc, mask):
    """Per-prior targets: the teacher's face score, matched in logit space
    where the teacher sees a face (weight 0.05 + its probability; both logits
    floored at -4), plus soft-target cross entropy; and its box offsets,
    weighted by the teacher's score."""
    m = mask.float()
    t_logit = (t_conf[..., 1] - t_conf[..., 0])
    s_logit = (s_conf[..., 1] - s_conf[..., 0])
    p = torch.sigmoid(t_logit)
    floor = -4.0
    d = torch.clamp(s_logit, min=floor) - torch.clamp(t_logit, min=floor)
    w = (0.05 + p) * m
    conf = (w * F.smooth_l1_loss(d, torch.zeros_like(d), reduction="none")).sum() / (w.sum() + 1e-6)
    bce = (m * F.binary_cross_entropy_with_logits(s_logit, p, reduction="none")).sum() / (m.sum() + 1e-6)
    wl = p * m * (p > 0.1).float()
    loc = (wl.unsqueeze(-1) * F.smooth_l1_loss(s_loc, t_loc, reduction="none", beta=0.1)).sum() / (wl.sum() + 1e-6)
    return conf + bce + loc, conf.item(), bce.item(), loc.item()


def lr_at(step, steps):
    if step < WARMUP:
        return LR * (step + 1) / WARMUP
    t = min(1.0, (step - WARMUP) / max(1, steps - WARMUP))
    return 0.05 * LR + 0.95 * LR * 0.5 * (1 + math.cos(math.pi * t))


def save_checkpoint(path, student, opt, step, args):
    tmp = path + ".tmp"
    torch.save({"step": step, "student": student.state_dict(), "opt": opt.state_dict(), "args": vars(args)}, tmp)
    os.replace(tmp, path)


def export(student, path, log_fh):
    size = write_model_file(student.layers(), path)
    log(log_fh, "exported %s (%d bytes)" % (path, size))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default=os.path.join(HERE, "work"), help="checkpoint and log")
    ap.add_argument("--steps", type=int, default=2000, help="length of the learning-rate schedule")
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--seed", type=int, default=20261213)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--stop-step", type=int, default=0, help="stop (with a checkpoint) after this step")
    ap.add_argument("--freeze-stem", action="store_true",
                    help="keep conv1 and conv2 as they are (the max pools come after them)")
    ap.add_argument("--export", default=None, help="write the detection model file here when done")
    ap.add_argument("--export-only", action="store_true", help="export the last checkpoint and stop")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.work, exist_ok=True)
    log_fh = open(os.path.join(args.work, "train.log"), "a")
    ckpt = os.path.join(args.work, "checkpoint.pt")

    layers = onnx_source.load_converted(os.path.join(SHARED, "models", "FaceBoxes.onnx"))
    teacher = DetectorNet(pool="avg", input_form="bgr_mean", use_valid=False)
    teacher.load_layers(layers)
    teacher.eval()
    for prm in teacher.parameters():
        prm.requires_grad_(False)
    student = DetectorNet(pool="max", input_form="rgb", use_valid=True)
    student.load_layers(layers)
    opt = torch.optim.Adam(student.parameters(), lr=LR)
    if args.freeze_stem:
        student.stem_frozen = True
        for name in ("conv1", "conv2"):
            student.w[name].requires_grad_(False)
            student.b[name].requires_grad_(False)
    step = 0
    if os.path.exists(ckpt):
        state = torch.load(ckpt)
        student.load_state_dict(state["student"])
        opt.load_state_dict(state["opt"])
        step = state["step"]
        log(log_fh, "resumed at step %d" % step)
    if args.export_only:
        export(student, args.export, log_fh)
        return 0
    last = min(args.stop_step, args.steps) if args.stop_step else args.steps
    if step >= last and not args.export:
        # a resumed recipe: a phase that ended well in an earlier run says so
        log(log_fh, "skipped: the checkpoint of an earlier run is at step %d, this phase ends at step %d" % (step, last))
        return 0

    src = training_data.Sources(os.path.join(SHARED, "datasets"))
    log(log_fh, "start: step %d of %d, batch %d, canvas %d, lr %g, seed %d%s, %s" % (
        step, args.steps, args.batch, SIDE, LR, args.seed,
        ", conv1 and conv2 frozen" if args.freeze_stem else "", src.describe()))
    t0 = time.time()
    acc = np.zeros(4)
    n_acc = 0
    while step < args.steps:
        if args.stop_step and step >= args.stop_step:
            log(log_fh, "stopping at step %d" % step)
            break
        x, valid, mask = make_batch(src, SIDE, args.batch, args.seed, step)
        with torch.no_grad():
            t_conf, t_loc = teacher(x)
        s_conf, s_loc = student(x, valid)
        loss, lc, lb, ll = distill_loss(s_conf, s_loc, t_conf, t_loc, mask)
        for g in opt.param_groups:
            g["lr"] = lr_at(step, args.steps)
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        acc += (loss.item(), lc, lb, ll)
        n_acc += 1
        if step % 10 == 0:
            a = acc / n_acc
            log(log_fh, "step %d loss %.4f (logit %.4f bce %.4f loc %.4f) lr %.2e %.2f s/step" % (
                step, a[0], a[1], a[2], a[3], opt.param_groups[0]["lr"], (time.time() - t0) / n_acc))
            acc[:] = 0
            n_acc = 0
            t0 = time.time()
        if step % CHECKPOINT_EVERY == 0:
            save_checkpoint(ckpt, student, opt, step, args)
    save_checkpoint(ckpt, student, opt, step, args)
    log(log_fh, "checkpoint at step %d" % step)
    if args.export:
        export(student, args.export, log_fh)
    return 0


if __name__ == "__main__":
    sys.exit(main())
