#!/usr/bin/python3
"""The npm age and gender network (@vladmandic/face-api, age_gender_model,
MIT) rebuilt in PyTorch from its weight manifest: a teacher for the gender
and age classifiers. Install the package outside the repository, as for the
landmark teacher (common/teacher68.py):

    npm install --prefix /tmp/faceapi @vladmandic/face-api
    MODEL=/tmp/faceapi/node_modules/@vladmandic/face-api/model

The network: a small Xception (3x3 convolution with stride 2, two reduction
blocks, two residual blocks of three separable convolutions, a reduction
block and a separable convolution to 512 channels: 112 -> 7), a 7 x 7
average pool, then a 512 -> 1 age regression and a 512 -> 2 softmax (male,
female). Input as for the landmark network: RGB 112 x 112, minus the mean
(122.782, 117.001, 104.298), divided by 255.

The crop is the one the package feeds it: the box of the face's 68 points
grown by 20 % of its width and height, padded to a square with black
(centred) and resized to 112 x 112. The box is put where the package's
landmark network puts those points on average relative to the library's
detector box (measured on 286 utkface and celeba-ids training photos:
centre 0.234 box widths below the box centre, 0.913 x 0.864 box widths;
spread 3-7 %); the library's detector stands in for the package's. Every
photo is also read mirrored and the two answers are averaged.

    teacher_age_gender.py --teacher MODEL_DIR --work DIR --utk-dir DIR OUT.npz

It answers on the utkface held-out part (attribute_data.py), for the
figures beside the tables (eval_attributes.py --teacher). OUT.npz: paths,
female (probability), age (years).
"""
import argparse
import os
import subprocess
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import attribute_data as D  # noqa: E402
import teacher68  # noqa: E402
from paths import BUILD  # noqa: E402
from teacher68 import _same  # noqa: E402


def _same_pool(x, stride):
    """TensorFlow 'same' 3 x 3 max pool: the padding never wins."""
    h, w = x.shape[2], x.shape[3]
    ph = max((int(np.ceil(h / stride)) - 1) * stride + 3 - h, 0)
    pw = max((int(np.ceil(w / stride)) - 1) * stride + 3 - w, 0)
    x = F.pad(x, (pw // 2, pw - pw // 2, ph // 2, ph - ph // 2), value=float("-inf"))
    return F.max_pool2d(x, 3, stride)


class AgeGender:
    def __init__(self, model_dir):
        self.t = teacher68.load_weights(model_dir, "age_gender_model")

    def _conv(self, x, name, stride, k=3):
        w = self.t[name + "/filters"].permute(3, 2, 0, 1)
        if k > 1:
            return F.conv2d(_same(x, k, stride), w, self.t[name + "/bias"], stride)
        return F.conv2d(x[:, :, ::stride, ::stride], w, self.t[name + "/bias"])

    def _sep(self, x, name):
        dw = self.t[name + "/depthwise_filter"].permute(2, 3, 0, 1)
        pw = self.t[name + "/pointwise_filter"].permute(3, 2, 0, 1)
        x = F.conv2d(_same(x, 3, 1), dw, None, 1, groups=x.shape[1])
        return F.conv2d(x, pw, self.t[name + "/bias"])

    def _reduction(self, x, name, activate=True):
        out = F.relu(x) if activate else x
        out = self._sep(out, name + "/separable_conv0")
        out = self._sep(F.relu(out), name + "/separable_conv1")
        return _same_pool(out, 2) + self._conv(x, name + "/expansion_conv", 2, k=1)

    def _main(self, x, name):
        out = self._sep(F.relu(x), name + "/separable_conv0")
        out = self._sep(F.relu(out), name + "/separable_conv1")
        out = self._sep(F.relu(out), name + "/separable_conv2")
        return out + x

    @torch.no_grad()
    def __call__(self, crops):
        """crops: (n, 112, 112, 3) uint8 RGB -> female probability (n), age (n)."""
        x = torch.from_numpy(np.asarray(crops, np.float32)).permute(0, 3, 1, 2)
        x = (x - torch.tensor(teacher68.MEAN_RGB).view(1, 3, 1, 1)) / 255.0
        x = F.relu(self._conv(x, "entry_flow/conv_in", 2))
        x = self._reduction(x, "entry_flow/reduction_block_0", activate=False)
        x = self._reduction(x, "entry_flow/reduction_block_1")
        for i in range(2):
            x = self._main(x, f"middle_flow/main_block_{i}")
        x = self._reduction(x, "exit_flow/reduction_block")
        x = F.relu(self._sep(x, "exit_flow/separable_conv"))
        x = F.avg_pool2d(x, 7, 2).reshape(len(x), -1)
        age = (x @ self.t["fc/age/weights"] + self.t["fc/age/bias"])[:, 0]
        gender = torch.softmax(x @ self.t["fc/gender/weights"] + self.t["fc/gender/bias"], 1)
        return gender[:, 1].numpy(), age.numpy()


def aligned_crop(rgb, p68, size=112):
    """The package's crop: the points' box grown by 20 %, padded to a centred
    black square, resized."""
    from PIL import Image
    lo, hi = p68.min(0), p68.max(0)
    w, h = hi - lo
    x0, y0 = lo[0] - 0.1 * w, lo[1] - 0.1 * h
    x1, y1 = x0 + 1.2 * w, y0 + 1.2 * h
    ih, iw = rgb.shape[:2]
    x0, y0 = int(max(np.floor(x0), 0)), int(max(np.floor(y0), 0))
    x1, y1 = int(min(np.ceil(x1), iw)), int(min(np.ceil(y1), ih))
    if x1 - x0 < 2 or y1 - y0 < 2:
        x0, y0, x1, y1 = 0, 0, iw, ih
    face = rgb[y0:y1, x0:x1]
    side = max(face.shape[:2])
    canvas = np.zeros((side, side, 3), np.uint8)
    oy, ox = (side - face.shape[0]) // 2, (side - face.shape[1]) // 2
    canvas[oy:oy + face.shape[0], ox:ox + face.shape[1]] = face
    return np.asarray(Image.fromarray(canvas).resize((size, size), Image.BILINEAR))


# Box of the 68 points relative to the detector's box (centre x, centre y,
# width, height in detector box widths).
POINT_BOX = (-0.009, 0.234, 0.913, 0.864)


def box_points(face):
    """Two corners standing in for the 68 points of a detected face."""
    cx, cy, fw = face
    x, y = cx + POINT_BOX[0] * fw, cy + POINT_BOX[1] * fw
    dx, dy = POINT_BOX[2] * fw / 2, POINT_BOX[3] * fw / 2
    return np.array([[x - dx, y - dy], [x + dx, y + dy]], np.float32)


def first_faces(photos, work, helper, mirror):
    """The library's first detected face (centre x, centre y, width) of every
    photo, or None where it finds none (zeva_landmark_faces, kept in work)."""
    listing = os.path.join(work, "photos.txt")
    out = os.path.join(work, "faces_m.txt" if mirror else "faces.txt")
    if not os.path.exists(out):
        with open(listing, "w") as f:
            f.writelines(p + "\n" for p in photos)
        with open(out + ".part", "w") as f:
            subprocess.run([helper] + (["--mirror"] if mirror else []) + [listing], stdout=f, check=True)
        os.replace(out + ".part", out)
    faces = []
    for line in open(out):
        kind, *values = line.split()
        if kind == "photo":
            faces.append(None)
        elif kind == "face" and faces[-1] is None:
            faces[-1] = tuple(float(v) for v in values[:3])
    assert len(faces) == len(photos), out
    return faces


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--teacher", required=True)
    ap.add_argument("--faces-helper", default=os.path.join(BUILD, "zeva_landmark_faces"))
    ap.add_argument("--work", required=True, help="folder for the detector's faces")
    ap.add_argument("--utk-dir", required=True)
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    from PIL import Image

    paths, _, held = D.utkface(a.utk_dir)
    photos = [p for p, h in zip(paths, held) if h]
    os.makedirs(a.work, exist_ok=True)
    views = [first_faces(photos, a.work, a.faces_helper, m) for m in (False, True)]
    net = AgeGender(a.teacher)
    female = np.zeros(len(photos), np.float32)
    age = np.zeros(len(photos), np.float32)
    for s in range(0, len(photos), 128):
        aligned = []
        for i in range(s, min(s + 128, len(photos))):
            rgb = np.asarray(Image.open(photos[i]).convert("RGB"))
            for pic, faces in ((rgb, views[0]), (np.ascontiguousarray(rgb[:, ::-1]), views[1])):
                # A photo without a detected face is taken as one face
                # filling the picture, as the data sets hold face crops.
                h, w = pic.shape[:2]
                face = faces[i] or (w / 2, h / 2, min(w, h) * 0.75)
                aligned.append(aligned_crop(pic, box_points(face)))
        f, g = net(np.stack(aligned))
        female[s:s + len(f) // 2] = f.reshape(-1, 2).mean(1)
        age[s:s + len(f) // 2] = g.reshape(-1, 2).mean(1)
    np.savez(a.out, paths=np.array(photos), female=female, age=age)


if __name__ == "__main__":
    main()
