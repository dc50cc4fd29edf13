#!/usr/bin/python3
"""Scores the 70-point cascade on the fixed held-out part of helen68
(dataset.held_out_split), which training never sees.

    eval_landmarks.py [--work DIR] [--trees FILE --weights FILE]
                      [--teacher MODEL_DIR [--eyes]] [--annotated-roll] [--show N] [--fits STEM,...]

Faces are the ones the library's own detector finds (one detection pass at
the default working size and threshold level, through the helper
build/zeva_landmark_faces), each matched to the annotation whose points its
box holds best; annotations without a detected face are counted as missed.

The cascade runs as the library runs it: the detector's rotation estimate
(three-stage fits at the eight candidate angles from -40 to 40 degrees, the
three neighbours that agree best) and then the six-stage search from that
rotation, on the library's grey picture, in the Python rendering of the
search (cascade.py, checked against the library by check_search.py).

Score: the 17 points with a one-to-one meaning in both layouts (eye corners,
eye centres, nose tip, mouth corners, brow ends, chin, nose bottom, the
middle of the upper lip's top and of the lower lip's bottom), the mean
distance to the annotation divided by the distance between the outer eye
corners (NME), and the share of faces with an NME above 10 % (failures).
With --teacher the npm landmark network is scored on the same faces, fed its
crop about the detector's box (teacher_eyes.teacher_crop, one pass).

--annotated-roll adds a score of the search started at each annotation's own
roll instead of the estimate, and the estimate's misses: the gap between the
two scores is what the rotation estimate costs.
"""

import argparse
import glob
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
LANDMARKS = HERE
sys.path.insert(0, LANDMARKS)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import cascade  # noqa: E402
import dataset  # noqa: E402
from paths import DATASETS  # noqa: E402
import shape70  # noqa: E402

REPO = dataset.REPO

# (70-point index, 68-point indices whose mean it is)
ONE_TO_ONE = [
    (23, [36]), (24, [39]), (25, [42]), (26, [45]),          # eye corners
    (0, list(range(36, 42))), (1, list(range(42, 48))),      # eye centres
    (2, [30]),                                               # nose tip
    (3, [48]), (4, [54]),                                    # mouth corners
    (12, [17]), (13, [21]), (14, [22]), (15, [26]),          # brow ends
    (11, [8]),                                               # chin
    (49, [33]), (54, [51]), (55, [57]),                      # nose bottom, lip middles
]
P70 = [i for i, _ in ONE_TO_ONE]


def reference17(p68):
    return np.stack([p68[:, idx].mean(1) for _, idx in ONE_TO_ONE], 1)


def nme17(pred17, p68):
    ref = reference17(p68)
    norm = np.linalg.norm(p68[:, 36] - p68[:, 45], axis=1)
    return np.linalg.norm(pred17 - ref, axis=2).mean(1) / norm


def summary(name, errors, missed, total):
    return "%-26s faces %4d  NME %.2f %%  median %.2f %%  failures (>10 %%) %.2f %%  missed by the detector %d of %d" % (
        name, len(errors), 100 * errors.mean(), 100 * np.median(errors), 100 * np.mean(errors > 0.10), missed, total)


def show_fits(faces, stages, stems, err, rot):
    """For the faces of these photos (file stems), what the rotation
    estimate saw: the roll each of the eight three-stage fits ends at (from
    the candidates -40..40 degrees) and each window's uncertainty (the
    estimate takes the lowest), beside the annotated roll and the NME."""
    images = (faces.pixels, faces.base, faces.width, faces.height)
    rows = [i for i in range(len(faces)) if os.path.splitext(os.path.basename(faces.path[i]))[0] in stems]
    if not rows:
        return
    rows = np.array(rows)
    pos, pic = faces.position[rows], faces.picture[rows]
    step = np.float32(80.0 / 7)
    fits = np.stack([cascade.search(stages, pos, np.full(len(rows), np.float32(k * step - 40)), images, pic,
                                    count=3)[:, cascade.USED] for k in range(8)], 1)
    spread = np.sqrt(((fits - fits.mean(2, keepdims=True)) ** 2).sum(-1)).sum(-1)
    for r, i in enumerate(rows):
        shapes = np.zeros((8, 70, 2), np.float32)
        shapes[:, cascade.USED] = fits[r]
        u = [np.sqrt(((fits[r, e:e + 3] - fits[r, e:e + 3].mean(0)) ** 2).sum() / 354) * 177 / spread[r, e:e + 3].sum()
             for e in range(6)]
        print("  %s: annotated roll %.1f, estimate %.1f, NME %.2f %%; fits end at %s; window uncertainties %s"
              % (os.path.basename(faces.path[i]), shape70.roll_degrees(faces.shape70[i:i + 1])[0], rot[i], 100 * err[i],
                 " ".join("%.1f" % v for v in shape70.roll_degrees(shapes)), " ".join("%.3f" % v for v in u)))


def python_points(faces, stages):
    images = (faces.pixels, faces.base, faces.width, faces.height)
    rot, unc = cascade.estimate_rotation(stages, faces.position, images, faces.picture)
    pts = cascade.search(stages, faces.position, rot, images, faces.picture)
    return pts, rot


def teacher_points(faces, model_dir):
    """The teacher's 68 points of each face (one pass on its crop)."""
    import teacher68
    import teacher_eyes
    from PIL import Image
    net = teacher68.Landmark68(model_dir)
    crops, frames = [], []
    cache = {}
    for i in range(len(faces)):
        path = faces.path[i]
        if path not in cache:
            cache[path] = np.asarray(Image.open(path).convert("RGB"))
        rgb = cache[path]
        if faces.mirrored[i]:
            rgb = rgb[:, ::-1]
        crop, frame = teacher_eyes.teacher_crop(rgb, faces.position[i])
        crops.append(crop)
        frames.append(frame)
    out = []
    for s in range(0, len(crops), 64):
        out.append(net(np.stack(crops[s:s + 64])))
    out = np.concatenate(out)
    fr = np.array(frames, np.float32)
    return out * fr[:, None, 2:3] + fr[:, None, :2]


def eye_miss(eyes, ref):
    """Per face, the worse eye's distance from ref's, in ref's eye distance."""
    return np.linalg.norm(eyes - ref, axis=2).max(1) / np.linalg.norm(ref[:, 0] - ref[:, 1], axis=1)


def eye_agreement(faces, pts, model_dir):
    """How far apart the cascade's, the teacher's and the annotated eye
    centres lie: the yardstick of the real-model eye test is the teacher's
    eye centres (teacher_eyes.py), so its own miss
    from the annotation bounds what that test can tell."""
    import map68
    import teacher68
    import teacher_bias
    import teacher_eyes
    from PIL import Image
    net = teacher68.Landmark68(model_dir)
    bias = teacher_bias.read_bias(os.path.join(LANDMARKS, "teacher_bias.txt"))
    W = map68.read_table()
    teacher = np.stack([teacher_eyes.teacher_eye_centres(net, np.asarray(Image.open(faces.path[i]).convert("RGB")),
                                                         faces.position[i], bias, W) for i in range(len(faces))])
    annotated = np.stack([faces.shape68[:, 36:42].mean(1), faces.shape68[:, 42:48].mean(1)], 1)
    print("eye centres, worse eye, share of the reference's eye distance:")
    for name, eyes, ref in (("teacher from annotation", teacher, annotated),
                            ("cascade from annotation", pts[:, :2], annotated),
                            ("cascade from teacher", pts[:, :2], teacher)):
        m = eye_miss(eyes, ref)
        print("  %-26s median %.3f  90th %.3f  95th %.3f  over 0.05: %d of %d (%.0f %%), over 0.07: %d, over 0.09: %d"
              % (name, np.median(m), np.percentile(m, 90), np.percentile(m, 95), (m > 0.05).sum(), len(m),
                 100 * np.mean(m > 0.05), (m > 0.07).sum(), (m > 0.09).sum()))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default=os.path.join(LANDMARKS, "work"),
                    help="folder of the detection pass's files (a training run's --data shares them)")
    ap.add_argument("--trees", default=os.path.join(REPO, "data", "feature_trees.bin"))
    ap.add_argument("--weights", default=os.path.join(REPO, "data", "feature_weights.bin"))
    ap.add_argument("--teacher", help="folder of the npm package's model files")
    ap.add_argument("--annotated-roll", action="store_true",
                    help="also score the search started at the annotated roll")
    ap.add_argument("--show", type=int, default=0, help="list the N worst faces")
    ap.add_argument("--fits", default="",
                    help="STEM,STEM: the rotation estimate's eight three-stage fits on these photos' faces")
    ap.add_argument("--eyes", action="store_true",
                    help="with --teacher: eye centres of the cascade, the teacher and the annotation, two by two")
    args = ap.parse_args()

    helen = os.path.abspath(os.path.join(DATASETS, "helen68"))
    photos = sorted(glob.glob(os.path.join(helen, "*.jpg")))
    held = dataset.held_out_split(photos)
    folder = os.path.join(args.work, "helen")
    dataset.run_helper(photos, folder)
    photos = [p for p in photos if p in held]
    faces = dataset.FaceSet(folder, photos, mirrored=False)
    total = len(photos)
    print("%d annotated photos, %d faces found by the library's detector" % (total, len(faces)))

    t0 = time.time()
    stages = cascade.read_tables(args.trees, args.weights)
    pts, rot = python_points(faces, stages)
    err = nme17(pts[:, P70], faces.shape68)
    print(summary("cascade", err, faces.unmatched, total), "(%.1f s)" % (time.time() - t0))
    if args.annotated_roll:
        images = (faces.pixels, faces.base, faces.width, faces.height)
        roll = shape70.roll_degrees(faces.shape70).astype(np.float32)
        apts = cascade.search(stages, faces.position, roll, images, faces.picture)
        aerr = nme17(apts[:, P70], faces.shape68)
        print(summary("cascade at annotated roll", aerr, faces.unmatched, total))
        off = np.abs(rot - roll)
        print("rotation estimate: mean miss %.2f degrees, %d faces missed by more than 8 degrees; "
              "failures at both starts %d" % (off.mean(), (off > 8).sum(), ((err > 0.1) & (aerr > 0.1)).sum()))
    if args.teacher:
        t0 = time.time()
        tp = teacher_points(faces, args.teacher)
        terr = nme17(reference17(tp), faces.shape68)
        print(summary("teacher (npm, one pass)", terr, faces.unmatched, total), "(%.1f s)" % (time.time() - t0))
        if args.eyes:
            eye_agreement(faces, pts, args.teacher)
    if args.fits:
        show_fits(faces, stages, set(args.fits.split(",")), err, rot)
    if args.show:
        for i in np.argsort(-err)[:args.show]:
            print("  %.2f %%  %s" % (100 * err[i], faces.path[i]))


if __name__ == "__main__":
    main()
