"""The teacher: the face-recognition ResNet of the npm package
@vladmandic/face-api, rebuilt in PyTorch from its weight manifest and the
package's network code (src/faceRecognitionNet/).

Input: N x 3 x 150 x 150 RGB floats 0..255 (an aligned colour face crop).
Output: N x 128 descriptors (not normalised; the package compares them by
Euclidean distance, we use their cosine).

The package is installed outside the repository, e.g.
    npm install --prefix /tmp/faceapi @vladmandic/face-api
and the folder holding face_recognition_model-weights_manifest.json is
passed as `model_dir`.
"""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from teacher68 import MEAN_RGB, load_weights  # noqa: E402


class TeacherNet(torch.nn.Module):
    def __init__(self, model_dir):
        super().__init__()
        w = load_weights(model_dir, "face_recognition_model")
        self.p = {}
        for name, t in w.items():
            if name.endswith("/filters"):
                t = t.permute(3, 2, 0, 1).contiguous()  # HWIO -> OIHW
            self.p[name] = t
        # Fold each conv's bias and scale layer into one weight and bias.
        self.layers = {}
        prefixes = sorted({n.rsplit("/conv/", 1)[0] for n in w if n.endswith("/conv/filters")})
        for pre in prefixes:
            filt = self.p[pre + "/conv/filters"]
            bias = self.p[pre + "/conv/bias"]
            sw = self.p[pre + "/scale/weights"]
            sb = self.p[pre + "/scale/biases"]
            self.layers[pre] = (filt * sw.view(-1, 1, 1, 1), bias * sw + sb)
        self.fc = self.p["fc"]  # 256 x 128
        self.eval()

    def _conv(self, x, pre, stride, relu, same):
        wt, b = self.layers[pre]
        pad = wt.shape[-1] // 2 if same else 0
        x = F.conv2d(x, wt, b, stride=stride, padding=pad)
        return F.relu(x) if relu else x

    def _residual(self, x, pre):
        out = self._conv(x, pre + "/conv1", 1, True, True)
        out = self._conv(out, pre + "/conv2", 1, False, True)
        return F.relu(out + x)

    def _residual_down(self, x, pre):
        out = self._conv(x, pre + "/conv1", 2, True, False)
        out = self._conv(out, pre + "/conv2", 1, False, True)
        pooled = F.avg_pool2d(x, 2, 2)
        if pooled.shape[2] != out.shape[2] or pooled.shape[3] != out.shape[3]:
            out = F.pad(out, (0, 1, 0, 1))  # a zero column and row at the end
        if pooled.shape[1] != out.shape[1]:
            pooled = torch.cat([pooled, torch.zeros_like(pooled)], 1)
        return F.relu(out + pooled)

    @torch.no_grad()
    def forward(self, rgb):
        mean = torch.tensor(MEAN_RGB, dtype=rgb.dtype).view(1, 3, 1, 1)
        x = (rgb - mean) / 255.0
        x = self._conv(x, "conv32_down", 2, True, False)
        x = F.max_pool2d(x, 3, 2)
        for n in ("conv32_1", "conv32_2", "conv32_3"):
            x = self._residual(x, n)
        x = self._residual_down(x, "conv64_down")
        for n in ("conv64_1", "conv64_2", "conv64_3"):
            x = self._residual(x, n)
        x = self._residual_down(x, "conv128_down")
        for n in ("conv128_1", "conv128_2"):
            x = self._residual(x, n)
        x = self._residual_down(x, "conv256_down")
        for n in ("conv256_1", "conv256_2"):
            x = self._residual(x, n)
        x = self._residual_down(x, "conv256_down_out")
        return x.mean(dim=(2, 3)) @ self.fc
