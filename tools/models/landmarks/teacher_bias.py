#!/usr/bin/python3
"""The teacher network's systematic offset from the helen68 annotations.

    teacher_bias.py --teacher MODEL_DIR [--out teacher_bias.txt]

The npm landmark network follows its own annotation habits (where the jaw
line, the brows and the lip contours lie), which differ from helen68's by
several percent of the eye distance on some points. This measures the mean
offset of each of the 68 points on the helen68 training faces (never the
held-out part), made mirror-symmetric (teacher_eyes.py averages the teacher
on a face and on its mirror image), in a frame tied to the network's own
eye centres: x along its eye line, y across it, unit its eye-centre
distance. teacher_eyes.py takes it off the teacher's eye centres, so that
the eye test measures against helen68's habits as the held-out score does.
"""

import argparse
import glob
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dataset  # noqa: E402


def eye_frame(p68):
    """Origin-free frame of 68-point shapes (n, 68, 2): unit vectors along
    and across the eye line, and the eye-centre distance."""
    e0 = p68[:, 36:42].mean(1)
    e1 = p68[:, 42:48].mean(1)
    v = e1 - e0
    d = np.linalg.norm(v, axis=1)
    u = v / d[:, None]
    return u, np.stack([-u[:, 1], u[:, 0]], 1), d


def remove_bias(p68, bias):
    """Teacher points (n, 68, 2) less the teacher's offset (68, 2)."""
    u, w, d = eye_frame(p68)
    return p68 - (bias[None, :, 0:1] * d[:, None, None] * u[:, None, :] +
                  bias[None, :, 1:2] * d[:, None, None] * w[:, None, :])


def symmetrised(bias):
    """The teacher averaged on a photo and on its mirror image (turned back)
    is offset by the mean of a point's own offset and its mirror partner's
    with the along-the-eyes part reversed."""
    from teacher_eyes import MIRROR68
    partner = bias[MIRROR68] * np.array([-1.0, 1.0])
    return (bias + partner) / 2


def read_bias(path):
    return np.loadtxt(path, dtype=np.float64).reshape(68, 2)


def main():
    import eval_landmarks as ev
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--teacher", required=True)
    ap.add_argument("--out", default=os.path.join(HERE, "teacher_bias.txt"))
    ap.add_argument("--work", default=os.path.join(HERE, "work"))
    args = ap.parse_args()
    helen = os.path.abspath(os.path.join(dataset.REPO, "..", "shared", "datasets", "helen68"))
    photos = sorted(glob.glob(os.path.join(helen, "*.jpg")))
    held = dataset.held_out_split(photos)
    faces = dataset.FaceSet(os.path.join(args.work, "helen"), [p for p in photos if p not in held], mirrored=False)
    tp = ev.teacher_points(faces, args.teacher).astype(np.float64)
    u, w, d = eye_frame(tp)
    r = faces.shape68.astype(np.float64) - tp
    bias = symmetrised(-np.stack([((r * u[:, None]).sum(-1) / d[:, None]).mean(0),
                                  ((r * w[:, None]).sum(-1) / d[:, None]).mean(0)], 1))
    with open(args.out, "w") as f:
        f.write("# teacher minus helen68 annotation, per 68-point, in the teacher's eye frame "
                "(along, across; unit eye-centre distance); %d training faces\n" % len(faces))
        for bx, by in bias:
            f.write("%.5f %.5f\n" % (bx, by))
    print("%d faces; mean offset %.4f, largest %.4f eye distances -> %s"
          % (len(faces), np.linalg.norm(bias, axis=1).mean(), np.linalg.norm(bias, axis=1).max(), args.out))


if __name__ == "__main__":
    main()
