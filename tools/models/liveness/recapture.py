"""Synthetic re-captures of a photo: what a camera sees when the face in
front of it is a screen or a print instead of a person. Every re-capture
carries a capture pattern (screen pixel grid and its moire, or print
halftone) and, at random, a colour cast, blur, JPEG re-compression and
glare. Works on whole pictures (H x W x 3 uint8, R-G-B)."""
import cv2
import numpy as np


def screen(img, rng):
    """Sub-pixel stripes of an LCD photographed at a slightly different
    scale and angle: the camera samples the pixel grid, which aliases into
    moire. Each camera pixel averages two point samples of the screen."""
    h, w = img.shape[:2]
    k = 3  # screen sub-pixel cells per picture pixel
    mask = np.zeros((k, k, 3), np.float32)
    for c in range(3):
        mask[:, c, c] = 1.0
    mask[k - 1, :, :] *= rng.uniform(0.3, 0.7)  # dark row between pixel rows
    angle = np.deg2rad(rng.uniform(-4, 4))
    per_pixel = k * rng.uniform(0.93, 1.07)  # screen cells per camera pixel
    src = img.astype(np.float32)
    out = np.zeros((h, w, 3), np.float32)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    for d in (0.25, 0.75):
        u, v = xx + d - w / 2, yy + d - h / 2
        sx = (np.cos(angle) * u - np.sin(angle) * v) * per_pixel + w * k / 2
        sy = (np.sin(angle) * u + np.cos(angle) * v) * per_pixel + h * k / 2
        cx, cy = np.floor(sx).astype(np.int32), np.floor(sy).astype(np.int32)
        px = np.clip(cx // k, 0, w - 1)
        py = np.clip(cy // k, 0, h - 1)
        out += src[py, px] * mask[cy % k, cx % k]
    out *= 0.5 * rng.uniform(2.0, 2.6)
    # How much of the grid survives depends on focus and distance: from
    # faint to plain.
    strength = rng.uniform(0.15, 0.7)
    out = cv2.GaussianBlur(src * (1 - strength) + out * strength, (0, 0), rng.uniform(0.4, 0.9))
    gamma = rng.uniform(0.8, 1.25)
    return 255.0 * np.power(np.clip(out / 255.0, 0, 1), gamma)


def halftone(img, rng):
    """A four-colour print: one rotated dot screen per ink."""
    h, w = img.shape[:2]
    period = rng.uniform(2.5, 5.0)
    f = img.astype(np.float32) / 255.0
    k = 1 - f.max(axis=2)
    cmy = (1 - f - k[..., None]) / np.maximum(1 - k[..., None], 1e-3)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    inks = []
    for i, ang in enumerate(np.deg2rad([15, 75, 0, 45])):
        ang += rng.uniform(-0.05, 0.05)
        u = xx * np.cos(ang) + yy * np.sin(ang)
        v = -xx * np.sin(ang) + yy * np.cos(ang)
        screen_ = 0.5 + 0.25 * (np.cos(2 * np.pi * u / period) + np.cos(2 * np.pi * v / period))
        amount = cmy[..., i] if i < 3 else k
        inks.append((amount > screen_).astype(np.float32))
    c, m, y, kk = inks
    paper = rng.uniform(0.9, 1.0, size=3)
    rgb = np.stack([(1 - c), (1 - m), (1 - y)], axis=2) * (1 - kk[..., None]) * paper
    rgb = cv2.GaussianBlur(rgb, (0, 0), rng.uniform(0.5, 1.0))
    contrast = rng.uniform(0.75, 0.95)
    rgb = 0.5 + (rgb - 0.5) * contrast
    strength = rng.uniform(0.35, 0.9)
    return np.clip(f * (1 - strength) + rgb * strength, 0, 1) * 255.0


def colour_cast(img, rng):
    gains = rng.uniform(0.8, 1.2, size=3)
    return img * gains + rng.uniform(-15, 15, size=3)


def blur(img, rng):
    return cv2.GaussianBlur(img, (0, 0), rng.uniform(0.7, 2.0))


def glare(img, rng):
    h, w = img.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    cx, cy = rng.uniform(0, w), rng.uniform(0, h)
    sx, sy = rng.uniform(0.1, 0.4) * w, rng.uniform(0.1, 0.4) * h
    blob = np.exp(-(((xx - cx) / sx) ** 2 + ((yy - cy) / sy) ** 2))
    strength = rng.uniform(0.3, 0.8)
    return img + (255.0 - img) * (strength * blob)[..., None]


def jpeg(img, rng):
    q = int(rng.integers(30, 76))
    ok, enc = cv2.imencode(".jpg", cv2.cvtColor(np.clip(img, 0, 255).astype(np.uint8), cv2.COLOR_RGB2BGR),
                           [cv2.IMWRITE_JPEG_QUALITY, q])
    return cv2.cvtColor(cv2.imdecode(enc, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB).astype(np.float32)


def recapture(img, rng):
    """One synthetic re-capture of an R-G-B uint8 picture."""
    out = screen(img, rng) if rng.random() < 0.5 else halftone(img, rng)
    if rng.random() < 0.6:
        out = colour_cast(out, rng)
    if rng.random() < 0.5:
        out = blur(out, rng)
    if rng.random() < 0.4:
        out = glare(out, rng)
    if rng.random() < 0.6:
        out = jpeg(out, rng)
    return np.clip(out, 0, 255).astype(np.uint8)
