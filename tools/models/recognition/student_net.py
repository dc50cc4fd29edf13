"""The library's recognition network in PyTorch, as trained and as exported.

Training form: the later convolutions and fc1 are followed by BatchNorm, then
the max-feature-map step; the input is the contrast-stretched crop divided by 255.
Export folds each BatchNorm into its layer, the /255 into the first layer and
a norm scale into fc1, and writes the ten layers in the library's table order
(weights in PyTorch's native [out, in, kh, kw] order, then the biases) as
little-endian float32: data/recognition_weights.bin.
"""
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

# (name, in, out, kernel, MFM ways, pool after)
CONV_LAYERS = [
    ("features.0", 1, 96, 5, 2, True),
    ("features.2.conv_a", 48, 96, 1, 2, False),
    ("features.2.conv", 48, 192, 3, 4, True),
    ("features.4.conv_a", 48, 96, 1, 4, False),
    ("features.4.conv", 24, 384, 3, 4, True),
    ("features.6.conv_a", 96, 192, 1, 4, False),
    ("features.6.conv", 48, 256, 3, 4, False),
    ("features.7.conv_a", 64, 128, 1, 4, False),
    ("features.7.conv", 32, 256, 3, 2, True),
]
# The library's table order: the byte order of the names.
EXPORT_ORDER = ["fc1", "features.0", "features.2.conv", "features.2.conv_a", "features.4.conv",
                "features.4.conv_a", "features.6.conv", "features.6.conv_a", "features.7.conv",
                "features.7.conv_a"]
WEIGHT_FLOATS = 2749952


class _MaxFeatureMap(torch.autograd.Function):
    """Max-feature-map of a channels-last map, as a maximum over the groups of
    each position's channel vector, keeping the winning group's index (one
    byte) for the backward. torch.maximum's own backward builds tie masks and
    halves (where, eq, lt, gt, div per pair of groups) and took half of a
    training step on the CPU."""

    @staticmethod
    def forward(ctx, x, ways):
        n, channels, h, w = x.shape
        groups = x.permute(0, 2, 3, 1).reshape(n, h, w, ways, channels // ways)
        out, index = groups.max(dim=3)
        ctx.save_for_backward(index.to(torch.uint8))
        ctx.ways = ways
        return out.permute(0, 3, 1, 2)

    @staticmethod
    def backward(ctx, grad):
        (index,) = ctx.saved_tensors
        g = grad.permute(0, 2, 3, 1).unsqueeze(3)
        group = torch.arange(ctx.ways, dtype=torch.uint8).view(1, 1, 1, ctx.ways, 1)
        out = torch.where(index.unsqueeze(3) == group, g, g.new_zeros(()))
        n, h, w, ways, c = out.shape
        return out.reshape(n, h, w, ways * c).permute(0, 3, 1, 2), None


def mfm(x, ways):
    """Max-feature-map: the largest of `ways` channel groups.

    Element-wise maxima of the groups where no gradient is needed or the map
    is not channels-last (a reduction over a strided planar view took 40 % of a
    training step on the CPU)."""
    if (x.requires_grad and x.dim() == 4 and not x.is_contiguous()
            and x.is_contiguous(memory_format=torch.channels_last)):
        return _MaxFeatureMap.apply(x, ways)
    parts = x.chunk(ways, dim=1)
    out = parts[0]
    for p in parts[1:]:
        out = torch.maximum(out, p)
    return out


def contrast_stretch(u8):
    """(v - lo) * 255 // (hi - lo) per image; float tensor of whole values 0..255 in, same out."""
    n = u8.shape[0]
    flat = u8.reshape(n, -1)
    lo = flat.min(1, keepdim=True)[0]
    hi = flat.max(1, keepdim=True)[0]
    span = (hi - lo).clamp(min=1)
    out = torch.floor((flat - lo) * 255 / span)
    out = torch.where(hi > lo, out, flat)
    return out.reshape(u8.shape)


class StudentNet(nn.Module):
    def __init__(self, batchnorm=True):
        super().__init__()
        self.convs = nn.ModuleDict()
        self.bns = nn.ModuleDict()
        for name, cin, cout, k, _, _ in CONV_LAYERS:
            key = name.replace(".", "_")
            self.convs[key] = nn.Conv2d(cin, cout, k, padding=k // 2)
            # BatchNorm on the 24 x 24 and 12 x 12 maps only: on the large
            # early maps it costs more than the convolutions on a CPU.
            if batchnorm and not name.startswith(("features.0", "features.2")):
                self.bns[key] = nn.BatchNorm2d(cout)
        self.fc1 = nn.Linear(4608, 512)
        self.bn_fc1 = nn.BatchNorm1d(512) if batchnorm else None

    def forward(self, x):
        """x: N x 1 x 96 x 96, the stretched crop / 255. Returns the 256 raw values."""
        for name, _, _, _, ways, pool in CONV_LAYERS:
            key = name.replace(".", "_")
            x = self.convs[key](x)
            if key in self.bns:
                x = self.bns[key](x)
            x = mfm(x, ways)
            if pool:
                x = F.max_pool2d(x, 2, 2)
        x = self.fc1(x.flatten(1))
        if self.bn_fc1 is not None:
            x = self.bn_fc1(x)
        return mfm(x, 2)


def _fold(w, b, bn):
    if bn is None:
        return w, b
    s = bn.weight / torch.sqrt(bn.running_var + bn.eps)
    shape = [-1] + [1] * (w.dim() - 1)
    return w * s.view(shape), (b - bn.running_mean) * s + bn.bias


@torch.no_grad()
def folded_layers(model, norm_scale=1.0, shift=None, dim_scale=None):
    """name -> (weight, bias) of the exported network (input: stretched bytes 0..255).

    `shift` and `dim_scale` (256 values each, optional): the descriptor
    becomes dim_scale x (descriptor + shift), then times the norm scale. The
    last step is a max of two halves of fc1, so the same value added to both
    halves' biases moves the descriptor by it, and the same positive factor
    on both halves' rows scales it, exactly.
    """
    model = model.eval()
    out = {}
    for name, *_ in CONV_LAYERS:
        key = name.replace(".", "_")
        conv = model.convs[key]
        w, b = _fold(conv.weight.detach().clone(), conv.bias.detach().clone(), model.bns[key] if key in model.bns else None)
        out[name] = (w, b)
    w0, b0 = out["features.0"]
    out["features.0"] = (w0 / 255.0, b0)
    w, b = _fold(model.fc1.weight.detach().clone(), model.fc1.bias.detach().clone(), model.bn_fc1)
    if shift is not None:
        v = torch.as_tensor(np.asarray(shift, dtype=np.float32))
        b = b + torch.cat([v, v])
    if dim_scale is not None:
        d = torch.as_tensor(np.asarray(dim_scale, dtype=np.float32))
        assert bool((d > 0).all())
        d = torch.cat([d, d])
        w, b = w * d.view(-1, 1), b * d
    out["fc1"] = (w * norm_scale, b * norm_scale)
    return out


def export_weights(model, path, norm_scale=1.0, shift=None, dim_scale=None):
    layers = folded_layers(model, norm_scale, shift, dim_scale)
    parts = []
    for name in EXPORT_ORDER:
        w, b = layers[name]
        parts.append(w.float().contiguous().numpy().ravel())
        parts.append(b.float().contiguous().numpy().ravel())
    blob = np.concatenate(parts).astype("<f4")
    assert blob.size == WEIGHT_FLOATS, blob.size
    blob.tofile(path)


@torch.no_grad()
def recalibrate_batchnorm(model, crops, batch=64):
    """Running statistics of every BatchNorm measured afresh on `crops`
    (stretched crops / 255, N x 1 x 96 x 96, plain, not augmented): training
    batches are augmented and hold bad crops, so their running averages
    drift from what the exported network sees."""
    bns = list(model.bns.values()) + [model.bn_fc1]
    saved = [(bn.momentum, bn.training) for bn in bns]
    for bn in bns:
        bn.reset_running_stats()
        bn.momentum = None  # cumulative average over the batches
        bn.train()
    convs_training = model.training
    model.train()
    for i in range(0, len(crops), batch):
        model(crops[i:i + batch])
    for bn, (momentum, _) in zip(bns, saved):
        bn.momentum = momentum
    model.train(convs_training)


@torch.no_grad()
def student_from_exported(path, crops):
    """A training-form StudentNet that computes what an exported file computes.

    The exported layers become the convolutions (the first one back on the
    /255 input scale); each BatchNorm is set to the mean and spread of its
    layer's output on `crops` (stretched crops / 255, N x 1 x 96 x 96), both as
    running statistics and as its affine part, so that it undoes its own
    normalisation: in training mode on these crops and in evaluation mode
    the network is the exported one, and training resumes where it stopped.
    """
    src = load_exported(path)
    model = StudentNet()
    with torch.no_grad():
        for name, *_ in CONV_LAYERS:
            key = name.replace(".", "_")
            model.convs[key].weight.copy_(src.convs[key].weight)
            model.convs[key].bias.copy_(src.convs[key].bias)
        model.convs["features_0"].weight.mul_(255.0)
        model.fc1.weight.copy_(src.fc1.weight)
        model.fc1.bias.copy_(src.fc1.bias)

    def set_bn(bn, y, dims):
        mean = y.mean(dims)
        var = y.var(dims, unbiased=False)
        bn.running_mean.copy_(mean)
        bn.running_var.copy_(var)
        bn.bias.copy_(mean)
        bn.weight.copy_(torch.sqrt(var + bn.eps))

    x = crops
    for name, _, _, _, ways, pool in CONV_LAYERS:
        key = name.replace(".", "_")
        x = model.convs[key](x)
        if key in model.bns:
            set_bn(model.bns[key], x, (0, 2, 3))
        x = mfm(x, ways)
        if pool:
            x = F.max_pool2d(x, 2, 2)
    y = model.fc1(x.flatten(1))
    set_bn(model.bn_fc1, y, (0,))
    return model


def load_exported(path):
    """A batch-norm-free StudentNet holding an exported file (input: bytes 0..255)."""
    blob = np.fromfile(path, dtype="<f4")
    assert blob.size == WEIGHT_FLOATS
    net = StudentNet(batchnorm=False)
    pos = 0
    mods = {name: net.convs[name.replace(".", "_")] for name, *_ in CONV_LAYERS}
    mods["fc1"] = net.fc1
    with torch.no_grad():
        for name in EXPORT_ORDER:
            m = mods[name]
            n = m.weight.numel()
            m.weight.copy_(torch.from_numpy(blob[pos:pos + n].copy()).view_as(m.weight))
            pos += n
            nb = m.bias.numel()
            m.bias.copy_(torch.from_numpy(blob[pos:pos + nb].copy()))
            pos += nb
    return net.eval()


@torch.no_grad()
def exported_descriptor(net, crop_u8):
    """The library's forward pass on 96 x 96 crops (uint8 N x 96 x 96): unit vectors and norms."""
    x = torch.as_tensor(crop_u8).float().unsqueeze(1)
    x = contrast_stretch(x)
    y = net(x).double()
    norm = y.norm(dim=1)
    return (y / norm.clamp(min=1e-30).unsqueeze(1)).float(), norm.float()
