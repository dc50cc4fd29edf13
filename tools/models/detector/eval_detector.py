#!/usr/bin/python3
"""Measures the face detector on a folder of photos with labelled faces.

    eval_detector.py [--folder DIR | --labels TSV] [--size N] DETECTOR...

DETECTOR is one of
  library            `zeva_detection_boxes --sizes N` (--boxes-tool gives the
                     tool): one detection pass of the library at working size N
  teacher            the original FaceBoxes network in its own input form
                     (B-G-R minus means, average pools), run through the
                     library's detection pass in Python
  model:FILE         a detection model file run by the library's network in
                     Python (max pools, R-G-B bytes), the same detection pass
  boxes:FILE         a detection model file run by the library itself
                     (`zeva_detection_boxes --model FILE`, --boxes-tool gives
                     the tool): the library's pass without rebuilding it

A labelled face is the box of its 68 points (helen68 .pts beside each
photo, or an extracted set's labels.tsv with --labels), put into the
detector's square face-box form (see face_box). A detection finds a
labelled face when their boxes overlap with an intersection over union of
at least --iou; each face and each detection is matched once,
greedily by score. For each detector the tool prints the recall at the default
threshold level, at levels 1 to 10, and the number of detections (at the
default level) that match no labelled face, side by side.

With --reference-check the tool instead lists, for each photo of the folder,
the faces the teacher finds above score --teacher-score (0.7) and the score
with which each detector finds them above the same score (intersection over
union of at least --ref-iou, 0.4; the overlap is shown when below 0.5), or
"missed".
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from paths import BUILD, SHARED  # noqa: E402

DEFAULT_LEVEL = 4  # the library-wide default Threshold1


def f32(v):
    return np.float32(v)


def threshold_to_conf(level):
    if level <= 0:
        return f32(0.4)
    if level == 1:
        return f32(0.517857)
    if level == 2:
        return f32(0.635714)
    if level == 3:
        return f32(0.7535715)
    if level == 4:
        return f32(0.871429)
    if level <= 8:
        return f32(f32(f32(level - 4) / f32(5)) * f32(0.10714197) + f32(0.871429))
    if level <= 38:
        return f32(f32(f32(level - 9) / f32(30)) * f32(0.021429002) + f32(0.978571))
    return f32(1.0)


# ---------------------------------------------------------------- labels

def read_pts(path):
    pts = []
    for line in open(path):
        parts = line.split()
        if len(parts) == 2:
            try:
                pts.append((float(parts[0]), float(parts[1])))
            except ValueError:
                pass
    return np.array(pts)


# The detector's boxes are squares that reach up to the forehead; the box of
# the 68 points ends at the brows. Measured once on helen68 (median over the
# faces), the detector's square has side 1.19 s and its centre 0.31 s above
# the 68-point box's centre, s = sqrt(width x height) of that box. Labelled
# faces are compared in that form.
FACE_SIDE = 1.19
FACE_RAISE = 0.31


def face_box(x1, y1, x2, y2):
    s = float(np.sqrt((x2 - x1) * (y2 - y1)))
    cx, cy = (x1 + x2) / 2.0, (y1 + y2) / 2.0 - FACE_RAISE * s
    h = FACE_SIDE * s / 2.0
    return (cx - h, cy - h, cx + h, cy + h)


def points_face_box(p):
    return face_box(p[:, 0].min(), p[:, 1].min(), p[:, 0].max(), p[:, 1].max())


def labelled_photos(folder):
    out = []
    for jpg in sorted(glob.glob(os.path.join(folder, "*.jpg"))):
        pts = os.path.splitext(jpg)[0] + ".pts"
        if os.path.exists(pts):
            out.append((jpg, [points_face_box(read_pts(pts))]))
    return out


def labelled_photos_tsv(path):
    """The photos of an extracted set's labels.tsv whose columns x0 y0 x1 y1
    ... give one face's points (fgnet: 68 points of FG-NET's markup, which
    span the face as helen68's do); image paths relative to its folder."""
    out = []
    with open(path) as fh:
        head = fh.readline().rstrip("\n").split("\t")
        xs = [i for i, h in enumerate(head) if h.startswith("x") and h[1:].isdigit()]
        for line in fh:
            f = line.rstrip("\n").split("\t")
            p = np.array([(float(f[i]), float(f[i + 1])) for i in xs])
            out.append((os.path.join(os.path.dirname(path), f[0]), [points_face_box(p)]))
    return out


# ---------------------------------------------------------------- detectors

class PythonDetector:
    """The library's detection pass over the network in PyTorch."""

    def __init__(self, kind, model_file=None, threads=2):
        import torch
        from detector_net import DetectorNet, layers_from_model_file
        import onnx_source
        torch.set_num_threads(threads)
        self.torch = torch
        if kind == "teacher":
            self.net = DetectorNet(pool="avg", input_form="bgr_mean", use_valid=False)
            self.net.load_layers(onnx_source.load_converted(os.path.join(SHARED, "models", "FaceBoxes.onnx")))
        else:
            self.net = DetectorNet(pool="max", input_form="rgb", use_valid=True)
            self.net.load_layers(layers_from_model_file(model_file))
        self.net.eval()

    def detect(self, path, a):
        import canvas as cm
        from detector_net import canvas_priors, canvas_cell_valid
        torch = self.torch
        img = cm.load_rgb(path)
        h, w = img.shape[:2]
        L = max(w, h)
        canv, (vx, vy) = cm.detection_canvas(img, a)
        side = canv.shape[0]
        x = torch.from_numpy(canv).permute(2, 0, 1)[None].float()
        with torch.no_grad():
            conf, loc = self.net(x, torch.tensor([[vx, vy]]))
        conf = conf[0].numpy().astype(np.float32)
        loc = loc[0].numpy().astype(np.float32)
        m = conf.max(1, keepdims=True)
        e = np.exp(conf - m)
        score = e[:, 1] / (e[:, 0] + e[:, 1])
        keep = (score > f32(0.4)) & canvas_cell_valid(side, vx, vy)
        pri = canvas_priors(side) / f32(1024)
        pri, loc, score = pri[keep], loc[keep], score[keep]
        c = loc[:, :2] * f32(0.1) * pri[:, 2:] + pri[:, :2]
        s = pri[:, 2:] * np.exp(loc[:, 2:] * f32(0.2))
        boxes = np.concatenate([c - s * f32(0.5), c + s * f32(0.5)], 1).astype(np.float32)
        scale = f32(side) * f32(f32(f32(L) * f32(f32(1024) / f32(side))) / f32(a))
        boxes = boxes * scale
        cx = (boxes[:, 0] + boxes[:, 2]) * f32(0.5)
        cy = (boxes[:, 1] + boxes[:, 3]) * f32(0.5)
        inside = (cx <= w) & (cy <= h)
        merged = nms(boxes[inside], score[inside], 0.35)
        return [square(b) + (sc,) for b, sc in merged]


def nms(boxes, scores, thr):
    order = sorted(range(len(scores)), key=lambda i: (scores[i], i), reverse=True)
    out = []
    remaining = order
    thr = f32(thr)
    while remaining:
        lead = remaining[0]
        bl = boxes[lead]
        cluster = [lead]
        rest = []
        aL = (bl[2] - bl[0]) * (bl[3] - bl[1])
        for k in remaining[1:]:
            bk = boxes[k]
            iw = max(f32(0), min(bl[2], bk[2]) - max(bl[0], bk[0]))
            ih = max(f32(0), min(bl[3], bk[3]) - max(bl[1], bk[1]))
            inter = f32(iw * ih)
            aK = (bk[2] - bk[0]) * (bk[3] - bk[1])
            iou = inter / ((aL + aK) - inter)
            if iou > thr:
                cluster.append(k)
            elif float(f32(inter / aL)) <= 0.8 and float(f32(inter / aK)) <= 0.8:
                rest.append(k)
        ws = np.array([scores[i] for i in cluster], np.float64)
        bb = np.array([boxes[i] for i in cluster], np.float64)
        out.append(((bb * ws[:, None]).sum(0) / ws.sum(), float(scores[lead])))
        remaining = rest
    return out


def square(b):
    x1, y1, x2, y2 = (f32(v) for v in b)
    w, h = x2 - x1, y2 - y1
    s = (w + h) * f32(0.5)
    cx = (x1 + x2) * f32(0.5) + f32(0.004542) * s
    cy = (y1 + y2) * f32(0.5) - f32(0.123748) * s
    half = f32(0.531448) * s
    return (float(cx - half), float(cy - half), float(cx + half), float(cy + half))


class LibraryDetector:
    """`zeva_detection_boxes [--model FILE]`: the boxes of one detection pass of
    the library (every box above the network's 0.4 floor) with their scores;
    the built-in model, or a model file in its place (e.g. a training export)."""

    def __init__(self, tool, model_file=None):
        import tempfile
        self.tool = tool
        self.model_file = model_file
        fd, self.listing = tempfile.mkstemp(prefix="zeva-boxes-", suffix=".txt")
        os.close(fd)

    def __del__(self):
        if os.path.exists(self.listing):
            os.unlink(self.listing)

    def detect(self, path, a):
        with open(self.listing, "w") as fh:
            fh.write(path + "\n")
        model = ["--model", self.model_file] if self.model_file else []
        cmd = [self.tool] + model + ["--sizes", str(a), "--threads", "1", self.listing]
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if res.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(cmd), res.stderr.strip()))
        boxes = []
        for line in res.stdout.splitlines():
            parts = line.split()
            if parts[0] == "picture" and int(parts[5]) < 0:
                raise RuntimeError("the library could not read " + path)
            if parts[0] == "box":
                boxes.append(tuple(float(v) for v in parts[1:6]))
        return boxes


def make_detector(name, args):
    if name == "library":
        return LibraryDetector(args.boxes_tool)
    if name == "teacher":
        return PythonDetector("teacher", threads=args.threads)
    if name.startswith("model:"):
        return PythonDetector("model", name[6:], threads=args.threads)
    if name.startswith("boxes:"):
        return LibraryDetector(args.boxes_tool, name[6:])
    raise SystemExit("unknown detector " + name)


# ---------------------------------------------------------------- scoring

def iou(a, b):
    iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    ua = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / ua if ua > 0 else 0.0


def match_flags(dets, labels, min_iou):
    """Greedy by score: returns (per label whether a detection found it,
    detections matching no label)."""
    used = [False] * len(labels)
    unmatched = 0
    for d in sorted(dets, key=lambda d: -d[4]):
        best, bi = min_iou, -1
        for i, lab in enumerate(labels):
            v = iou(d, lab)
            if not used[i] and v >= best:
                best, bi = v, i
        if bi >= 0:
            used[bi] = True
        else:
            unmatched += 1
    return used, unmatched


def match(dets, labels, min_iou):
    """Greedy by score: returns (labels found, detections matching no label)."""
    used, unmatched = match_flags(dets, labels, min_iou)
    return sum(used), unmatched


def evaluate(names, dets_by_name, photos, min_iou):
    levels = [DEFAULT_LEVEL] + list(range(1, 11))
    n_labels = sum(len(l) for _, l in photos)
    table = {}
    for name in names:
        found = {lv: 0 for lv in levels}
        unmatched = 0
        for path, labels in photos:
            dets = dets_by_name[name][path]
            for lv in sorted(set(levels)):
                t = float(threshold_to_conf(lv))
                f, u = match([d for d in dets if d[4] > t], labels, min_iou)
                found[lv] += f
                if lv == DEFAULT_LEVEL:
                    unmatched += u
        table[name] = (found, unmatched)
    return levels, n_labels, table


def print_table(names, levels, n_labels, table, out):
    w = max(16, max(len(n) for n in names) + 2)
    out.write("%d labelled faces\n" % n_labels)
    out.write("%-22s" % "recall % (faces)" + "".join("%*s" % (w, n) for n in names) + "\n")
    for i, lv in enumerate(levels):
        label = "default (level %d)" % lv if i == 0 else "level %d (> %.4f)" % (lv, threshold_to_conf(lv))
        out.write("%-22s" % label + "".join("%*s" % (w, "%.1f (%d)" % (100.0 * table[n][0][lv] / max(1, n_labels),
                                                                     table[n][0][lv]))
                                             for n in names) + "\n")
    out.write("%-22s" % "unmatched detections" + "".join("%*d" % (w, table[n][1]) for n in names) + "\n")


def run_all(det, photos, size, cache_path, label):
    cache = {}
    if cache_path and os.path.exists(cache_path):
        cache = json.load(open(cache_path))
    t0 = time.time()
    out = {}
    for i, (path, _) in enumerate(photos):
        key = "%s|%d" % (os.path.basename(path), size)
        if key not in cache:
            cache[key] = [list(map(float, d)) for d in det.detect(path, size)]
        out[path] = [tuple(d) for d in cache[key]]
        if (i + 1) % 100 == 0:
            sys.stderr.write("%s: %d/%d photos, %.0f s\n" % (label, i + 1, len(photos), time.time() - t0))
    if cache_path:
        json.dump(cache, open(cache_path, "w"))
    return out


def reference_check(args, names, dets_fn):
    """Each face the teacher finds above the reference score must be found by
    every detector above the same score, its box overlapping the teacher's by
    an intersection over union of at least --ref-iou."""
    teacher = PythonDetector("teacher", threads=args.threads)
    missed = {n: 0 for n in names}
    t = args.teacher_score
    for path in sorted(glob.glob(os.path.join(args.folder, "*.jpg"))):
        ref = sorted((d for d in teacher.detect(path, args.size) if d[4] > t), key=lambda d: -d[4])
        print("%s: teacher finds %d faces above %.2f (scores %s)" % (
            os.path.basename(path), len(ref), t, ", ".join("%.3f" % r[4] for r in ref)))
        for n in names:
            dets = [d for d in dets_fn(n, path) if d[4] > t]
            scores = []
            for r in ref:
                best = max(dets, key=lambda d: iou(r, d), default=None)
                v = iou(r, best) if best is not None else 0.0
                if v >= args.ref_iou:
                    scores.append("%.3f" % best[4] + ("" if v >= 0.5 else " (IoU %.2f)" % v))
                else:
                    scores.append("missed")
            missed[n] += scores.count("missed")
            print("    %-30s %s" % (n, ", ".join(scores)))
    for n in names:
        print("%s: %s" % (n, "every reference face found" if not missed[n] else
                          "%d reference faces missed" % missed[n]))
    return 0 if not any(missed.values()) else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("detectors", nargs="+")
    ap.add_argument("--folder", default=os.path.join(SHARED, "datasets", "helen68"),
                    help="photos with a .pts file of 68 points beside each")
    ap.add_argument("--labels", default=None,
                    help="an extracted set's labels.tsv with points (e.g. fgnet's) in place of --folder")
    ap.add_argument("--size", type=int, default=768,
                    help="working size: the photo's longer side on the canvas (a multiple of 32, 64..1024;"
                         " the library's default InternalResizeWidth 384 gives 768)")
    ap.add_argument("--iou", type=float, default=0.5)
    ap.add_argument("--boxes-tool", default=os.path.join(BUILD, "zeva_detection_boxes"))
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--cache", default=None, help="folder for per-detector result caches")
    ap.add_argument("--limit", type=int, default=0, help="only the first N photos")
    ap.add_argument("--reference-check", action="store_true")
    ap.add_argument("--teacher-score", type=float, default=0.7)
    ap.add_argument("--ref-iou", type=float, default=0.4,
                    help="overlap that counts as the same face in --reference-check")
    args = ap.parse_args()

    dets = {n: make_detector(n, args) for n in args.detectors}
    if args.reference_check:
        return reference_check(args, args.detectors, lambda n, p: dets[n].detect(p, args.size))

    photos = labelled_photos_tsv(args.labels) if args.labels else labelled_photos(args.folder)
    if args.limit:
        photos = photos[:args.limit]
    if not photos:
        raise SystemExit("no labelled photos in " + args.folder)
    results = {}
    for n in args.detectors:
        cache = None
        if args.cache and n == "teacher":
            os.makedirs(args.cache, exist_ok=True)
            cache = os.path.join(args.cache, "%s.json" % n.replace("/", "_").replace(":", "_"))
        results[n] = run_all(dets[n], photos, args.size, cache, n)
    levels, n_labels, table = evaluate(args.detectors, results, photos, args.iou)
    print("%s, working size %d, match at IoU >= %.2f" % (args.labels or args.folder, args.size, args.iou))
    print_table(args.detectors, levels, n_labels, table, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
