#!/usr/bin/python3
"""Makes the training crops of the liveness model: for every source photo,
the live crop (the library's liveness crop around the face that the
library's detection pass finds) and synthetic re-captures of the whole photo
cut with the same crop. Nothing is written into the repository.

Usage: make_crops.py WORK_DIR [--helper build/zeva_liveness_crops]
Writes WORK_DIR/crops_SHARD.npz: images (N,224,224,3) uint8, labels (1 live,
0 re-capture), groups (source photo index, for held-out splits)."""
import argparse
import glob
import os
import subprocess
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recapture import recapture  # noqa: E402

DATASETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "datasets")


def sources(limit_celeba):
    helen = sorted(glob.glob(os.path.join(DATASETS, "helen68", "*.jpg")))
    celeba = sorted(glob.glob(os.path.join(DATASETS, "celeba-ids", "**", "*.jpg"), recursive=True))
    rng = np.random.default_rng(1234)
    celeba = list(rng.permutation(celeba)[:limit_celeba])
    return helen + celeba


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("--helper", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "zeva_liveness_crops"))
    ap.add_argument("--celeba", type=int, default=2500)
    ap.add_argument("--spoofs", type=int, default=2)
    ap.add_argument("--shard", default="0/1", help="i/n: every n-th photo from the i-th")
    ap.add_argument("--max-side", type=int, default=480)
    args = ap.parse_args()
    os.makedirs(os.path.join(args.work, "tmp"), exist_ok=True)
    cv2.setNumThreads(1)
    shard, shards = map(int, args.shard.split("/"))
    rng = np.random.default_rng(20261213 + shard)
    helper = subprocess.Popen([args.helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def crop(line):
        helper.stdin.write(line + "\n")
        helper.stdin.flush()
        return helper.stdout.readline().split()

    images, labels, groups = [], [], []
    tmp = os.path.join(args.work, "tmp", "shard%d" % shard)
    os.makedirs(tmp, exist_ok=True)
    raw = os.path.join(tmp, "crop.raw")
    files = sources(args.celeba)
    for gi, path in enumerate(files):
        if gi % shards != shard:
            continue
        photo = cv2.cvtColor(cv2.imread(path, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)
        f = args.max_side / max(photo.shape[:2])
        if f < 1:
            photo = cv2.resize(photo, (int(photo.shape[1] * f), int(photo.shape[0] * f)), interpolation=cv2.INTER_AREA)
        live_path = os.path.join(tmp, "live.png")
        cv2.imwrite(live_path, cv2.cvtColor(photo, cv2.COLOR_RGB2BGR))
        r = crop("%s %s" % (live_path, raw))
        if r[0] != "ok":
            continue
        eyes = " ".join(r[1:5])
        images.append(np.fromfile(raw, np.uint8).reshape(224, 224, 3))
        labels.append(1)
        groups.append(gi)
        for s in range(args.spoofs):
            fake = recapture(photo, rng)
            fake_path = os.path.join(tmp, "fake.png")
            cv2.imwrite(fake_path, cv2.cvtColor(fake, cv2.COLOR_RGB2BGR))
            r = crop("%s %s %s" % (fake_path, raw, eyes))
            if r[0] != "ok":
                continue
            images.append(np.fromfile(raw, np.uint8).reshape(224, 224, 3))
            labels.append(0)
            groups.append(gi)
        if gi % 200 == 0:
            print("%d/%d photos, %d crops" % (gi, len(files), len(images)), flush=True)
    helper.stdin.close()
    helper.wait()
    np.savez(os.path.join(args.work, "crops_%d.npz" % shard), images=np.stack(images), labels=np.array(labels, np.uint8),
             groups=np.array(groups, np.int32))
    print("done: %d crops (%d live)" % (len(images), int(np.sum(labels))))


if __name__ == "__main__":
    main()
