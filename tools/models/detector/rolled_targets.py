"""Targets for training canvases turned within the picture ("rolled").

The teacher never saw faces rolled far within the picture: it scores them
low, and its box for a turned face does not turn with the face. On a rolled
canvas the faces and boxes are therefore taken from the teacher's view of
the same picture upright, carried into the turned canvas:

  * the teacher's faces on the upright canvas (its scores decoded and merged
    as the library's detection pass does, above `min_score`);
  * each face's box keeps its width and height; its centre is placed so that
    the library's squared face box (square_face_box: centre shifted by
    (+0.004542 s, -0.123748 s), s the mean of width and height) has its
    centre turned with the picture, since the point fits start from the
    squared box;
  * priors matched to a carried box (IoU >= 0.35, plus each box's best prior)
    get the face's score (its logit, capped) and the offsets of the carried
    box; every other prior keeps the teacher's own outputs on the turned
    canvas, so the background stays as the teacher sees it.
"""

import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import eval_detector  # noqa: E402  (the library's merge of overlapping boxes)
from detector_net import decode  # noqa: E402

SQUARE_SHIFT = (0.004542, -0.123748)  # squared box centre minus raw centre, in units of s
MATCH_IOU = 0.35
LOGIT_CAP = 5.0
FLOOR = 0.4  # the network's floor: boxes below it never reach the merge


def turn_matrix(angle_deg, cx, cy):
    """2x3 forward map of a clockwise turn (y down) about (cx, cy)."""
    a = math.radians(angle_deg)
    ca, sa = math.cos(a), math.sin(a)
    return np.array([[ca, -sa, cx - ca * cx + sa * cy],
                     [sa, ca, cy - sa * cx - ca * cy]], np.float64)


def upright_faces(conf, loc, priors, cell_valid, vx, vy, min_score):
    """The teacher's merged faces on one canvas: list of (x1, y1, x2, y2, score)
    in canvas pixels. conf [P,2] logits, loc [P,4], priors [P,4] (cx, cy, w, h)."""
    score = torch.softmax(conf.float(), -1)[:, 1].numpy()
    keep = (score > FLOOR) & cell_valid
    if not keep.any():
        return []
    boxes = decode(loc[keep].double(), torch.from_numpy(priors[keep]).double()).numpy()
    c = 0.5 * (boxes[:, :2] + boxes[:, 2:])
    inside = (c[:, 0] <= vx) & (c[:, 1] <= vy)
    merged = eval_detector.nms(boxes[inside].astype(np.float32), score[keep][inside], 0.35)
    return [tuple(float(v) for v in b) + (sc,) for b, sc in merged if sc > min_score]


def carry_box(box, m):
    """A raw box (x1, y1, x2, y2) carried by the turn m: width and height kept,
    the centre placed so that the squared box's centre is the turned one."""
    x1, y1, x2, y2 = box[:4]
    w, h = x2 - x1, y2 - y1
    s = 0.5 * (w + h)
    dx, dy = SQUARE_SHIFT[0] * s, SQUARE_SHIFT[1] * s
    sx, sy = 0.5 * (x1 + x2) + dx, 0.5 * (y1 + y2) + dy
    tx = m[0, 0] * sx + m[0, 1] * sy + m[0, 2]
    ty = m[1, 0] * sx + m[1, 1] * sy + m[1, 2]
    return np.array([tx - dx, ty - dy, w, h])  # raw centre and size


def _iou_to_priors(box, priors):
    cx, cy, w, h = box
    px1 = priors[:, 0] - priors[:, 2] / 2
    py1 = priors[:, 1] - priors[:, 3] / 2
    px2 = priors[:, 0] + priors[:, 2] / 2
    py2 = priors[:, 1] + priors[:, 3] / 2
    iw = np.clip(np.minimum(px2, cx + w / 2) - np.maximum(px1, cx - w / 2), 0, None)
    ih = np.clip(np.minimum(py2, cy + h / 2) - np.maximum(py1, cy - h / 2), 0, None)
    inter = iw * ih
    return inter / (priors[:, 2] * priors[:, 3] + w * h - inter)


def rolled_targets(t_conf, t_loc, faces, angle_deg, priors, cell_valid, vx, vy):
    """Writes the carried faces' targets into one canvas' teacher outputs
    (t_conf [P,2], t_loc [P,4], the teacher's on the turned canvas; changed in
    place). faces: the upright faces (upright_faces); the turn is about the
    picture's centre (vx / 2, vy / 2). Returns the number of faces carried."""
    m = turn_matrix(angle_deg, 0.5 * vx, 0.5 * vy)
    best_iou = np.zeros(len(priors))
    owner = np.full(len(priors), -1)
    carried = []
    for f in faces:
        box = carry_box(f, m)
        if not (0 <= box[0] < vx and 0 <= box[1] < vy):
            continue  # the face's centre left the picture
        k = len(carried)
        carried.append((box, f[4]))
        iou = np.where(cell_valid, _iou_to_priors(box, priors), 0.0)
        take = (iou >= MATCH_IOU) & (iou > best_iou)
        j = int(np.argmax(iou))
        if iou[j] > 0:
            take[j] = True
        best_iou[take] = np.maximum(iou[take], best_iou[take])
        owner[take] = k
    for k, (box, sc) in enumerate(carried):
        idx = np.nonzero(owner == k)[0]
        if len(idx) == 0:
            continue
        p = priors[idx]
        logit = min(LOGIT_CAP, math.log(sc / max(1e-6, 1.0 - sc)))
        loc = np.stack([(box[0] - p[:, 0]) / (0.1 * p[:, 2]), (box[1] - p[:, 1]) / (0.1 * p[:, 3]),
                        np.log(box[2] / p[:, 2]) / 0.2, np.log(box[3] / p[:, 3]) / 0.2], 1)
        ti = torch.from_numpy(idx)
        t_conf[ti, 0] = 0.0
        t_conf[ti, 1] = logit
        t_loc[ti] = torch.from_numpy(loc).to(t_loc.dtype)
    return len(carried)
