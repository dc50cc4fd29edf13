"""Logistic regression over the one-hot (point, window cell) -> LBP code
features with weights shared across window cells, trained with PyTorch.

With some 20,000 faces for 1.9 million weights a head, a plain regression
learns mostly noise in the rarely seen (point, cell, code) triples. Here the
weight of a triple is the sum of three learned terms:

  fine[point, cell, code] + block[point, 5 x 5 cell block, code] + point[point, code]

each with its own L2 penalty. The block and point terms act like LBP
histograms over regions, which need far fewer faces to learn; the fine term
only adds what the data really shows at single cells. The sum is still one
weight per triple, so the tables keep the library's form exactly.

Weights are held in table units (logit = sum / 1280 + offset). The last
epochs round the summed weights to the int8 steps in the forward pass
(straight-through gradient), so the rounded tables are the ones the loss was
minimised for. The L2 penalties are Gaussian priors on table units, per face.

Training runs in PyTorch's deterministic mode, so a rerun gives the same
bytes: the backward of the block and point look-ups (index_put_ with
accumulate) otherwise adds on several threads with atomic float additions in
whatever order the threads reach them, which moves a few rounded weights by
a step from run to run. In deterministic mode it adds serially, in index
order; the other sums of a step (embedding_bag's backward, sorted by index;
the loss and the penalties) already have a fixed order.
"""
import time

import numpy as np
import torch
import torch.nn.functional as F

import attribute_data as D

SCALE = 1280.0


def log(msg):
    print(time.strftime("%H:%M:%S"), msg, flush=True)


def _maps():
    """Block and point index of every flat weight index."""
    cell = np.arange(D.CELLS)
    r, c = cell // 15, cell % 15
    block = (r // 5) * 3 + c // 5
    pt = np.arange(D.POINTS)[:, None, None]
    code = np.arange(D.CODES)[None, None, :]
    to_block = (pt * 9 + block[None, :, None]) * D.CODES + code
    to_point = pt * D.CODES + code + 0 * block[None, :, None]
    return torch.from_numpy(to_block.reshape(-1)), torch.from_numpy(to_point.reshape(-1))


class PooledModel(torch.nn.Module):
    def __init__(self, heads):
        super().__init__()
        n = D.POINTS * D.FEATURES_PER_POINT
        self.fine = torch.nn.Parameter(torch.zeros(n, heads))
        self.block = torch.nn.Parameter(torch.zeros(D.POINTS * 9 * D.CODES, heads))
        self.point = torch.nn.Parameter(torch.zeros(D.POINTS * D.CODES, heads))
        self.intercept = torch.nn.Parameter(torch.zeros(heads))
        self.to_block, self.to_point = _maps()
        self.quantised = False

    def weights(self):
        w = self.fine + self.block[self.to_block] + self.point[self.to_point]
        w = torch.clamp(w, -127.0, 127.0)
        if self.quantised:
            w = w + (torch.round(w) - w).detach()
        return w

    def logits(self, idx, bias, offset, w=None):
        """idx: int64 [batch, k] flat weight indexes of the faces."""
        w = self.weights() if w is None else w
        s = F.embedding_bag(idx, w, mode="sum")
        return (s + bias + self.intercept) / SCALE + offset


def _indexes(codes):
    return torch.from_numpy(D.feature_indexes(codes).astype(np.int64))


def predict(model, codes, bias, offset):
    with torch.no_grad():
        w = model.weights()
        out = [model.logits(_indexes(codes[s:s + 512]), bias, offset, w) for s in range(0, len(codes), 512)]
    return torch.cat(out).numpy()


def train(name, codes, labels, bias, offset, epochs=3, qepochs=1, lr=0.1, l2=(0.005, 0.00005, 0.00001), batch=256,
          val=None, seed=D.SEED, threads=2):
    """codes [n, 14850] uint8, labels [n, heads] float in [0, 1]. l2: penalties
    of the fine, block and point terms (times the squared table units, over
    the faces). Returns the model, its float weights before rounding and
    the intercept (table units)."""
    torch.manual_seed(seed)
    torch.set_num_threads(threads)
    torch.use_deterministic_algorithms(True)
    heads = labels.shape[1]
    model = PooledModel(heads)
    opt = torch.optim.Adam([{"params": [model.fine, model.block, model.point]},
                            {"params": [model.intercept], "lr": lr * 20}], lr=lr)
    n = len(codes)
    rng = np.random.default_rng(seed)
    y_all = torch.from_numpy(labels.astype(np.float32))
    steps = (epochs + qepochs) * ((n + batch - 1) // batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=lr, total_steps=steps, pct_start=0.1)
    float_w = float_i = None
    for ep in range(epochs + qepochs):
        model.quantised = ep >= epochs
        order = rng.permutation(n)
        tot = 0.0
        for s in range(0, n, batch):
            b = order[s:s + batch]
            idx = _indexes(codes[b])
            out = model.logits(idx, bias, offset)
            loss = F.binary_cross_entropy_with_logits(out, y_all[b])
            reg = (l2[0] * model.fine.pow(2).sum() + l2[1] * model.block.pow(2).sum()
                   + l2[2] * model.point.pow(2).sum()) / n
            opt.zero_grad()
            (loss + reg).backward()
            opt.step()
            sched.step()
            tot += float(loss) * len(b)
        msg = f"{name} epoch {ep} {'int8' if model.quantised else 'float'} train loss {tot / n:.4f}"
        if val is not None:
            out = predict(model, val[0], bias, offset)
            acc = np.mean((out > 0) == (val[1] > 0.5), 0)
            msg += " held-out acc " + " ".join(f"{a:.4f}" for a in acc)
        log(msg)
        if ep == epochs - 1:
            with torch.no_grad():
                float_w = model.weights().numpy().copy()
                float_i = model.intercept.numpy().copy()
    model.quantised = True
    return model, float_w, float_i


def table_weights(model):
    """Rounded weights [features, heads] in table units and intercept (table units)."""
    with torch.no_grad():
        return torch.round(model.weights()).numpy(), model.intercept.numpy().copy()
