#!/usr/bin/python3
"""Writes the teacher's eye centres for the faces of the test photos, the
yardstick of the real-model test (tests/features/fixtures/teacher_eyes.txt),
so that the test needs neither node nor the teacher's weights.

    teacher_eyes.py --teacher MODEL_DIR [--photos DIR] [--out FILE]

Every photo goes through the library's detection pass (helper
zeva_landmark_faces, the library's default working size and threshold
level). The teacher sees each face in its crop (teacher_crop), as it
is and mirrored; the two answers (the mirrored one turned back) are averaged
freed of the teacher's offset from helen68's annotation habits
(teacher_bias.py), and mapped to the
70-point layout (map68.py), whose points 0 and 1 are the eye centres. One line a face:

    PHOTO CENTERX CENTERY WIDTH EYE0X EYE0Y EYE1X EYE1Y

(the detected box's centre and width, then the eye centres, picture pixels).
"""

import argparse
import glob
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import dataset  # noqa: E402
import map68  # noqa: E402
import teacher_bias  # noqa: E402

REPO = dataset.REPO
PHOTOS = os.path.abspath(os.path.join(REPO, "..", "shared", "testdata"))
OUT = os.path.join(REPO, "tests", "features", "fixtures", "teacher_eyes.txt")
# the teacher's crop about the detector's square box, chosen on 200 helen68
# training faces (side 1.1 boxes, centre 0.2 boxes lower: NME 4.49 % there,
# the box itself 11.5 %)
BOX_SCALE = 1.1
BOX_SHIFT = 0.2
# 68-point index of each point's mirror image
MIRROR68 = np.array([16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                     26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                     27, 28, 29, 30, 35, 34, 33, 32, 31,
                     45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40,
                     54, 53, 52, 51, 50, 49, 48, 59, 58, 57, 56, 55,
                     64, 63, 62, 61, 60, 67, 66, 65])


def teacher_crop(rgb, face):
    """The teacher's square crop of a detected face (centre x, centre y,
    width) and its frame (x0, y0, side) in picture pixels."""
    import teacher68
    cx, cy, w = face[:3]
    crop, x0, y0, side = teacher68.crop_square(rgb, cx, cy + BOX_SHIFT * w, w * BOX_SCALE)
    return crop, (x0, y0, side)


def teacher_eye_centres(net, rgb, face, bias, W):
    """The teacher's two eye centres (2 x 2, picture pixels) for a detected
    face (centre x, centre y, width): its crop as it is and mirrored, the two
    answers averaged, its offset from helen68's habits taken off (bias None
    keeps it), mapped to the 70-point layout."""
    crop, (x0, y0, side) = teacher_crop(rgb, face)
    out = net(np.stack([crop, np.ascontiguousarray(crop[:, ::-1])]))
    plain, flipped = out[0], out[1][MIRROR68].copy()
    flipped[:, 0] = 1.0 - flipped[:, 0]
    p68 = ((plain + flipped) / 2 * side + np.array([x0, y0], np.float32)).astype(np.float64)
    if bias is not None:
        p68 = teacher_bias.remove_bias(p68[None], bias)[0]
    return map68.map_shape(p68, W)[:2]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--teacher", required=True)
    ap.add_argument("--photos", default=PHOTOS)
    ap.add_argument("--out", default=OUT)
    ap.add_argument("--work", default=os.path.join(HERE, "work"))
    ap.add_argument("--bias", default=os.path.join(HERE, "teacher_bias.txt"),
                    help="the teacher's offset from helen68's annotation habits, taken off ('' keeps it)")
    args = ap.parse_args()
    import teacher68
    bias = teacher_bias.read_bias(args.bias) if args.bias else None
    from PIL import Image

    photos = sorted(glob.glob(os.path.join(args.photos, "*.jpg")))
    folder = os.path.join(args.work, "testdata")
    dataset.run_helper(photos, folder)
    net = teacher68.Landmark68(args.teacher)
    W = map68.read_table()
    lines = []
    for path, pw, ph, faces in dataset.read_faces(os.path.join(folder, "faces.txt")):
        rgb = np.asarray(Image.open(path).convert("RGB"))
        for face in faces:
            eyes = teacher_eye_centres(net, rgb, face, bias, W)
            cx, cy, w = face[:3]
            lines.append("%s %d %d %d %.2f %.2f %.2f %.2f\n" % (os.path.basename(path), cx, cy, w,
                                                                eyes[0, 0], eyes[0, 1], eyes[1, 0], eyes[1, 1]))
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("# teacher eye centres: tools/models/landmarks/teacher_eyes.py\n")
        f.write("# photo centerX centerY width eye0x eye0y eye1x eye1y\n")
        f.writelines(lines)
    print("%d faces on %d photos -> %s" % (len(lines), len(photos), args.out))


if __name__ == "__main__":
    main()
