"""Pictures and detection canvases, as the library's detection pass makes them."""

import math

import cv2
import numpy as np

cv2.setNumThreads(1)


def load_rgb(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        raise IOError("cannot read " + path)
    return cv2.cvtColor(img, cv2.COLOR_BGR2RGB)


def working_size(resize_width):
    a = (2 * resize_width) & ~31
    return 64 if a < 64 else min(a, 1024)


def canvas_side(a):
    return (a + 127) // 128 * 128


def _positions(n_out, g):
    q = np.empty(n_out, np.float32)
    v = np.float32(0.5)
    for i in range(n_out):
        q[i] = v
        v = np.float32(v + g)
    return q.astype(np.int64)


def fit_long_side(img, target):
    """Scales so that the longer side becomes target: nearest neighbour with the
    library's sample positions when shrinking, Lanczos when enlarging."""
    h, w = img.shape[:2]
    L, S = max(w, h), min(w, h)
    if L > target:
        short = max(2, int(math.trunc(target / L * S)))
        dw, dh = (target, short) if w >= h else (short, target)
        g = np.float32(np.float32(L) / np.float32(target))
        cols = np.minimum(_positions(dw, g), w - 1)
        # rows are sampled from the bottom of the picture up
        rows_b = np.minimum(_positions(dh, g), h - 1)
        rows = (h - 1 - rows_b)[::-1]
        return img[rows][:, cols]
    f = target / L + 1e-12
    dw, dh = int(math.floor(w * f)), int(math.floor(h * f))
    if (dw, dh) == (w, h):
        return img.copy()
    return cv2.resize(img, (dw, dh), interpolation=cv2.INTER_LANCZOS4)


def place(img, side):
    """Top-left of a black side x side canvas; returns (canvas, (vx, vy))."""
    c = np.zeros((side, side, 3), np.uint8)
    h, w = img.shape[:2]
    h, w = min(h, side), min(w, side)
    c[:h, :w] = img[:h, :w]
    return c, (w, h)


def detection_canvas(img, a):
    """Picture -> (canvas, valid) for working size a (a multiple of 32)."""
    r = fit_long_side(img, a)
    return place(r, canvas_side(a))
