#!/usr/bin/python3
"""Sets the level of a retrained detector's face scores to its teacher's, per
anchor size.

    calibrate_detector_level.py --model IN --out OUT [--batches 24]
        [--groups 32px,...] [--photo-share F]

The student ranks faces as its teacher does, but the level of its scores
around the default threshold can sit apart from the teacher's for one anchor
size (the 32-pixel anchors of small faces sat about 0.25 lower in logit
space), so that faces the teacher scores above the default fall just below
it. The face-class bias of each anchor size's score channels is moved so
that, at the default threshold, as many priors are above it for the student
only as for the teacher only: the two disagree as often either way, which is
what the recall of the teacher's faces and the count of extra detections
turn on. The shift is searched in steps of 0.01 within +-0.5. By default only
the 32-pixel anchors are moved: for the larger ones the shift found on one
set of canvases did not hold on the other (a few dozen disagreements each,
no steady gap), while the small anchors' gap showed on every set.

Every anchor size named in --groups gets its shift from the first set and is
moved only where that shift leaves the second set no further from balance (no
more priors of difference between student-only and teacher-only); otherwise
it is left as it is and the tool says so. Large anchors see few faces on the
small-face canvases: --photo-share 1 measures on whole photos only (faces of
about 100-700 canvas pixels), where every large anchor size has a few hundred
priors above the default.

The canvases are training canvases (training_data.py, small faces, the
held-out photos left out, canvases of 512 and 768 in turn) drawn from steps
far beyond any schedule (900000 on), so the fidelity evaluation's pictures
stay unseen. The tool prints, per anchor size, the priors in the band, the
gap, and how many priors only the student or only the teacher scores above
the default, before and after, on a second set of canvases.
"""

import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from detector_net import ANCHORS, CELL, DetectorNet, layers_from_model_file, write_model_file  # noqa: E402
import onnx_source  # noqa: E402
import train_detector  # noqa: E402
import training_data  # noqa: E402

DEFAULT_LOGIT = float(np.log(0.8714 / (1 - 0.8714)))  # the default threshold level's score
# anchor sizes: (name, head, first anchor, anchors); head 0 holds 16 + 4 + 1 anchors
GROUPS = (("32px", 0, 0, 16), ("64px", 0, 16, 4), ("128px", 0, 20, 1), ("256px", 1, 0, 1), ("512px", 2, 0, 1))


def group_of_priors(side):
    """Anchor-size group per output prior, in DetectorNet's output order."""
    out = []
    for head in range(3):
        cells = (side // CELL[head]) ** 2
        per_cell = np.zeros(ANCHORS[head], np.int64)
        for g, (_, h, first, count) in enumerate(GROUPS):
            if h == head:
                per_cell[first:first + count] = g
        out.append(np.tile(per_cell, cells))
    return np.concatenate(out)


def logits_on(nets, src, seed, first_step, batches, batch):
    """Teacher and student face logits, validity mask and group per prior."""
    teacher, student = nets
    rows = []
    with torch.no_grad():
        for k in range(batches):
            side = (512, 768)[k % 2]
            x, valid, mask, _ = train_detector.make_batch(
                src, side, train_detector.batch_for_side(batch, side), seed, first_step + k)
            tc, _ = teacher(x)
            sc, _ = student(x, valid)
            g = np.broadcast_to(group_of_priors(side), mask.shape)
            m = mask.numpy()
            rows.append(((tc[..., 1] - tc[..., 0]).numpy()[m], (sc[..., 1] - sc[..., 0]).numpy()[m], g[m]))
    return tuple(np.concatenate(c) for c in zip(*rows))


def balancing_shift(t, s):
    """The logit shift of the student (smallest in size) at which the priors
    above the default for the student only and for the teacher only are
    closest in number."""
    above_t = t > DEFAULT_LOGIT
    best = None
    for d in sorted(np.arange(-50, 51) / 100.0, key=abs):
        above_s = s + d > DEFAULT_LOGIT
        diff = abs(int((above_s & ~above_t).sum()) - int((~above_s & above_t).sum()))
        if best is None or diff < best[0]:
            best = (diff, float(d))
    return best[1]


def imbalance(t, s, d):
    """|student-only - teacher-only| priors above the default at shift d."""
    above_t = t > DEFAULT_LOGIT
    above_s = s + d > DEFAULT_LOGIT
    return abs(int((above_s & ~above_t).sum()) - int((~above_s & above_t).sum()))


def held_shifts(chosen, first, second):
    """Per anchor size: the first set's balancing shift for the chosen sizes
    where it leaves the second set no further from balance, else 0."""
    shift = np.zeros(len(GROUPS))
    for k, (name, *_) in enumerate(GROUPS):
        if name not in chosen:
            continue
        d = balancing_shift(first[0][first[2] == k], first[1][first[2] == k])
        t2, s2 = second[0][second[2] == k], second[1][second[2] == k]
        before, after = imbalance(t2, s2, 0.0), imbalance(t2, s2, d)
        if after <= before:
            shift[k] = d
        print("  %-6s shift %+.2f; other canvases: student-only minus teacher-only %d before, %d after: %s"
              % (name, d, before, after, "moved" if shift[k] else "left as it is"))
    return shift


def report(label, t, s, g, shift):
    print(label)
    for k, (name, *_) in enumerate(GROUPS):
        sel = g == k
        ts, ss = t[sel], s[sel] + shift[k]
        band = (0.5 * (ts + ss) > 0) & (0.5 * (ts + ss) < 5)
        gap = float(np.median(np.clip(ss[band], -4, 8) - np.clip(ts[band], -4, 8))) if band.any() else 0.0
        print("  %-6s in band %6d  student - teacher %+.3f  teacher above default %6d  only student %5d"
              "  only teacher %5d" % (name, band.sum(), gap, (ts > DEFAULT_LOGIT).sum(),
                                      ((ss > DEFAULT_LOGIT) & (ts <= DEFAULT_LOGIT)).sum(),
                                      ((ss <= DEFAULT_LOGIT) & (ts > DEFAULT_LOGIT)).sum()))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True, help="detection model file to calibrate")
    ap.add_argument("--out", required=True, help="calibrated detection model file")
    ap.add_argument("--onnx", default=os.path.join(train_detector.SHARED, "models", "FaceBoxes.onnx"))
    ap.add_argument("--datasets", default=os.path.join(train_detector.SHARED, "datasets"))
    ap.add_argument("--batches", type=int, default=24, help="canvases batches to measure on (and as many to check)")
    ap.add_argument("--batch", type=int, default=16, help="batch at side 512 (fewer at 768)")
    ap.add_argument("--seed", type=int, default=20261213)
    ap.add_argument("--groups", default="32px", help="anchor sizes to move, e.g. 32px,64px (of 32px,64px,128px,256px,512px)")
    ap.add_argument("--photo-share", type=float, default=0.3,
                    help="part of the canvases that are whole photos (the rest small-face kinds)")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    teacher = DetectorNet(pool="avg", input_form="bgr_mean", use_valid=False)
    teacher.load_layers(onnx_source.load_converted(args.onnx))
    layers = layers_from_model_file(args.model)
    student = DetectorNet(pool="max", input_form="rgb", use_valid=True)
    student.load_layers(layers)
    teacher.eval()
    student.eval()
    src = training_data.Sources(args.datasets, hold_out=True, small_faces=True, photo_share=args.photo_share)

    t, s, g = logits_on((teacher, student), src, args.seed, 900000, args.batches, args.batch)
    t2, s2, g2 = logits_on((teacher, student), src, args.seed, 950000, args.batches, args.batch)
    shift = held_shifts(set(args.groups.split(",")), (t, s, g), (t2, s2, g2))
    print("logit shift per anchor size: " + ", ".join("%s %+.3f" % (n, v) for (n, *_), v in zip(GROUPS, shift)))

    out = {n: (w.copy(), b.copy()) for n, (w, b) in layers.items()}
    for k, (name, head, first, count) in enumerate(GROUPS):
        b = out["multilbox.conf_layers.%d" % head][1]
        for a in range(first, first + count):
            b[2 * a + 1] += np.float32(shift[k])  # channel 2a+1: the face class of anchor a
    write_model_file(out, args.out)

    report("other canvases, before:", t2, s2, g2, np.zeros(len(GROUPS)))
    report("other canvases, after:", t2, s2, g2, shift)
    print("wrote " + args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
