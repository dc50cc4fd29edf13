"""The face detector's network in PyTorch, as the library runs it.

The same module serves three roles:
  * the library's network (max pools in the inception pool branch, raw
    R-G-B bytes 0..255 in, the library's anchor order and prior boxes, and
    the library's handling of the picture's valid extent inside the canvas);
  * the teacher (average pools, B-G-R minus means in, i.e. the original
    FaceBoxes weights exactly as published);
  * the self-check against the ONNX graph (average pools, our input form).

Weights are held under the library's layer names ("conv1",
"inception2.conv5", "multilbox.loc_layers.0", ...) in PyTorch's
[out, in, kh, kw] order with R-G-B input channels for conv1.
"""

import os

import numpy as np
import torch
import torch.nn.functional as F

import zeva_model_file as zmf

MEAN_RGB = (123.0, 117.0, 104.0)  # the original network subtracts B-G-R (104, 117, 123)

# (name, kernel, in, out, stride), the registry's layer table
LAYERS = [(n, k, i, o, s) for n, k, i, o, s in zmf.LAYER_TABLE]
LAYER_SHAPES = {n: (o, i, k, k) for n, k, i, o, s in LAYERS}
LAYER_STRIDES = {n: s for n, k, i, o, s in LAYERS}

GRIDS = (32, 16, 8)      # cells per side of each head on the 1024 reference canvas
ANCHORS = (21, 1, 1)
CELL = (32, 64, 128)


def _key(name):
    return name.replace(".", "_")


def prior_boxes():
    """The 21,824 prior rows (cx, cy, w, h) as fractions of 1024, library order."""
    return zmf.generate_prior_boxes().astype(np.float32)


def layers_from_model_file(path):
    """A detection model file -> dict name -> (weight [o,i,k,k], bias)."""
    layers, boxes = zmf.read_model_file(path)
    if boxes is None or np.abs(np.asarray(boxes) - zmf.generate_prior_boxes()).max() > 1e-6:
        raise ValueError(path + ": prior boxes differ from the detector's")
    return {n: (np.ascontiguousarray(np.transpose(w, (0, 3, 1, 2))), np.array(b)) for n, (b, w) in layers.items()}


def write_model_file(layers, path):
    """dict name -> (weight [o,i,k,k], bias) -> a detection model file."""
    out = {n: (np.asarray(b, "<f4"), np.ascontiguousarray(np.transpose(w, (0, 2, 3, 1))).astype("<f4"))
           for n, (w, b) in layers.items()}
    tmp = path + ".tmp"
    size = zmf.write_model_file(tmp, out, zmf.generate_prior_boxes())
    os.replace(tmp, path)
    return size


def head_count(side):
    """Heads the network runs on a canvas: the second only above 128 pixels,
    the third only above 256 (DetectorNet.forward, as the library's pass)."""
    return 1 + (side > 128) + (side > 256)


def canvas_priors(side):
    """Prior rows (in canvas pixels) for the cells of a canvas of the given side,
    in the order of DetectorNet's outputs (head, cell row, cell column, anchor)."""
    table = prior_boxes() * 1024.0
    out = []
    offset = 0
    for k in range(head_count(side)):
        g, a = GRIDS[k], ANCHORS[k]
        n = side // CELL[k]
        blk = table[offset:offset + g * g * a].reshape(g, g, a, 4)[:n, :n]
        out.append(blk.reshape(-1, 4))
        offset += g * g * a
    return np.concatenate(out, 0)


def canvas_cell_valid(side, vx, vy):
    """Boolean per output prior: its cell lies inside the valid extent (vx, vy)
    of a picture placed at the canvas' top-left corner."""
    out = []
    v = [vx, vy]
    # extents through the strides 4, 2, 2, 2 (head 0), 2 (head 1), 2 (head 2)
    for s in (4, 2, 2, 2):
        v = [(t - 1) // s + 1 for t in v]
    exts = [list(v)]
    for _ in range(2):
        v = [(t - 1) // 2 + 1 for t in v]
        exts.append(list(v))
    for k in range(head_count(side)):
        n = side // CELL[k]
        ys, xs = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
        ok = (xs < exts[k][0]) & (ys < exts[k][1])
        out.append(np.repeat(ok.reshape(-1), ANCHORS[k]))
    return np.concatenate(out, 0)


def _mask(n, h, w, vx, vy, device):
    """[n,1,h,w] mask of the valid extents (vx, vy are per-sample int tensors)."""
    ys = torch.arange(h, device=device).view(1, 1, h, 1)
    xs = torch.arange(w, device=device).view(1, 1, 1, w)
    return ((ys < vy.view(n, 1, 1, 1)) & (xs < vx.view(n, 1, 1, 1))).float()


def _shrink(v, s):
    return torch.div(v - 1, s, rounding_mode="floor") + 1


class DetectorNet(torch.nn.Module):
    """pool: "max" (the library) or "avg" (the original network).
    input_form: "rgb" (bytes as they are) or "bgr_mean" (the original: the
    bytes minus the channel means, so that the zero padding of conv1 stands for
    pixels equal to the means). The conv1 bias stored is always the one for
    raw bytes; in "bgr_mean" form the mean contribution is added back.
    use_valid: apply the library's handling of the area beyond the picture."""

    def __init__(self, pool="max", input_form="rgb", use_valid=True):
        super().__init__()
        self.pool = pool
        self.input_form = input_form
        self.use_valid = use_valid
        self.conv1_border_from_mean_form = False
        self.stem_frozen = False  # no gradients for conv1 and conv2
        self.w = torch.nn.ParameterDict()
        self.b = torch.nn.ParameterDict()
        for n, k, i, o, s in LAYERS:
            self.w[_key(n)] = torch.nn.Parameter(torch.zeros(o, i, k, k))
            self.b[_key(n)] = torch.nn.Parameter(torch.zeros(o))

    # ---- weights -------------------------------------------------------
    def load_layers(self, layers):
        """layers: dict layer name -> (weight [o,i,k,k] ndarray, bias ndarray)."""
        with torch.no_grad():
            for n, (w, b) in layers.items():
                self.w[_key(n)].copy_(torch.as_tensor(np.array(w, np.float32)))
                self.b[_key(n)].copy_(torch.as_tensor(np.array(b, np.float32)))

    def layers(self):
        return {n: (self.w[_key(n)].detach().cpu().numpy().copy(),
                    self.b[_key(n)].detach().cpu().numpy().copy()) for n, *_ in LAYERS}

    def _conv(self, x, name, bias=None):
        k = self.w[_key(name)].shape[-1]
        return F.conv2d(x, self.w[_key(name)], self.b[_key(name)] if bias is None else bias,
                        stride=LAYER_STRIDES[name], padding=k // 2)

    # ---- forward -------------------------------------------------------
    @staticmethod
    def _crelu_pool(x):
        x = F.relu(torch.cat([x, -x], 1))
        return F.max_pool2d(x, 3, 2, padding=1)

    def _pool3(self, x):
        if self.pool == "max":
            return F.max_pool2d(x, 3, 1, padding=1)
        return F.avg_pool2d(x, 3, 1, padding=1, count_include_pad=True)

    def _stem(self, canvas, valid, use_valid):
        """conv1, rectified pooling, conv2, rectified pooling."""
        n = canvas.shape[0]
        dev = canvas.device
        if use_valid:
            vx = valid[:, 0].to(dev).long()
            vy = valid[:, 1].to(dev).long()

        def mask_of(t, vx, vy):
            return _mask(n, t.shape[2], t.shape[3], vx, vy, dev)

        if self.input_form == "bgr_mean":
            mean = torch.tensor(MEAN_RGB, device=dev).view(1, 3, 1, 1)
            wt = self.w["conv1"]
            b_orig = self.b["conv1"] + (wt * mean).sum((1, 2, 3))
            x = self._conv(canvas - mean, "conv1", bias=b_orig)
        else:
            x = self._conv(canvas, "conv1")
            if self.conv1_border_from_mean_form:
                # self-check only: conv1's first output row and column as the
                # original computes them (its padding stands for mean pixels)
                mean = torch.tensor(MEAN_RGB, device=dev).view(1, 3, 1, 1)
                wt = self.w["conv1"]
                b_orig = self.b["conv1"] + (wt * mean).sum((1, 2, 3))
                xo = self._conv(canvas - mean, "conv1", bias=b_orig)
                self.conv1_diff_inside = (x - xo)[:, :, 1:, 1:].abs().max().item()
                x = x.clone()
                x[:, :, 0, :] = xo[:, :, 0, :]
                x[:, :, :, 0] = xo[:, :, :, 0]
        if use_valid:
            vx, vy = _shrink(vx, 4), _shrink(vy, 4)
            x = x * mask_of(x, vx, vy)  # the byte kernel writes 0 beyond the picture
        x = self._crelu_pool(x)
        if use_valid:
            vx, vy = _shrink(vx, 2), _shrink(vy, 2)
        x = self._conv(x, "conv2")
        if use_valid:
            vx, vy = _shrink(vx, 2), _shrink(vy, 2)
            m = mask_of(x, vx, vy)  # the by-depth kernel leaves its bias beyond the picture
            x = x * m + (1 - m) * self.b["conv2"].view(1, -1, 1, 1)
        x = self._crelu_pool(x)
        return x

    def forward(self, canvas, valid=None):
        """canvas: [N,3,S,S] float, R-G-B bytes 0..255. valid: [N,2] ints (vx, vy)
        or None for the whole canvas. Returns (conf logits [N,P,2], loc [N,P,4])
        over the canvas' priors in the order of canvas_priors(S)."""
        n, _, h, w = canvas.shape
        dev = canvas.device
        use_valid = self.use_valid and valid is not None

        def mask_of(t, vx, vy):
            return _mask(n, t.shape[2], t.shape[3], vx, vy, dev)

        with torch.set_grad_enabled(torch.is_grad_enabled() and not self.stem_frozen):
            x = self._stem(canvas, valid, use_valid)
        if use_valid:
            vx, vy = _shrink(valid[:, 0].to(dev).long(), 32), _shrink(valid[:, 1].to(dev).long(), 32)
            m32 = mask_of(x, vx, vy)
            v32 = (vx, vy)
        for blk in (1, 2, 3):
            p = "inception%d." % blk
            b0 = F.relu(self._conv(x, p + "conv1"))
            b1 = F.relu(self._conv(self._pool3(x), p + "conv2"))
            t = F.relu(self._conv(x, p + "conv3"))
            if use_valid:
                t = t * m32
            b2 = F.relu(self._conv(t, p + "conv4"))
            t = F.relu(self._conv(x, p + "conv5"))
            if use_valid:
                t = t * m32
            t = F.relu(self._conv(t, p + "conv6"))
            if use_valid:
                t = t * m32
            b3 = F.relu(self._conv(t, p + "conv7"))
            x = torch.cat([b0, b1, b2, b3], 1)
            if use_valid:
                x = x * m32
        heads = [x]
        # the extra levels: stride 64 from 129 pixels on, stride 128 from 257
        t = x
        if use_valid:
            m, (vx, vy) = m32, v32
        for level, smaller in ((3, 128), (4, 256)):
            if max(h, w) <= smaller:
                break
            t = F.relu(self._conv(t, "conv%d_1" % level))
            if use_valid:
                t = t * m
            t = F.relu(self._conv(t, "conv%d_2" % level))
            if use_valid:
                vx, vy = _shrink(vx, 2), _shrink(vy, 2)
                m = mask_of(t, vx, vy)
                t = t * m + (1 - m) * self.b["conv%d_2" % level].view(1, -1, 1, 1)
            heads.append(t)
        confs, locs = [], []
        for k, t in enumerate(heads):
            c = self._conv(t, "multilbox.conf_layers.%d" % k)
            l = self._conv(t, "multilbox.loc_layers.%d" % k)
            confs.append(c.permute(0, 2, 3, 1).reshape(n, -1, 2))
            locs.append(l.permute(0, 2, 3, 1).reshape(n, -1, 4))
        return torch.cat(confs, 1), torch.cat(locs, 1)


def decode(loc, priors):
    """loc [...,P,4] offsets, priors [P,4] (cx, cy, w, h) -> boxes x1,y1,x2,y2."""
    pc = priors[..., :2]
    ps = priors[..., 2:]
    c = loc[..., :2] * 0.1 * ps + pc
    s = ps * torch.exp(loc[..., 2:] * 0.2)
    return torch.cat([c - s / 2, c + s / 2], -1)
