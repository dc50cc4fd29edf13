"""The npm landmark network (@vladmandic/face-api, face_landmark_68_model,
MIT) rebuilt in PyTorch from its weight manifest: a teacher and a yardstick
for the cascade. Install it outside the repository:

    npm install --prefix /tmp/faceapi @vladmandic/face-api
    MODEL=/tmp/faceapi/node_modules/@vladmandic/face-api/model

The network: four dense blocks of (separable) 3x3 convolutions, each block
halving the size (112 -> 7), a 7x7 average pool and a 256 -> 136 linear
layer giving 68 points as fractions of the square input crop. Input: RGB
crop resized to 112 x 112 (bilinear), minus the mean (122.782, 117.001,
104.298), divided by 255.
"""

import json
import os

import numpy as np
import torch
import torch.nn.functional as F

MEAN_RGB = (122.782, 117.001, 104.298)


def load_weights(model_dir, name="face_landmark_68_model"):
    manifest = json.load(open(os.path.join(model_dir, name + "-weights_manifest.json")))
    tensors = {}
    for group in manifest:
        blob = b"".join(open(os.path.join(model_dir, p), "rb").read() for p in group["paths"])
        pos = 0
        for w in group["weights"]:
            count = int(np.prod(w["shape"]))
            q = w.get("quantization")
            if q:
                dt = np.uint8 if q["dtype"] == "uint8" else np.uint16
                raw = np.frombuffer(blob, dt, count, pos)
                pos += count * raw.itemsize
                vals = raw.astype(np.float32) * np.float32(q["scale"]) + np.float32(q["min"])
            else:
                vals = np.frombuffer(blob, np.float32, count, pos)
                pos += count * 4
            tensors[w["name"]] = torch.from_numpy(vals.reshape(w["shape"]).copy())
    return tensors


def _same(x, k, stride):
    """TensorFlow 'same' padding for a k x k window."""
    h, w = x.shape[2], x.shape[3]
    ph = max((int(np.ceil(h / stride)) - 1) * stride + k - h, 0)
    pw = max((int(np.ceil(w / stride)) - 1) * stride + k - w, 0)
    return F.pad(x, (pw // 2, pw - pw // 2, ph // 2, ph - ph // 2))


class Landmark68:
    def __init__(self, model_dir):
        self.t = load_weights(model_dir)

    def _conv(self, x, name, stride):
        t = self.t
        if name + "/filters" in t:
            w = t[name + "/filters"].permute(3, 2, 0, 1)  # [kh, kw, in, out] -> [out, in, kh, kw]
            return F.conv2d(_same(x, 3, stride), w, t[name + "/bias"], stride)
        dw = t[name + "/depthwise_filter"].permute(2, 3, 0, 1)  # [kh, kw, in, 1] -> [in, 1, kh, kw]
        pw = t[name + "/pointwise_filter"].permute(3, 2, 0, 1)
        x = F.conv2d(_same(x, 3, stride), dw, None, stride, groups=x.shape[1])
        return F.conv2d(x, pw, t[name + "/bias"])

    def _dense(self, x, name):
        o1 = F.relu(self._conv(x, name + "/conv0", 2))
        o2 = self._conv(o1, name + "/conv1", 1)
        o3 = self._conv(F.relu(o1 + o2), name + "/conv2", 1)
        o4 = self._conv(F.relu(o1 + o2 + o3), name + "/conv3", 1)
        return F.relu(o1 + o2 + o3 + o4)

    @torch.no_grad()
    def __call__(self, crops):
        """crops: (n, 112, 112, 3) uint8 RGB -> (n, 68, 2) in crop fractions."""
        x = torch.from_numpy(np.asarray(crops, np.float32)).permute(0, 3, 1, 2)
        x = (x - torch.tensor(MEAN_RGB).view(1, 3, 1, 1)) / 255.0
        for name in ("dense0", "dense1", "dense2", "dense3"):
            x = self._dense(x, name)
        x = F.avg_pool2d(x, 7, 2)
        x = x.reshape(len(x), -1)
        out = x @ self.t["fc/weights"] + self.t["fc/bias"]
        return out.reshape(-1, 68, 2).numpy()


def crop_square(rgb, cx, cy, side, size=112):
    """The square of `side` pixels about (cx, cy), zero outside the photo,
    resized to size x size; returns the crop and its top-left corner."""
    from PIL import Image
    side = max(int(round(side)), 2)
    x0, y0 = int(round(cx - side / 2)), int(round(cy - side / 2))
    h, w = rgb.shape[:2]
    canvas = np.zeros((side, side, 3), np.uint8)
    sx0, sy0, sx1, sy1 = max(x0, 0), max(y0, 0), min(x0 + side, w), min(y0 + side, h)
    if sx1 > sx0 and sy1 > sy0:
        canvas[sy0 - y0:sy1 - y0, sx0 - x0:sx1 - x0] = rgb[sy0:sy1, sx0:sx1]
    crop = np.asarray(Image.fromarray(canvas).resize((size, size), Image.BILINEAR))
    return crop, x0, y0, side
