#!/usr/bin/python3
"""Trains the built-in passive-liveness network on the crops of
make_crops.py (NUAA live frames and printed-photo attacks, live photos of
other sets and their synthetic re-captures), measures it on held-out people,
and exports it through the model builder in the library's scrambled model
form.

  train.py WORK_DIR [--epochs N] [--stop-after EPOCH] [--export data/liveness_model.zlm]

Every epoch draws the same number of crops of each kind (NUAA live, NUAA
print, other live, re-capture). Resumable: WORK_DIR/checkpoint.pt holds the
model, the optimiser and the epoch, WORK_DIR/best.pt the checkpoint with the
lowest validation error; progress goes to WORK_DIR/train.log. CPU only
(bf16 autocast, channels-last), fixed seed; the export is float32."""
import argparse
import glob
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tflite"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import liveness_data  # noqa: E402

SEED = 1234
BATCH = 32
LR = 2e-3  # Adam, annealed to 0 over --epochs (cosine)


def same_pad(x, k, s):
    """TensorFlow's SAME padding (the smaller half before)."""
    h, w = x.shape[2], x.shape[3]
    oh, ow = -(-h // s), -(-w // s)
    ph = max((oh - 1) * s + k - h, 0)
    pw = max((ow - 1) * s + k - w, 0)
    return F.pad(x, (pw // 2, pw - pw // 2, ph // 2, ph - ph // 2))


def relu6(x):
    """ReLU6 as a clamp: this PyTorch has no bf16 backward for F.relu6."""
    return x.clamp(0, 6)


class Block(nn.Module):
    """Depthwise 3x3 stride 2, then pointwise; batch norm folded at export."""

    def __init__(self, cin, cout):
        super().__init__()
        self.dw = nn.Conv2d(cin, cin, 3, 2, 0, groups=cin, bias=False)
        self.bn1 = nn.BatchNorm2d(cin)
        self.pw = nn.Conv2d(cin, cout, 1, 1, 0, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)

    def forward(self, x):
        x = relu6(self.bn1(self.dw(same_pad(x, 3, 2))))
        return relu6(self.bn2(self.pw(x)))


class LivenessNet(nn.Module):
    """224x224 R-G-B, raw 0..255 -> liveness score (sigmoid; high = live)."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 16, 3, 2, 0, bias=False)
        self.bn1 = nn.BatchNorm2d(16)
        self.blocks = nn.Sequential(Block(16, 32), Block(32, 64), Block(64, 64))
        self.fc = nn.Linear(64, 1)

    def forward(self, x):  # x: N,3,224,224 in 0..255
        x = relu6(self.bn1(self.conv1(same_pad(x / 255.0, 3, 2))))
        x = self.blocks(x)
        return self.fc(x.mean(dim=(2, 3)))  # logit


def load(work):
    """The crops of make_crops.py (memory-mapped) and their rows."""
    images, rows = [], []
    for path in sorted(glob.glob(os.path.join(work, "crops_*.tsv"))):
        shard_rows = [line.rstrip("\n").split("\t") for line in open(path)]
        u8 = path[:-4] + ".u8"
        images.append(np.memmap(u8, np.uint8, "r", shape=(len(shard_rows), 224, 224, 3)))
        rows += shard_rows
    return images, rows


class Crops:
    """All shards as one indexable set of crops with their labels, kinds,
    sets and parts (train / validation / test)."""

    def __init__(self, work):
        self.shards, rows = load(work)
        self.where = [(s, i) for s, m in enumerate(self.shards) for i in range(len(m))]
        self.set = np.array([r[0] for r in rows])
        self.group = np.array([r[2] for r in rows])
        self.label = np.array([int(r[3]) for r in rows], np.uint8)
        self.kind = np.array([r[4] for r in rows])
        self.builtin_score = np.array([float(r[5]) for r in rows], np.float32)
        self.part = np.array([liveness_data.part(g) for g in self.group])

    def __len__(self):
        return len(self.where)

    def images(self, idx):
        return np.stack([self.shards[self.where[i][0]][self.where[i][1]] for i in idx])


def strata(crops, part):
    """The four kinds of crop a training epoch balances."""
    nuaa = crops.set == "nuaa"
    p = crops.part == part
    return {"nuaa live": np.where(p & nuaa & (crops.label == 1))[0],
            "nuaa print": np.where(p & nuaa & (crops.label == 0))[0],
            "other live": np.where(p & ~nuaa & (crops.label == 1))[0],
            "recapture": np.where(p & (crops.kind == "recapture"))[0]}


def to_tensor(images, channels_last=False):
    x = torch.from_numpy(images).permute(0, 3, 1, 2).float()
    return x.contiguous(memory_format=torch.channels_last) if channels_last else x


def augment(x, rng, small_faces=0.0):
    """Horizontal flips and a mild gain and offset (lighting varies more than
    eight people under one lamp show); with small_faces, that share of the
    crops (live and attack alike) is shrunk to 1/4..1 of its side and
    enlarged again, as the crop of a small face is, so that blur alone does
    not mean attack."""
    n = x.shape[0]
    mask = torch.from_numpy(rng.random(n) < 0.5)
    x[mask] = x[mask].flip(3)
    if small_faces > 0:
        mask = torch.from_numpy(rng.random(n) < small_faces)
        if mask.any():
            side = int(224 * rng.uniform(0.25, 1.0))
            small = F.interpolate(x[mask], size=(side, side), mode="area")
            x[mask] = F.interpolate(small, size=(224, 224), mode="bilinear", align_corners=False)
    gain = torch.from_numpy(rng.uniform(0.8, 1.2, (n, 1, 1, 1)).astype(np.float32))
    offset = torch.from_numpy(rng.uniform(-15, 15, (n, 1, 1, 1)).astype(np.float32))
    return (x * gain + offset).clamp_(0, 255)


def scores_of(model, crops, idx, bf16=True):
    model.eval()
    out = []
    with torch.no_grad(), torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
        for i in range(0, len(idx), 128):
            x = to_tensor(crops.images(idx[i:i + 128]), channels_last=True)
            out.append(torch.sigmoid(model(x).float()).squeeze(1).numpy())
    return np.concatenate(out) if out else np.zeros(0, np.float32)


def figures(scores, crops, idx):
    return liveness_data.figures(scores, crops.set[idx], crops.label[idx], crops.kind[idx])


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


def save(state, path):
    """A checkpoint written whole or not at all: one a resumed run finds is
    never cut short."""
    torch.save(state, path + ".part")
    os.replace(path + ".part", path)


def validation_error(f):
    """What picks the checkpoint to export: attacks accepted plus live frames
    rejected of the validation NUAA person, plus live faces of the other sets'
    validation part rejected."""
    return f.get("nuaa_apcer", 0) + f.get("nuaa_bpcer", 0) + (1 - f.get("other_live", 1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("--epochs", type=int, default=12)
    ap.add_argument("--per-kind", type=int, default=2000, help="crops of each kind an epoch draws")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--small-faces", type=float, default=0.0, help="share of crops shrunk and enlarged again")
    ap.add_argument("--stop-after", type=int, help="stop after this epoch (the run resumes from its checkpoint, "
                    "with this or another --epochs)")
    ap.add_argument("--export")
    args = ap.parse_args()
    torch.manual_seed(SEED)
    torch.set_num_threads(args.threads)
    log = open(os.path.join(args.work, "train.log"), "a")

    def say(text):
        print(text, flush=True)
        log.write(text + "\n")
        log.flush()

    crops = Crops(args.work)
    train = strata(crops, "train")
    val_idx = np.where(crops.part == "validation")[0]
    test_idx = np.where(crops.part == "test")[0]
    say("crops %d; train %s; validation %d, test %d; NUAA test people %s, validation %s" %
        (len(crops), {k: len(v) for k, v in train.items()}, len(val_idx), len(test_idx), *liveness_data.nuaa_split()))

    model = LivenessNet().to(memory_format=torch.channels_last)
    opt = torch.optim.Adam(model.parameters(), lr=LR)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, T_max=args.epochs)
    start, best = 0, None
    ckpt = os.path.join(args.work, "checkpoint.pt")
    best_path = os.path.join(args.work, "best.pt")
    if os.path.exists(ckpt):
        state = torch.load(ckpt)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        sched.load_state_dict(state["sched"])
        start, best = state["epoch"], state.get("best")
        # A run resumed with another --epochs anneals over that many.
        sched.T_max = args.epochs
        say("resumed after epoch %d" % start)
    last = min(args.epochs, args.stop_after or args.epochs)
    if start >= last and not args.export:
        # a resumed recipe: a step that ended well in an earlier run says so
        say("skipped: %s of an earlier run has epoch %d, this step ends at epoch %d" % (ckpt, start, last))
    for epoch in range(start, last):
        model.train()
        rng = np.random.default_rng(SEED + epoch)
        order = np.concatenate([rng.choice(v, args.per_kind, replace=len(v) < args.per_kind)
                                for v in train.values() if len(v)])
        order = rng.permutation(order)
        total, n = 0.0, 0
        for i in range(0, len(order), BATCH):
            b = order[i:i + BATCH]
            x = augment(to_tensor(crops.images(b)), rng, args.small_faces).contiguous(memory_format=torch.channels_last)
            y = torch.from_numpy(crops.label[b].astype(np.float32))
            with torch.autocast("cpu", dtype=torch.bfloat16):
                logit = model(x).float().squeeze(1)
            loss = F.binary_cross_entropy_with_logits(logit, y)
            opt.zero_grad()
            loss.backward()
            opt.step()
            total += float(loss) * len(b)
            n += len(b)
        sched.step()
        fv = figures(scores_of(model, crops, val_idx), crops, val_idx)
        err = validation_error(fv)
        if best is None or err < best["error"]:
            best = {"error": err, "epoch": epoch + 1}
            save({"model": model.state_dict(), "epoch": epoch + 1}, best_path)
        save({"model": model.state_dict(), "opt": opt.state_dict(), "sched": sched.state_dict(),
              "epoch": epoch + 1, "best": best}, ckpt)
        # The held-out people's figures wait for the export: they pick nothing.
        say("epoch %d loss %.4f validation %s%s" % (epoch + 1, total / n, fv,
                                                   " (best)" if best["epoch"] == epoch + 1 else ""))

    if args.export:
        from tflite_builder import scramble
        model = LivenessNet()
        state = torch.load(best_path)
        model.load_state_dict(state["model"])
        model.eval()
        say("exporting the best checkpoint (epoch %d)" % state["epoch"])
        data = export(model)
        with open(os.path.join(args.work, "liveness_model.tflite"), "wb") as f:
            f.write(data)
        with open(args.export, "wb") as f:
            f.write(scramble(data))
        with torch.no_grad():
            for name, img in probe_images().items():
                x = torch.from_numpy(img).permute(2, 0, 1)[None].float()
                say("probe %s score %.6f" % (name, float(torch.sigmoid(model(x)))))
        # The float32 network's held-out figures (the export's arithmetic).
        say("float32 test %s" % figures(scores_of(model, crops, test_idx, bf16=False), crops, test_idx))
        say("exported %d bytes to %s" % (len(data), args.export))


if __name__ == "__main__":
    main()
