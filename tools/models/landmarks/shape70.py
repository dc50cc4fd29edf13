"""The 70-point layout: mean shape, grid transform, start-shape placement,
the similarity between shapes, and the left-right point permutation.

Everything here works in single precision in the order the library's search
uses, so that training sees the same start shapes and samples as run time.
"""

import numpy as np

MEAN_SHAPE = np.array([
    (151.68256, 120.549934), (244.44437, 120.55025), (198.06897, 175.06256),
    (157.72028, 218.68924), (238.41937, 218.68944), (115.138016, 237.11221),
    (281.0111, 237.1049), (135.12068, 263.65216), (261.0297, 263.64725),
    (162.05122, 285.79852), (234.10135, 285.79614), (198.07542, 296.1313),
    (115.94737, 102.06126), (172.37299, 99.40008), (223.75842, 99.40008),
    (280.17813, 102.05813), (143.46771, 93.11508), (252.66068, 93.11421),
    (128.42137, 95.65559), (158.4704, 94.761154), (237.65933, 94.76079),
    (267.7058, 95.65365), (198.06654, 119.87346), (130.12636, 123.497215),
    (172.98048, 125.59154), (223.15292, 125.59065), (266.0038, 123.49668),
    (151.00844, 128.82802), (152.23601, 115.94622), (142.38525, 121.8478),
    (160.30833, 122.637146), (245.12256, 128.82822), (243.89539, 115.946976),
    (235.82071, 122.63643), (253.74411, 121.84813), (139.73079, 118.16329),
    (164.41283, 119.053), (140.04332, 127.116005), (162.42572, 127.87883),
    (231.71893, 119.052864), (256.3997, 118.163284), (233.70609, 127.878975),
    (256.08734, 127.11545), (179.47598, 163.0507), (216.66101, 163.05042),
    (168.75331, 177.97333), (227.38487, 177.97575), (182.52046, 181.64775),
    (213.61972, 181.64778), (198.0713, 190.84108), (155.59473, 191.08788),
    (240.54364, 191.08882), (145.73112, 207.37404), (250.40692, 207.37375),
    (198.07097, 208.71596), (198.07211, 247.23854), (176.19432, 210.46236),
    (219.94621, 210.46284), (174.74188, 240.44257), (221.40117, 240.44266),
    (177.17184, 217.00789), (198.07149, 217.2678), (218.96861, 217.00856),
    (176.27502, 229.69608), (198.07112, 234.39647), (219.86542, 229.69536),
    (95.29767, 156.56105), (300.84207, 156.55176), (101.963806, 199.73851),
    (294.18152, 199.73082)], dtype=np.float32)

GRID_SCALE = np.float32(0.4052949)
GRID_SHIFT_X = np.float32(-80.95144)
GRID_SHIFT_Y = np.float32(-55.95357)
GRID_COS = np.float32(1.0)
GRID_SIN = np.float32(1.51468e-05)

EYE_CONTOUR_0 = [23, 24, 27, 28, 35, 36, 37, 38]
EYE_CONTOUR_1 = [25, 26, 31, 32, 39, 40, 41, 42]


def mirror_permutation():
    """perm[i] = the point that point i becomes in a mirrored face."""
    m = MEAN_SHAPE.astype(np.float64)
    axis = m[:, 0].mean()
    flipped = np.stack([2 * axis - m[:, 0], m[:, 1]], 1)
    d = ((flipped[:, None, :] - m[None, :, :]) ** 2).sum(-1)
    perm = d.argmin(1)
    assert (perm[perm] == np.arange(70)).all(), "mirror pairing is not an involution"
    return perm


MIRROR = mirror_permutation()


def grid_shape():
    """The mean shape through the grid transform (face frame, width 100)."""
    x, y = MEAN_SHAPE[:, 0], MEAN_SHAPE[:, 1]
    gx = GRID_SCALE * (GRID_COS * x + GRID_SIN * y) + GRID_SHIFT_X
    gy = GRID_SCALE * (GRID_COS * y - GRID_SIN * x) + GRID_SHIFT_Y
    return np.stack([gx, gy], 1).astype(np.float32)


GRID_SHAPE = grid_shape()


def place(cx, cy, width, rotation_deg):
    """Start shapes for arrays of face positions: (n, 70, 2) float32.

    cx, cy, width are the integer position fields (taken as float), rotation
    in degrees; rotation turns the shape counter-clockwise in the picture."""
    cx = np.asarray(cx, np.float32).reshape(-1, 1)
    cy = np.asarray(cy, np.float32).reshape(-1, 1)
    w = np.asarray(width, np.float32).reshape(-1, 1)
    theta = (np.asarray(rotation_deg, np.float64).reshape(-1, 1) / 180.0 * 3.1415927410125732).astype(np.float32)
    c, s = np.cos(theta), np.sin(theta)
    gx, gy = GRID_SHAPE[None, :, 0], GRID_SHAPE[None, :, 1]
    rx = gx * c + gy * s
    ry = -gx * s + gy * c
    x = rx * w / np.float32(100) + cx
    y = ry * w / np.float32(100) + cy
    return np.stack([x, y], -1).astype(np.float32)


MEAN_CENTRED = (MEAN_SHAPE - MEAN_SHAPE.mean(0)).astype(np.float32)
MEAN_NORM2 = np.float32((MEAN_CENTRED.astype(np.float64) ** 2).sum())


def similarity(shapes):
    """(a, b) of the map M(d) = (a dx - b dy, b dx + a dy) from the centred
    mean shape to each centred shape; shapes (n, 70, 2)."""
    o = shapes - shapes.mean(1, keepdims=True)
    lx, ly = MEAN_CENTRED[None, :, 0], MEAN_CENTRED[None, :, 1]
    a = (lx * o[:, :, 0] + ly * o[:, :, 1]).sum(1) / MEAN_NORM2
    b = (lx * o[:, :, 1] - ly * o[:, :, 0]).sum(1) / MEAN_NORM2
    return a.astype(np.float32), b.astype(np.float32)


def apply_m(a, b, d):
    """M(d) for d (n, k, 2) with per-shape a, b (n,)."""
    a = a[:, None]
    b = b[:, None]
    return np.stack([a * d[..., 0] - b * d[..., 1], b * d[..., 0] + a * d[..., 1]], -1)


def apply_m_inverse(a, b, v):
    """M^-1(v): picture vectors back to mean-shape units."""
    n = (a * a + b * b)[:, None]
    a = a[:, None]
    b = b[:, None]
    return np.stack([(a * v[..., 0] + b * v[..., 1]) / n, (-b * v[..., 0] + a * v[..., 1]) / n], -1)


def roll_degrees(shapes):
    """The rotation the search is started with for a face whose eyes lie
    like these (positive when the right-hand eye is higher)."""
    A = shapes[:, EYE_CONTOUR_0].mean(1)
    B = shapes[:, EYE_CONTOUR_1].mean(1)
    return np.degrees(np.arctan2(B[:, 1] - A[:, 1], B[:, 0] - A[:, 0])) * -1.0
