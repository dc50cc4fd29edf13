#!/usr/bin/python3
"""Retrains the face detector for the library's network by distillation.

The teacher is the original network (average pools in the inception pool
branch, B-G-R minus means input, zero padding in that space). The student is
the library's network (max pools, R-G-B bytes, the library's handling of the
area beyond the picture), started from the converted weights. Targets are the
teacher's face scores and box offsets on every prior whose cell lies inside
the picture; no labels are used.

The run is reproducible (fixed seed; the batch of step k depends only on the
seed and k), can stop at any time and resumes from its last checkpoint, and
logs its progress. At the end (or with --export-only) it writes the weights
as a detection model file.

usage: train_detector.py [--work DIR] [--steps N] [--until HH:MM] [--export PATH]

A continued run starts from a model file (--init, e.g. the built-in model)
instead of the converted weights; --sides gives the canvas sides taken in
turn (step k uses the (k mod n)-th), --batch is the batch at side 512 and
larger canvases take proportionally fewer (the same number of pixels a
step); --small-faces, --photo-share, --tiny-share and --hold-out choose the canvases
(training_data.py).

The exported weights are an exponential moving average of the steps'
weights (--ema; 0 exports the last step's), and --export-every writes
step-N.zmodel files into --work while the run goes on. --loss chooses the
form of the score targets (distill_loss). --rolled-share F turns a part F
of the canvases by up to --rolled-max degrees within the picture, with the
teacher's upright faces carried along as their targets (rolled_targets.py).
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
from detector_net import DetectorNet, canvas_cell_valid, canvas_priors, decode, layers_from_model_file, write_model_file  # noqa: E402
import onnx_source  # noqa: E402
import rolled_targets  # noqa: E402
import training_data  # noqa: E402

DEFAULT_LOGIT = math.log(0.871429 / (1 - 0.871429))  # the default threshold level's score


def log(fh, text):
    line = "%s %s" % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"), text)
    print(line, flush=True)
    fh.write(line + "\n")
    fh.flush()


def batch_for_side(batch, side):
    """Batch size at a canvas side: about as many pixels as `batch` at 512."""
    return max(2, int(round(batch * (512.0 / side) ** 2)))


def make_batch(src, side, batch, seed, step, rolled_share=0.0, rolled_max=45.0):
    """The step's canvases. With rolled_share, also the turned ones: a list of
    (index in the batch, turn in degrees, upright canvas)."""
    rng = np.random.default_rng([seed, step])
    canv, valid, masks, rolled = [], [], [], []
    for i in range(batch):
        c, v = training_data.draw_canvas(src, side, rng)
        if rolled_share > 0 and rng.random() < rolled_share:
            angle = float(rng.uniform(-rolled_max, rolled_max))
            rolled.append((i, angle, c))
            c = training_data.turn_canvas(c, v, rolled_targets.turn_matrix(angle, 0.5 * v[0], 0.5 * v[1]))
        canv.append(c)
        valid.append(v)
        masks.append(canvas_cell_valid(side, v[0], v[1]))
    x = torch.from_numpy(np.stack(canv)).permute(0, 3, 1, 2).float()
    return x, torch.tensor(valid), torch.from_numpy(np.stack(masks)), rolled


def carry_rolled_faces(teacher, rolled, t_conf, t_loc, valid, mask, priors, min_score):
    """Replaces the teacher's targets of the rolled canvases' faces by the
    upright faces carried along (rolled_targets.py). Returns the faces carried."""
    if not rolled:
        return 0
    up = torch.from_numpy(np.stack([c for _, _, c in rolled])).permute(0, 3, 1, 2).float()
    with torch.no_grad():
        u_conf, u_loc = teacher(up)
    carried = 0
    for k, (i, angle, _) in enumerate(rolled):
        vx, vy = int(valid[i, 0]), int(valid[i, 1])
        cell_valid = mask[i].numpy()
        faces = rolled_targets.upright_faces(u_conf[k], u_loc[k], priors, cell_valid, vx, vy, min_score)
        carried += rolled_targets.rolled_targets(t_conf[i], t_loc[i], faces, angle, priors, cell_valid, vx, vy)
    return carried


def distill_loss(s_conf, s_loc, t_conf, t_loc, mask, form="level", conf_weight=4.0, prior_weight=None):
    """Per-prior targets: the teacher's face score and its box offsets.

    form "floor" (the first runs): the score is matched in logit space where
    the teacher sees a face (weight 0.05 + its probability; both floored at
    -4), plus soft-target cross entropy; offsets weighted by the teacher's
    score.
    form "level": the same terms, but the logit match also weighs the priors
    where the student sees a face the teacher does not (weight 0.05 + the
    larger of both probabilities), the logits are compared in a band around
    the decision scores only (-4..8: far above every threshold the two need
    not agree), and the score terms count conf_weight times the offsets. The
    offsets dominated the old sum (0.6 against 0.06), so the shared layers
    followed them and the level of the scores drifted from step to step.
    prior_weight (per prior and sample, or None) scales the score terms."""
    m = mask.float()
    if prior_weight is not None:
        m = m * prior_weight
    t_logit = (t_conf[..., 1] - t_conf[..., 0])
    s_logit = (s_conf[..., 1] - s_conf[..., 0])
    p = torch.sigmoid(t_logit)
    floor = -4.0
    if form == "floor":
        d = torch.clamp(s_logit, min=floor) - torch.clamp(t_logit, min=floor)
        w = (0.05 + p) * m
        cw = 1.0
    else:
        d = torch.clamp(s_logit, floor, 8.0) - torch.clamp(t_logit, floor, 8.0)
        w = (0.05 + torch.maximum(p, torch.sigmoid(s_logit).detach())) * m
        cw = conf_weight
    conf = (w * F.smooth_l1_loss(d, torch.zeros_like(d), reduction="none")).sum() / (w.sum() + 1e-6)
    bce = (m * F.binary_cross_entropy_with_logits(s_logit, p, reduction="none")).sum() / (m.sum() + 1e-6)
    wl = p * mask.float() * (p > 0.1).float()
    loc = (wl.unsqueeze(-1) * F.smooth_l1_loss(s_loc, t_loc, reduction="none", beta=0.1)).sum() / (wl.sum() + 1e-6)
    return cw * (conf + bce) + loc, conf.item(), bce.item(), loc.item()


def boundary_weight(t_conf, factor, width=1.0):
    """Per prior: 1 + factor where the teacher's face logit is near the
    default threshold's (a bell of the given width in logit units). The
    fidelity measures turn on which side of the default score each face
    falls; the students matched the teacher well far from it and worst on
    the faces the teacher scores just above it."""
    t_logit = t_conf[..., 1] - t_conf[..., 0]
    return 1.0 + factor * torch.exp(-((t_logit - DEFAULT_LOGIT) / width) ** 2)


def small_face_weight(t_conf, t_loc, priors, side_limit, factor, min_score=0.3):
    """Per prior: factor where the teacher sees a face (score above
    min_score) in a box narrower than side_limit canvas pixels, else 1.
    Faces smaller than the smallest anchors (32) are the ones the teacher
    scores near the default threshold, and the student's scores sat lowest
    there (about 0.4-0.9 in logit below the teacher's, against 0.1 for
    32-48 pixel faces)."""
    wh = priors[:, 2:] * torch.exp(t_loc[..., 2:] * 0.2)
    side = torch.sqrt(wh[..., 0] * wh[..., 1])
    p = torch.softmax(t_conf, -1)[..., 1]
    return 1.0 + (factor - 1.0) * ((side < side_limit) & (p > min_score)).float()


def face_score_loss(s_conf, t_conf, t_loc, valid, mask, priors, min_score=rolled_targets.FLOOR, bell=0.0, soft=0.0):
    """Per face rather than per prior: what the library reports for a face is
    the best score among the priors that see it, and the fidelity measures
    turn on which side of the threshold that best score falls. For each face
    the teacher finds on a canvas (its boxes decoded and merged as the
    library's pass does, above the network's floor), the student's best logit
    over the priors whose teacher box overlaps the face (IoU >= 0.4) is drawn
    to the teacher's best. bell > 0 weighs faces near the default threshold
    1 + bell times. soft > 0 compares soft maxima (soft * logsumexp(logit /
    soft)) of both over those priors instead, spreading the gradient over the
    priors near the best one. priors: the canvas' prior table (tensor).
    Returns the loss and the number of faces."""
    s_logit = s_conf[..., 1] - s_conf[..., 0]
    t_logit = t_conf[..., 1] - t_conf[..., 0]
    terms, weights = [], []
    pri = priors.double()
    for i in range(s_conf.shape[0]):
        vx, vy = int(valid[i, 0]), int(valid[i, 1])
        cell_valid = mask[i].numpy().astype(bool)
        faces = rolled_targets.upright_faces(t_conf[i], t_loc[i], pri.numpy(), cell_valid, vx, vy, min_score)
        if not faces:
            continue
        boxes = decode(t_loc[i].double(), pri)
        area = (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])
        cv = torch.from_numpy(cell_valid)
        for x1, y1, x2, y2, sc in faces:
            iw = (torch.clamp(boxes[:, 2], max=x2) - torch.clamp(boxes[:, 0], min=x1)).clamp(min=0)
            ih = (torch.clamp(boxes[:, 3], max=y2) - torch.clamp(boxes[:, 1], min=y1)).clamp(min=0)
            inter = iw * ih
            iou = inter / (area + (x2 - x1) * (y2 - y1) - inter)
            near = (iou >= 0.4) & cv
            if not near.any():
                continue
            t = math.log(sc / max(1e-6, 1.0 - sc))
            if soft > 0:
                terms.append(soft * (torch.logsumexp(s_logit[i][near] / soft, 0)
                                     - torch.logsumexp(t_logit[i][near].float() / soft, 0)))
            else:
                terms.append(s_logit[i][near].max() - t)
            weights.append(1.0 + bell * math.exp(-(t - DEFAULT_LOGIT) ** 2))
    if not terms:
        return s_conf.sum() * 0.0, 0
    d = torch.stack(terms)
    w = torch.tensor(weights, dtype=d.dtype)
    loss = (w * F.smooth_l1_loss(d, torch.zeros_like(d), reduction="none", beta=0.25)).sum() / w.sum()
    return loss, len(terms)


class WeightAverage:
    """Exponential moving average of the student's weights: what is exported.
    A single step's weights swing with its batch; the average does not."""

    def __init__(self, student, decay):
        self.decay = decay
        self.shadow = {k: v.detach().clone() for k, v in student.state_dict().items()}

    def update(self, student):
        with torch.no_grad():
            for k, v in student.state_dict().items():
                self.shadow[k].mul_(self.decay).add_(v.detach(), alpha=1.0 - self.decay)

    def copy_to(self, net):
        net.load_state_dict(self.shadow)


def lr_at(step, steps, base, warm=100):
    if step < warm:
        return base * (step + 1) / warm
    t = min(1.0, (step - warm) / max(1, steps - warm))
    return 0.05 * base + 0.95 * base * 0.5 * (1 + math.cos(math.pi * t))


def save_checkpoint(path, student, opt, step, args, average=None):
    tmp = path + ".tmp"
    state = {"step": step, "student": student.state_dict(), "opt": opt.state_dict(), "args": vars(args)}
    if average is not None:
        state["average"] = average.shadow
    torch.save(state, tmp)
    os.replace(tmp, path)


def export(student, path, log_fh, average=None):
    """Writes the averaged weights when there are any, else the student's."""
    net = student
    if average is not None:
        net = DetectorNet(pool="max", input_form="rgb", use_valid=True)
        average.copy_to(net)
    size = write_model_file(net.layers(), path)
    log(log_fh, "exported %s (%d bytes%s)" % (path, size, ", averaged weights" if average is not None else ""))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--onnx", default=os.path.join(SHARED, "models", "FaceBoxes.onnx"))
    ap.add_argument("--datasets", default=os.path.join(SHARED, "datasets"))
    ap.add_argument("--work", default=os.path.join(HERE, "work"), help="checkpoints and log")
    ap.add_argument("--steps", type=int, default=6000, help="length of the learning-rate schedule")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--side", type=int, default=512, help="training canvas side (multiple of 128)")
    ap.add_argument("--sides", default=None, help="canvas sides taken in turn, e.g. 512,768 (overrides --side)")
    ap.add_argument("--init", default=None, help="start from this model file (not the converted weights)")
    ap.add_argument("--small-faces", action="store_true", help="more small faces in the canvases")
    ap.add_argument("--photo-share", type=float, default=0.3,
                    help="with --small-faces: the part of the canvases that are whole photos (large faces)")
    ap.add_argument("--tiny-share", type=float, default=0.0,
                    help="with --small-faces: the part of the canvases that are mosaics of 22-40 pixel faces")
    ap.add_argument("--rolled-share", type=float, default=0.0,
                    help="the part of the canvases turned within the picture (rolled faces)")
    ap.add_argument("--rolled-max", type=float, default=45.0, help="largest turn of a rolled canvas, degrees")
    ap.add_argument("--rolled-score", type=float, default=0.5,
                    help="teacher's score above which an upright face is carried into its rolled canvas")
    ap.add_argument("--hold-out", action="store_true", help="never draw the held-out photos (detector_split.py)")
    ap.add_argument("--warmup", type=int, default=100, help="warm-up steps of the learning rate")
    ap.add_argument("--lr", type=float, default=2e-4)
    ap.add_argument("--seed", type=int, default=20261213)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--stop-step", type=int, default=0, help="stop (with a checkpoint) after this step")
    ap.add_argument("--until", default=None, help="stop (with a checkpoint) at this local time, HH:MM")
    ap.add_argument("--checkpoint-every", type=int, default=50)
    ap.add_argument("--freeze-stem", action="store_true",
                    help="keep conv1 and conv2 as they are (the max pools come after them)")
    ap.add_argument("--loss", choices=("level", "floor"), default="level",
                    help="form of the score targets (distill_loss); floor: the first runs'")
    ap.add_argument("--conf-weight", type=float, default=4.0, help="score terms against offsets (level form)")
    ap.add_argument("--boundary-weight", type=float, default=0.0,
                    help="score terms of priors the teacher scores near the default threshold count 1 + K times")
    ap.add_argument("--student-pool", choices=("max", "avg"), default="max",
                    help="the inception pool of the student; avg (the teacher's) only to measure what the "
                         "specified max pool costs: the library cannot run such a model")
    ap.add_argument("--face-weight", type=float, default=0.0,
                    help="weight of the per-face best-score term (face_score_loss) beside the per-prior terms")
    ap.add_argument("--face-ramp", type=int, default=0,
                    help="steps over which that weight rises from 0 (a new term's gradients swamp Adam's moments)")
    ap.add_argument("--face-soft", type=float, default=0.0,
                    help="temperature of soft maxima in that term (0: the plain best score)")
    ap.add_argument("--face-bell", type=float, default=0.0,
                    help="faces the teacher scores near the default threshold count 1 + this times in that term")
    ap.add_argument("--small-weight", type=float, default=1.0,
                    help="score terms of priors whose teacher box is under 32 canvas pixels count this many times")
    ap.add_argument("--ema", type=float, default=0.995,
                    help="decay of the weight average that is exported; 0: export the last step's weights")
    ap.add_argument("--export-every", type=int, default=0,
                    help="also export to --work/step-N.zmodel every N steps (for measuring while it runs)")
    ap.add_argument("--export", default=None, help="write the detection model file here when done")
    ap.add_argument("--export-only", action="store_true", help="export the last checkpoint and stop")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.work, exist_ok=True)
    log_fh = open(os.path.join(args.work, "train.log"), "a")
    ckpt = os.path.join(args.work, "checkpoint.pt")

    layers = onnx_source.load_converted(args.onnx)
    teacher = DetectorNet(pool="avg", input_form="bgr_mean", use_valid=False)
    teacher.load_layers(layers)
    teacher.eval()
    for prm in teacher.parameters():
        prm.requires_grad_(False)
    student = DetectorNet(pool=args.student_pool, input_form="rgb", use_valid=True)
    student.load_layers(layers_from_model_file(args.init) if args.init else layers)
    opt = torch.optim.Adam(student.parameters(), lr=args.lr)
    if args.freeze_stem:
        student.stem_frozen = True
        for name in ("conv1", "conv2"):
            student.w[name].requires_grad_(False)
            student.b[name].requires_grad_(False)
    step = 0
    average = None
    if os.path.exists(ckpt):
        state = torch.load(ckpt)
        student.load_state_dict(state["student"])
        opt.load_state_dict(state["opt"])
        step = state["step"]
        log(log_fh, "resumed at step %d" % step)
        if args.ema > 0 or (args.export_only and "average" in state):
            average = WeightAverage(student, args.ema)
            if "average" in state:
                average.shadow = state["average"]
    elif args.ema > 0:
        average = WeightAverage(student, args.ema)
    if args.export_only:
        export(student, args.export, log_fh, average)
        return 0

    stop_at = None
    if args.until:
        hh, mm = (int(v) for v in args.until.split(":"))
        now = datetime.datetime.now()
        stop_at = now.replace(hour=hh, minute=mm, second=0, microsecond=0)
        if stop_at <= now:
            stop_at += datetime.timedelta(days=1)

    src = training_data.Sources(args.datasets, hold_out=args.hold_out, small_faces=args.small_faces,
                                   photo_share=args.photo_share, tiny_share=args.tiny_share)
    sides = [int(v) for v in args.sides.split(",")] if args.sides else [args.side]
    log(log_fh, "start: step %d of %d, batch %d, canvas %s, lr %g, seed %d, %s loss%s, average %g%s%s%s%s, %s" % (
        step, args.steps, args.batch, ",".join(map(str, sides)), args.lr, args.seed, args.loss,
        " (score weight %g)" % args.conf_weight if args.loss == "level" else "", args.ema,
        ", conv1 and conv2 frozen" if args.freeze_stem else "",
        ", from " + args.init if args.init else "", ", small faces (photos %g, tiny %g)" % (args.photo_share, args.tiny_share) if args.small_faces else "",
        ", held-out photos left out" if args.hold_out else "", src.describe())
        + (", scores of boxes under 32 px x%g" % args.small_weight if args.small_weight != 1.0 else "")
        + (", rolled canvases %g (up to %g degrees, faces above %g carried)" % (
            args.rolled_share, args.rolled_max, args.rolled_score) if args.rolled_share > 0 else "")
        + (", scores near the default threshold x(1 + %g)" % args.boundary_weight if args.boundary_weight else "")
        + (", best score per face x%g (near the default x(1 + %g))" % (args.face_weight, args.face_bell)
           if args.face_weight > 0 else ""))
    prior_tables = {}

    def priors_of(side):
        if side not in prior_tables:
            prior_tables[side] = torch.from_numpy(canvas_priors(side))
        return prior_tables[side]

    t0 = time.time()
    acc = np.zeros(4)
    n_acc = 0
    n_carried = 0
    face_acc = [0.0, 0]
    face_start = step
    while step < args.steps:
        if args.stop_step and step >= args.stop_step:
            log(log_fh, "stopping at step %d" % step)
            break
        if stop_at and datetime.datetime.now() >= stop_at:
            log(log_fh, "stopping at step %d (time limit)" % step)
            break
        side = sides[step % len(sides)]
        x, valid, mask, rolled = make_batch(src, side,
                                            batch_for_side(args.batch, side) if len(sides) > 1 else args.batch,
                                            args.seed, step, args.rolled_share, args.rolled_max)
        with torch.no_grad():
            t_conf, t_loc = teacher(x)
        n_carried += carry_rolled_faces(teacher, rolled, t_conf, t_loc, valid, mask,
                                        priors_of(side).numpy(), args.rolled_score)
        s_conf, s_loc = student(x, valid)
        pw = None
        if args.small_weight != 1.0:
            pw = small_face_weight(t_conf, t_loc, priors_of(side), 32.0, args.small_weight)
        if args.boundary_weight > 0:
            bw = boundary_weight(t_conf, args.boundary_weight)
            pw = bw if pw is None else pw * bw
        loss, lc, lb, ll = distill_loss(s_conf, s_loc, t_conf, t_loc, mask, args.loss, args.conf_weight, pw)
        if args.face_weight > 0:
            lf, nf = face_score_loss(s_conf, t_conf, t_loc, valid, mask, priors_of(side), bell=args.face_bell,
                                     soft=args.face_soft)
            ramp = 1.0
            if args.face_ramp > 0:
                ramp = min(1.0, (step - face_start + 1) / args.face_ramp)
            loss = loss + ramp * args.face_weight * lf
            face_acc[0] += lf.item()
            face_acc[1] += nf
        for g in opt.param_groups:
            g["lr"] = lr_at(step, args.steps, args.lr, args.warmup)
        opt.zero_grad()
        loss.backward()
        opt.step()
        if average is not None:
            average.update(student)
        step += 1
        acc += (loss.item(), lc, lb, ll)
        n_acc += 1
        if step % 10 == 0:
            a = acc / n_acc
            log(log_fh, "step %d loss %.4f (logit %.4f bce %.4f loc %.4f) lr %.2e %.2f s/step%s" % (
                step, a[0], a[1], a[2], a[3], opt.param_groups[0]["lr"], (time.time() - t0) / n_acc,
                ", %d rolled faces" % n_carried if args.rolled_share > 0 else "")
                + (", face term %.4f over %d faces" % (face_acc[0] / n_acc, face_acc[1]) if args.face_weight > 0 else ""))
            face_acc = [0.0, 0]
            acc[:] = 0
            n_acc = 0
            n_carried = 0
            t0 = time.time()
        if step % args.checkpoint_every == 0:
            save_checkpoint(ckpt, student, opt, step, args, average)
        if args.export_every and step % args.export_every == 0:
            export(student, os.path.join(args.work, "step-%d.zmodel" % step), log_fh, average)
    save_checkpoint(ckpt, student, opt, step, args, average)
    log(log_fh, "checkpoint at step %d" % step)
    if args.export:
        export(student, args.export, log_fh, average)
    return 0


if __name__ == "__main__":
    sys.exit(main())
