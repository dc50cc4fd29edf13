"""Training canvases for distilling the face detector: no labels, only photos.

Two kinds, half each:
  * a helen68 photo at a random scale, cropped at random, in the top-left of
    the canvas (sometimes narrower or lower than the canvas, as in detection);
  * a composite: a helen68 photo as background with several celeba-ids and
    utkface face crops pasted on it at random sizes from 16 to 400 pixels.
Every helen68 and celeba-ids photo is drawn (the held-out part of
common/detector_split.py too); of utkface, every third crop of the sorted
archive from the first, up to 6,000 (never the held-out ones).
Every draw depends only on the generator passed in, so a step's batch is the
same whenever it is made (runs can stop and resume).
"""

import glob
import math
import os
import tarfile

import cv2
import numpy as np

cv2.setNumThreads(1)


def _decode(data):
    img = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    return cv2.cvtColor(img, cv2.COLOR_BGR2RGB)


class Sources:
    """Encoded photos held in memory (decoded when drawn)."""

    def __init__(self, datasets, utk_limit=6000):
        helen = sorted(glob.glob(os.path.join(datasets, "helen68", "*.jpg")))
        self.helen = [open(p, "rb").read() for p in helen]
        skip = set()
        nf = os.path.join(datasets, "celeba-ids", "no_face.txt")
        if os.path.exists(nf):
            for line in open(nf):
                if line.strip() and not line.startswith("#"):
                    skip.add(line.split()[0])
        celeba = sorted(glob.glob(os.path.join(datasets, "celeba-ids", "images", "*.jpg")))
        self.faces = [open(p, "rb").read() for p in celeba if os.path.basename(p) not in skip]
        self.n_celeba = len(self.faces)
        with tarfile.open(os.path.join(datasets, "utkface", "images.tar.gz")) as tf:
            members = sorted((m for m in tf.getmembers() if m.isfile() and m.name.endswith(".jpg")),
                             key=lambda m: m.name)
            step = max(1, len(members) // utk_limit)
            for m in members[::step][:utk_limit]:
                self.faces.append(tf.extractfile(m).read())
        self.n_utk = len(self.faces) - self.n_celeba

    def describe(self):
        return "%d helen68 photos, %d celeba-ids crops, %d utkface crops" % (
            len(self.helen), self.n_celeba, self.n_utk)


def _scaled(img, f, rng):
    h, w = img.shape[:2]
    nw, nh = max(1, int(round(w * f))), max(1, int(round(h * f)))
    if f < 1:
        interp = cv2.INTER_NEAREST if rng.random() < 0.5 else cv2.INTER_AREA
    else:
        interp = cv2.INTER_LANCZOS4 if rng.random() < 0.5 else cv2.INTER_LINEAR
    return cv2.resize(img, (nw, nh), interpolation=interp)


def _random_crop(img, cw, ch, rng):
    h, w = img.shape[:2]
    x = int(rng.integers(0, max(1, w - cw + 1)))
    y = int(rng.integers(0, max(1, h - ch + 1)))
    return img[y:y + ch, x:x + cw]


def _photo(src, side, rng):
    img = _decode(src.helen[int(rng.integers(len(src.helen)))])
    h, w = img.shape[:2]
    # long side of the scaled photo from a third of the canvas to 2.5 canvases
    target = side * math.exp(rng.uniform(math.log(0.35), math.log(2.5)))
    img = _scaled(img, target / max(w, h), rng)
    return _random_crop(img, side, side, rng)


def _paste_faces(bg, src, rng):
    h, w = bg.shape[:2]
    out = bg.astype(np.float32)
    for _ in range(int(rng.integers(1, 9))):
        face = _decode(src.faces[int(rng.integers(len(src.faces)))])
        size = int(round(math.exp(rng.uniform(math.log(16), math.log(400)))))
        size = min(size, w, h)
        if size < 8:
            continue
        f = _scaled(face, size / face.shape[1], rng).astype(np.float32)
        if rng.random() < 0.5:
            f = f[:, ::-1]
        _blend(out, f, rng)
    return np.clip(out + 0.5, 0, 255).astype(np.uint8)


def _blend(out, f, rng):
    """Pastes f on out (float, in place) at a random place, edges feathered."""
    h, w = out.shape[:2]
    fh, fw = f.shape[:2]
    # feathered edges so the paste has no hard frame
    ramp = max(1.0, 0.08 * fw)
    yy = np.minimum(np.arange(fh), np.arange(fh)[::-1])[:, None]
    xx = np.minimum(np.arange(fw), np.arange(fw)[::-1])[None, :]
    alpha = np.clip(np.minimum(yy, xx) / ramp, 0, 1)[..., None].astype(np.float32)
    # allowed to stick out of the picture a little
    x = int(rng.integers(-fw // 4, w - 3 * fw // 4 + 1))
    y = int(rng.integers(-fh // 4, h - 3 * fh // 4 + 1))
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(w, x + fw), min(h, y + fh)
    if x1 <= x0 or y1 <= y0:
        return
    fa = f[y0 - y:y1 - y, x0 - x:x1 - x]
    aa = alpha[y0 - y:y1 - y, x0 - x:x1 - x]
    out[y0:y1, x0:x1] = out[y0:y1, x0:x1] * (1 - aa) + fa * aa


def draw_canvas(src, side, rng):
    """One training canvas: (side x side x 3 uint8 R-G-B, (vx, vy))."""
    if rng.random() < 0.5:
        pic = _photo(src, side, rng)
    else:
        bg = _photo(src, side, rng)
        pic = _paste_faces(bg, src, rng)
    if rng.random() < 0.5:
        pic = pic[:, ::-1]
    if rng.random() < 0.1:
        g = cv2.cvtColor(np.ascontiguousarray(pic), cv2.COLOR_RGB2GRAY)
        pic = np.repeat(g[..., None], 3, 2)
    if rng.random() < 0.3:
        gain = rng.uniform(0.7, 1.3)
        bias = rng.uniform(-25, 25)
        pic = np.clip(pic.astype(np.float32) * gain + bias, 0, 255).astype(np.uint8)
    h, w = pic.shape[:2]
    # as in detection: sometimes the picture covers less of the canvas
    if rng.random() < 0.4:
        if rng.random() < 0.5:
            w = int(rng.integers(max(32, side // 3), side + 1))
        else:
            h = int(rng.integers(max(32, side // 3), side + 1))
    h, w = min(h, pic.shape[0]), min(w, pic.shape[1])
    canvas = np.zeros((side, side, 3), np.uint8)
    canvas[:h, :w] = pic[:h, :w]
    return canvas, (w, h)
