#!/usr/bin/python3
"""Pseudo-labels from the npm landmark network (teacher68.py) for photos
without annotations: every photo goes through the library's detector (helper
zeva_landmark_faces, as it is and mirrored); the teacher labels the first
face it finds on the photo and on the mirrored photo, and the two answers
(the mirrored one turned back) are averaged. Faces whose two answers differ
by more than --agree of the outer-eye-corner distance are left out.

    pseudo_labels.py --teacher MODEL_DIR --name NAME PHOTO_DIR_OR_LIST [--limit N]

--start S --limit N labels only photos S to S + N - 1 of the sorted list (the
detector sees them all, once: later calls find its files and skip it), so
several processes can label parts of one set side by side.

Writes work/pseudo/NAME/: the helper's files and labels.npz, or
labels_SSSSS.npz for a part from photo S (paths and 68 points each, 0-based
picture coordinates); training reads all of them.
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

# crop of the teacher relative to the detector's square box (chosen on
# helen68 training faces: side 1.1 boxes, centre 0.2 boxes lower)
BOX_SCALE = 1.1
BOX_SHIFT = 0.2
MIRROR68 = np.array([16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                     26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                     27, 28, 29, 30, 35, 34, 33, 32, 31,
                     45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40,
                     54, 53, 52, 51, 50, 49, 48, 59, 58, 57, 56, 55,
                     64, 63, 62, 61, 60, 67, 66, 65])


def teacher_on(net, rgb, face):
    import teacher68
    cx, cy, w = face[:3]
    crop, x0, y0, side = teacher68.crop_square(rgb, cx, cy + BOX_SHIFT * w, w * BOX_SCALE)
    return crop, (x0, y0, side)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("source")
    ap.add_argument("--teacher", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--start", type=int, default=0)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--agree", type=float, default=0.06)
    ap.add_argument("--work", default=os.path.join(HERE, "work"))
    args = ap.parse_args()
    import torch
    torch.set_num_threads(args.threads)
    import teacher68
    from PIL import Image

    if os.path.isdir(args.source):
        photos = sorted(glob.glob(os.path.join(args.source, "*.jpg")))
    else:
        photos = [l.strip() for l in open(args.source) if l.strip()]
    folder = os.path.join(args.work, "pseudo", args.name)
    dataset.run_helper(photos, folder)
    plain = dataset.read_faces(os.path.join(folder, "faces.txt"))
    mirrored = dataset.read_faces(os.path.join(folder, "faces_m.txt"))
    net = teacher68.Landmark68(args.teacher)
    keep_paths, keep_pts = [], []
    batch = []

    def flush():
        if not batch:
            return
        crops = np.stack([c for item in batch for c in (item[1], item[3])])
        out = net(crops)
        for i, (path, _, fa, _, fb, pw) in enumerate(batch):
            a = out[2 * i] * fa[2] + np.array(fa[:2], np.float32)
            b = out[2 * i + 1] * fb[2] + np.array(fb[:2], np.float32)
            b = b[MIRROR68].copy()
            b[:, 0] = pw - 1 - b[:, 0]
            scale = np.linalg.norm(a[36] - a[45])
            if scale > 0 and np.linalg.norm(a - b, axis=1).mean() / scale <= args.agree:
                keep_paths.append(path)
                keep_pts.append((a + b) / 2)
        batch.clear()

    # the helper has seen them all; the teacher labels a part
    end = args.start + args.limit if args.limit else len(plain)
    plain, mirrored = plain[args.start:end], mirrored[args.start:end]
    for (path, pw, ph, faces), (_, _, _, faces_m) in zip(plain, mirrored):
        if not faces or not faces_m:
            continue
        rgb = np.asarray(Image.open(path).convert("RGB"))
        ca, fa = teacher_on(net, rgb, faces[0])
        cb, fb = teacher_on(net, np.ascontiguousarray(rgb[:, ::-1]), faces_m[0])
        batch.append((path, ca, fa, cb, fb, pw))
        if len(batch) >= 64:
            flush()
    flush()
    out = "labels_%05d.npz" % args.start if (args.start or args.limit) else "labels.npz"
    np.savez(os.path.join(folder, out), paths=np.array(keep_paths), points=np.array(keep_pts, np.float32))
    print("%s: %d photos, %d labelled (%d without a face, others left out by the agreement test)"
          % (args.name, len(photos), len(keep_paths), sum(1 for p in plain if not p[3])))


if __name__ == "__main__":
    main()
