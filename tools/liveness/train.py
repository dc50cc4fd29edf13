#!/usr/bin/python3
"""Trains the built-in passive-liveness network on the crops of
make_crops.py (live photos against synthetic re-captures), measures it on
held-out photos, and exports it through the model builder in the library's
scrambled model form.

  train.py WORK_DIR [--epochs N] [--export data/liveness_model.zlm]

Resumable: WORK_DIR/checkpoint.pt holds the model, the optimiser and the
epoch; progress goes to WORK_DIR/train.log. CPU only, fixed seed."""
import argparse
import glob
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tflite"))

SEED = 1234


def same_pad(x, k, s):
    """TensorFlow's SAME padding (the smaller half before)."""
    h, w = x.shape[2], x.shape[3]
    oh, ow = -(-h // s), -(-w // s)
    ph = max((oh - 1) * s + k - h, 0)
    pw = max((ow - 1) * s + k - w, 0)
    return F.pad(x, (pw // 2, pw - pw // 2, ph // 2, ph - ph // 2))


class Block(nn.Module):
    """Depthwise 3x3 stride 2, then pointwise; batch norm folded at export."""

    def __init__(self, cin, cout):
        super().__init__()
        self.dw = nn.Conv2d(cin, cin, 3, 2, 0, groups=cin, bias=False)
        self.bn1 = nn.BatchNorm2d(cin)
        self.pw = nn.Conv2d(cin, cout, 1, 1, 0, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)

    def forward(self, x):
        x = F.relu6(self.bn1(self.dw(same_pad(x, 3, 2))))
        return F.relu6(self.bn2(self.pw(x)))


class LivenessNet(nn.Module):
    """224x224 R-G-B, raw 0..255 -> liveness score (sigmoid; high = live)."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 16, 3, 2, 0, bias=False)
        self.bn1 = nn.BatchNorm2d(16)
        self.blocks = nn.Sequential(Block(16, 32), Block(32, 64), Block(64, 64))
        self.fc = nn.Linear(64, 1)

    def forward(self, x):  # x: N,3,224,224 in 0..255
        x = F.relu6(self.bn1(self.conv1(same_pad(x / 255.0, 3, 2))))
        x = self.blocks(x)
        return self.fc(x.mean(dim=(2, 3)))  # logit


def load(work):
    imgs, labels, groups = [], [], []
    offset = 0
    for path in sorted(glob.glob(os.path.join(work, "crops_*.npz"))):
        d = np.load(path)
        imgs.append(d["images"])
        labels.append(d["labels"])
        groups.append(d["groups"] + offset)
        offset += 1000000
    return np.concatenate(imgs), np.concatenate(labels), np.concatenate(groups)


def split(groups):
    rng = np.random.default_rng(SEED)
    unique = np.unique(groups)
    held = set(rng.permutation(unique)[: len(unique) * 15 // 100].tolist())
    test = np.array([g in held for g in groups])
    return ~test, test


def batches(images, labels, idx, size, rng=None, flip=False):
    for i in range(0, len(idx), size):
        b = idx[i:i + size]
        x = torch.from_numpy(images[b]).permute(0, 3, 1, 2).float()
        if flip:
            mask = torch.from_numpy(rng.random(len(b)) < 0.5)
            x[mask] = x[mask].flip(3)
        yield x, torch.from_numpy(labels[b].astype(np.float32))


def evaluate(model, images, labels, idx):
    model.eval()
    scores = []
    with torch.no_grad():
        for x, _ in batches(images, labels, idx, 64):
            scores.append(torch.sigmoid(model(x)).squeeze(1).numpy())
    s = np.concatenate(scores)
    y = labels[idx]
    live, spoof = s[y == 1], s[y == 0]
    # Rank AUC: chance that a live crop scores above a re-capture.
    order = np.argsort(np.concatenate([live, spoof]))
    ranks = np.empty(len(order))
    ranks[order] = np.arange(1, len(order) + 1)
    auc = (ranks[: len(live)].sum() - len(live) * (len(live) + 1) / 2) / (len(live) * len(spoof))
    return {"live_accepted": float(np.mean(live >= 0.5)), "spoof_rejected": float(np.mean(spoof < 0.5)),
            "accuracy": float(np.mean((s >= 0.5) == (y == 1))), "auc": float(auc), "live": len(live),
            "spoof": len(spoof)}


def fold(conv, bn):
    """Conv weights and bias with batch norm folded in."""
    scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
    w = conv.weight * scale.reshape(-1, 1, 1, 1)
    b = bn.bias - bn.running_mean * scale
    return w.detach().numpy(), b.detach().numpy()


def export(model):
    from tflite_builder import ModelBuilder
    model.eval()
    b = ModelBuilder()
    x = b.tensor([1, 224, 224, 3], name="input")
    w, bias = fold(model.conv1, model.bn1)
    w = w / 255.0  # the network reads raw 0..255 values
    h = b.tensor([1], name="conv1")
    b.conv2d(x, b.const(w.transpose(0, 2, 3, 1)), b.const(bias), h, padding="SAME", stride=(2, 2),
             activation="RELU6")
    for i, blk in enumerate(model.blocks):
        w, bias = fold(blk.dw, blk.bn1)
        d = b.tensor([1], name="block%d_dw" % i)
        b.depthwise(h, b.const(w.transpose(1, 2, 3, 0)), b.const(bias), d, padding="SAME", stride=(2, 2),
                    activation="RELU6")
        w, bias = fold(blk.pw, blk.bn2)
        h = b.tensor([1], name="block%d_pw" % i)
        b.conv2d(d, b.const(w.transpose(0, 2, 3, 1)), b.const(bias), h, padding="VALID", activation="RELU6")
    m = b.tensor([1], name="pooled")
    b.mean(h, b.const(np.array([1, 2], dtype=np.int32)), m)
    f = b.tensor([1], name="logit")
    b.fully_connected(m, b.const(model.fc.weight.detach().numpy()), b.const(model.fc.bias.detach().numpy()), f)
    y = b.tensor([1], name="score")
    b.logistic(f, y)
    return b.finish([x], [y])


def probe_images():
    """Fixed pictures whose scores the library's tests check after export."""
    yy, xx = np.mgrid[0:224, 0:224]
    grey = np.full((224, 224, 3), 128, np.uint8)
    ramp = np.stack([xx, yy, (xx + yy) // 2], axis=2).astype(np.uint8)
    checker = (((xx // 7 + yy // 5) % 2) * 200 + 20).astype(np.uint8)[..., None].repeat(3, axis=2)
    return {"grey": grey, "ramp": ramp, "checker": checker}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--export")
    ap.add_argument("--threads", type=int, default=3)
    args = ap.parse_args()
    torch.manual_seed(SEED)
    torch.set_num_threads(args.threads)
    log = open(os.path.join(args.work, "train.log"), "a")

    def say(text):
        print(text, flush=True)
        log.write(text + "\n")
        log.flush()

    images, labels, groups = load(args.work)
    train_mask, test_mask = split(groups)
    train_idx, test_idx = np.where(train_mask)[0], np.where(test_mask)[0]
    say("crops %d (live %d); train %d, held out %d (%d photos held out)" %
        (len(labels), int(labels.sum()), len(train_idx), len(test_idx), len(np.unique(groups[test_mask]))))

    model = LivenessNet()
    opt = torch.optim.Adam(model.parameters(), lr=2e-3)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, T_max=args.epochs)
    start = 0
    ckpt = os.path.join(args.work, "checkpoint.pt")
    if os.path.exists(ckpt):
        state = torch.load(ckpt)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        start = state["epoch"]
        say("resumed after epoch %d" % start)
    # Re-captures outnumber live crops two to one: weigh the classes equally.
    pos_weight = torch.tensor(float((labels[train_idx] == 0).sum()) / float((labels[train_idx] == 1).sum()))
    for epoch in range(start, args.epochs):
        model.train()
        rng = np.random.default_rng(SEED + epoch)
        order = rng.permutation(train_idx)
        total, n = 0.0, 0
        for x, y in batches(images, labels, order, 32, rng, flip=True):
            loss = F.binary_cross_entropy_with_logits(model(x).squeeze(1), y, pos_weight=pos_weight)
            opt.zero_grad()
            loss.backward()
            opt.step()
            total += float(loss) * len(y)
            n += len(y)
        sched.step()
        torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "sched": sched.state_dict(),
                    "epoch": epoch + 1}, ckpt)
        say("epoch %d loss %.4f held-out %s" % (epoch + 1, total / n, evaluate(model, images, labels, test_idx)))

    if args.export:
        from tflite_builder import scramble
        data = export(model)
        with open(os.path.join(args.work, "liveness_model.tflite"), "wb") as f:
            f.write(data)
        with open(args.export, "wb") as f:
            f.write(scramble(data))
        model.eval()
        with torch.no_grad():
            for name, img in probe_images().items():
                x = torch.from_numpy(img).permute(2, 0, 1)[None].float()
                say("probe %s score %.6f" % (name, float(torch.sigmoid(model(x)))))
        say("exported %d bytes to %s" % (len(data), args.export))


if __name__ == "__main__":
    main()
