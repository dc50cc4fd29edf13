#!/usr/bin/python3
"""How faithfully the library's detector reproduces its teacher, by face size.

    eval_detector_fidelity.py [--work DIR] [--model NAME=FILE ...] [--sizes 512,768,1024]

No labels: the faces the teacher (the original FaceBoxes network in its own
input form, eval_detector.py) finds above the default score at a
working size are the reference, and each detector's recall of them is
counted per face-size bin (the reference box's side in canvas pixels at that
working size), with the detections above the default score that match no
reference face ("unmatched"). A detection finds a reference face when their
boxes overlap by an IoU of at least --iou (0.5); both are matched once,
greedily by score. The last row gives the recall when the detector's boxes
count from the network's floor (0.4) up: what is missed there is missed
outright, not only scored below the default. "near the default" gives, for
the reference faces the teacher scores less than 1.5 in logit above the
default, the median and the mean absolute difference of each detector's
logit from the teacher's: where those faces fall decides most of the recall,
so this is the finer measure of a student's progress.

The pictures are made once (fixed seed) from the held-out photos of
common/detector_split.py only (of which the built-in model's training saw
the helen68 and celeba-ids photos, in other compositions, but no utkface
crop), and kept in --work as PNG files (1280 x 960, a third of them
upright):
  * mosaics: a held-out helen68 photo as background, with 3-7 whole held-out
    helen68 photos pasted on it, scaled so that their faces are 32-110
    picture pixels (about 20-66 canvas pixels at working size 768; the
    teacher itself finds few faces below 30) and a quarter of them 110-220;
  * composites: the same kind of background with 4-10 held-out celeba-ids
    and utkface face crops pasted on it at the matching sizes.
The background's own face gives the large bins.

The detectors run through the library: `build/zeva_detection_boxes`, with
the built-in model ("builtin", always shown) and with every --model FILE
(a detection model file, e.g. a training checkpoint exported with
train_detector.py --export-only). The teacher's boxes are cached in --work.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tarfile
import time

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from paths import BUILD, SHARED  # noqa: E402

import detector_split  # noqa: E402
import eval_detector as ed  # noqa: E402

cv2.setNumThreads(1)

BINS = [(16, 24), (24, 32), (32, 48), (48, 96), (96, 1e9)]
PICTURE_VERSION = 2
SIZE = (1280, 960)


def bin_label(lo, hi):
    return "> %d" % lo if hi > 1e8 else "%d-%d" % (lo, hi)


# ---------------------------------------------------------------- pictures

def _decode(data):
    return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)  # B-G-R, as written back


def _scaled(img, f):
    h, w = img.shape[:2]
    nw, nh = max(1, int(round(w * f))), max(1, int(round(h * f)))
    return cv2.resize(img, (nw, nh), interpolation=cv2.INTER_AREA if f < 1 else cv2.INTER_LINEAR)


def _background(helen, rng, w, h):
    img = cv2.imread(helen[int(rng.integers(len(helen)))])
    ih, iw = img.shape[:2]
    img = _scaled(img, max(w / iw, h / ih) * rng.uniform(1.0, 1.3))
    ih, iw = img.shape[:2]
    x, y = int(rng.integers(0, iw - w + 1)), int(rng.integers(0, ih - h + 1))
    return img[y:y + h, x:x + w].astype(np.float32)


def _place(out, f, rng, taken):
    """Pastes f (feathered edges) where it overlaps no earlier paste, if such a
    place is found in 30 tries."""
    h, w = out.shape[:2]
    fh, fw = f.shape[:2]
    if fh >= h or fw >= w:
        return False
    for _ in range(30):
        x, y = int(rng.integers(0, w - fw + 1)), int(rng.integers(0, h - fh + 1))
        if all(x + fw <= a or a + c <= x or y + fh <= b or b + d <= y for a, b, c, d in taken):
            break
    else:
        return False
    taken.append((x, y, fw, fh))
    ramp = max(1.0, 0.08 * fw)
    yy = np.minimum(np.arange(fh), np.arange(fh)[::-1])[:, None]
    xx = np.minimum(np.arange(fw), np.arange(fw)[::-1])[None, :]
    alpha = np.clip(np.minimum(yy, xx) / ramp, 0, 1)[..., None].astype(np.float32)
    out[y:y + fh, x:x + fw] = out[y:y + fh, x:x + fw] * (1 - alpha) + f.astype(np.float32) * alpha
    return True


def _face_size(rng):
    """Face side in picture pixels: mostly 32-110 (about 20-66 canvas pixels at 768)."""
    lo, hi = (32, 110) if rng.random() < 0.75 else (110, 220)
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


class HeldOut:
    """The photos the pictures are made of: the held-out part of each set."""

    def __init__(self, datasets):
        self.helen = detector_split.helen_split(datasets)[1]
        self.helen_face = [_pts_side(os.path.splitext(p)[0] + ".pts") for p in self.helen]
        held = detector_split.celeba_split(datasets)[1]
        folder = os.path.join(datasets, "celeba-ids", "images")
        self.faces = [open(os.path.join(folder, f), "rb").read() for f in sorted(held)
                      if os.path.exists(os.path.join(folder, f))]
        with tarfile.open(os.path.join(datasets, "utkface", "images.tar.gz")) as tf:
            members = sorted((m for m in tf.getmembers() if m.isfile() and m.name.endswith(".jpg")),
                             key=lambda m: m.name)
            utk = detector_split.utk_held_out(members)
            pick = np.random.default_rng(detector_split.SEED).choice(len(utk), size=min(2000, len(utk)),
                                                                     replace=False)
            for i in sorted(pick.tolist()):
                self.faces.append(tf.extractfile(utk[i]).read())


def _pts_side(path):
    p = ed.read_pts(path)
    return 1.19 * math.sqrt(max(1.0, np.ptp(p[:, 0]) * np.ptp(p[:, 1])))


def make_picture(src, kind, index, seed):
    rng = np.random.default_rng([seed, kind, index])
    w, h = SIZE if rng.random() < 2.0 / 3.0 else SIZE[::-1]
    out = _background(src.helen, rng, w, h)
    taken = []
    if kind == 0:
        for _ in range(int(rng.integers(3, 8))):
            i = int(rng.integers(len(src.helen)))
            f = _scaled(cv2.imread(src.helen[i]), _face_size(rng) / src.helen_face[i])
            _place(out, f[:, ::-1] if rng.random() < 0.5 else f, rng, taken)
    else:
        for _ in range(int(rng.integers(4, 11))):
            face = _decode(src.faces[int(rng.integers(len(src.faces)))])
            f = _scaled(face, _face_size(rng) / 0.6 / face.shape[1])  # the face is about 60 % of a crop
            _place(out, f[:, ::-1] if rng.random() < 0.5 else f, rng, taken)
    return np.clip(out + 0.5, 0, 255).astype(np.uint8)


def ensure_pictures(work, datasets, n_mosaic, n_composite, seed):
    folder = os.path.join(work, "pictures")
    manifest = os.path.join(folder, "manifest.json")
    want = {"version": PICTURE_VERSION, "seed": seed, "mosaics": n_mosaic, "composites": n_composite}
    names = ["mosaic-%03d.png" % i for i in range(n_mosaic)] + ["composite-%03d.png" % i for i in range(n_composite)]
    paths = [os.path.join(folder, n) for n in names]
    if os.path.exists(manifest) and json.load(open(manifest)) == want and all(os.path.exists(p) for p in paths):
        return paths
    os.makedirs(folder, exist_ok=True)
    if os.path.exists(os.path.join(work, "teacher.json")):
        os.remove(os.path.join(work, "teacher.json"))  # it holds the boxes of other pictures
    src = HeldOut(datasets)
    t0 = time.time()
    for i in range(n_mosaic):
        cv2.imwrite(paths[i], make_picture(src, 0, i, seed))
    for i in range(n_composite):
        cv2.imwrite(paths[n_mosaic + i], make_picture(src, 1, i, seed))
    json.dump(want, open(manifest, "w"))
    sys.stderr.write("made %d pictures in %.0f s\n" % (len(paths), time.time() - t0))
    return paths


# ---------------------------------------------------------------- detectors

def teacher_boxes(work, paths, sizes, threads):
    """(picture name, size) -> boxes of the teacher (eval_detector.py's pass
    in Python), cached in the work folder (saved every 25 pictures: they take
    a while)."""
    cache_path = os.path.join(work, "teacher.json")
    cache = json.load(open(cache_path)) if os.path.exists(cache_path) else {}
    det = None
    t0 = time.time()
    for n, p in enumerate(paths):
        for a in sizes:
            key = "%s|%d" % (os.path.basename(p), a)
            if key not in cache:
                det = det or ed.PythonDetector("teacher", threads=threads)
                cache[key] = [list(map(float, d)) for d in det.detect(p, a)]
        if det and (n + 1) % 25 == 0:
            sys.stderr.write("teacher: %d/%d pictures, %.0f s\n" % (n + 1, len(paths), time.time() - t0))
            json.dump(cache, open(cache_path, "w"))
    json.dump(cache, open(cache_path, "w"))
    return {(os.path.basename(p), a): cache["%s|%d" % (os.path.basename(p), a)] for p in paths for a in sizes}


def library_boxes(tool, model, paths, sizes, work, threads):
    """(picture name, size) -> boxes, and picture name -> (width, height)."""
    listing = os.path.join(work, "pictures.txt")
    with open(listing, "w") as fh:
        fh.write("\n".join(paths) + "\n")
    cmd = [tool, "--sizes", ",".join(map(str, sizes)), "--threads", str(threads), listing]
    if model:
        cmd[1:1] = ["--model", model]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(cmd), res.stderr.strip()))
    boxes, dims, cur = {}, {}, None
    for line in res.stdout.splitlines():
        parts = line.split()
        if parts[0] == "picture":
            name = os.path.basename(" ".join(parts[6:]))
            if int(parts[5]) < 0:
                raise SystemExit("the library could not read " + name)
            cur = boxes.setdefault((name, int(parts[2])), [])
            dims[name] = (int(parts[3]), int(parts[4]))
        elif parts[0] == "box":
            cur.append([float(v) for v in parts[1:6]])
    return boxes, dims


# ---------------------------------------------------------------- scoring

def score_size(ref_by_pic, det_by_pic, dims, a, min_iou, floor, det_floor=None):
    """Per bin (found, total), and unmatched detections, at working size a
    (detections above det_floor, by default the reference's floor)."""
    det_floor = floor if det_floor is None else det_floor
    found = [0] * len(BINS)
    total = [0] * len(BINS)
    unmatched = 0
    for name, (w, h) in dims.items():
        scale = a / float(max(w, h))
        refs = [r for r in ref_by_pic[(name, a)] if r[4] > floor]
        dets = [d for d in det_by_pic[(name, a)] if d[4] > det_floor]
        used, u = ed.match_flags(dets, refs, min_iou)
        unmatched += u
        for r, u in zip(refs, used):
            side = 0.5 * ((r[2] - r[0]) + (r[3] - r[1])) * scale
            for k, (lo, hi) in enumerate(BINS):
                if lo <= side < hi:
                    total[k] += 1
                    found[k] += u
    return found, total, unmatched


def logit(p):
    p = min(max(p, 1e-6), 1 - 1e-6)
    return math.log(p / (1 - p))


def near_default_gap(ref_by_pic, det_by_pic, dims, a, min_iou, floor, band=1.5):
    """The reference faces the teacher scores less than `band` in logit above
    the default: how many, and the median and mean absolute difference of the
    detector's logit from the teacher's (its best-overlapping box above the
    network's floor; -3 where it has none, differences clipped to +-3). Which
    side of the default these faces fall on decides most of the recall."""
    gaps = []
    for name in dims:
        for r in ref_by_pic[(name, a)]:
            if r[4] <= floor or logit(r[4]) - logit(floor) >= band:
                continue
            best = max([(ed.iou(d, r), d[4]) for d in det_by_pic[(name, a)]] or [(0.0, 0.0)])
            gaps.append(logit(best[1]) - logit(r[4]) if best[0] >= min_iou else -3.0)
    g = np.clip(np.array(gaps), -3.0, 3.0)
    return len(g), (float(np.median(g)) if len(g) else 0.0), (float(np.mean(np.abs(g))) if len(g) else 0.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default=os.path.join(HERE, "work", "fidelity"))
    ap.add_argument("--datasets", default=os.path.join(SHARED, "datasets"))
    ap.add_argument("--tool", default=os.path.join(BUILD, "zeva_detection_boxes"))
    ap.add_argument("--model", action="append", default=[], help="NAME=FILE, a detection model file (repeatable)")
    ap.add_argument("--sizes", default="512,768,1024")
    ap.add_argument("--mosaics", type=int, default=200)
    ap.add_argument("--composites", type=int, default=200)
    ap.add_argument("--seed", type=int, default=20261214)
    ap.add_argument("--iou", type=float, default=0.5)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()

    sizes = [int(v) for v in args.sizes.split(",")]
    os.makedirs(args.work, exist_ok=True)
    paths = ensure_pictures(args.work, args.datasets, args.mosaics, args.composites, args.seed)
    ref = teacher_boxes(args.work, paths, sizes, args.threads)
    models = [("builtin", None)] + [tuple(m.split("=", 1)) if "=" in m else (os.path.basename(m), m)
                                     for m in args.model]
    dets = {}
    dims = None
    for name, path in models:
        dets[name], dims = library_boxes(args.tool, path, paths, sizes, args.work, args.threads)
    floor = float(ed.threshold_to_conf(ed.DEFAULT_LEVEL))
    print("%d held-out pictures; reference: the teacher's faces above %.4f; match at IoU >= %.2f"
          % (len(paths), floor, args.iou))
    for a in sizes:
        rows = {name: score_size(ref, dets[name], dims, a, args.iou, floor) for name, _ in models}
        total = rows[models[0][0]][1]
        print("\nworking size %d        faces" % a + "".join("%18s" % n for n, _ in models))
        for k, (lo, hi) in enumerate(BINS):
            print("%-20s %8d" % ("  " + bin_label(lo, hi) + " px", total[k]) + "".join(
                "%18s" % ("%.1f (%d)" % (100.0 * rows[n][0][k] / total[k], rows[n][0][k]) if total[k] else "-")
                for n, _ in models))
        print("%-20s %8d" % ("  all", sum(total)) + "".join(
            "%18s" % ("%.1f (%d)" % (100.0 * sum(rows[n][0]) / max(1, sum(total)), sum(rows[n][0])))
            for n, _ in models))
        print("%-29s" % "  unmatched" + "".join("%18d" % rows[n][2] for n, _ in models))
        # misses that are only a score below the default
        low = {name: sum(score_size(ref, dets[name], dims, a, args.iou, floor, 0.4)[0]) for name, _ in models}
        print("%-29s" % "  all, any score > 0.4" + "".join(
            "%18s" % ("%.1f (%d)" % (100.0 * low[n] / max(1, sum(total)), low[n])) for n, _ in models))
        gaps = {name: near_default_gap(ref, dets[name], dims, a, args.iou, floor) for name, _ in models}
        print("%-29s" % ("  near the default (%d)" % gaps[models[0][0]][0]) + "".join(
            "%18s" % ("%+.2f / %.2f" % gaps[n][1:]) for n, _ in models))
    return 0


if __name__ == "__main__":
    sys.exit(main())
