#!/usr/bin/python3
"""Makes the crops of the liveness model with the library's own code: every
NUAA frame (live and printed-photo imposter), live photos of the other sets,
and a synthetic re-capture of each of those photos as an extra attack.

For each picture the helper (zeva_liveness_crops, linked to the library)
finds the face, its 70 feature points and cuts the liveness crop exactly as
`zeva attributes PICTURE --request Liveness` does, and reports the score of
the built-in model on the way. A re-capture is cut with the points found on
its photo (it keeps the photo's geometry). Nothing goes into the repository.

Usage: make_crops.py WORK_DIR [--shard i/n] [--helper build/zeva_liveness_crops]
Writes WORK_DIR/crops_SHARD.u8 (N x 224 x 224 x 3 bytes, R-G-B) and
WORK_DIR/crops_SHARD.tsv (one row per crop: set path group label kind score
and the ten crop points)."""
import argparse
import os
import shutil
import signal
import subprocess
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import liveness_data  # noqa: E402
from paths import BUILD  # noqa: E402  (liveness_data puts common/ on the path)
from recapture import recapture  # noqa: E402

LIVE_COUNTS = {"helen68": 600, "celeba-ids": 1500, "celeba10k": 1000, "aaf": 600, "fgnet": 400, "yaleb": 300,
               "genki4k": 400}
# A re-capture of a large photo takes seconds: only this share of the photos
# over LARGE pixels get one (every small photo does).
LARGE = 200000
LARGE_RECAPTURED = 0.3
# Live photos are read at most this many pixels a side (crops and measurement).
MAX_SIDE = 480


def exit_on_signals():
    """SIGTERM (SIGHUP unless ignored) ends the run as sys.exit does, so that
    its finally blocks remove the scratch pictures; by default Python ends at
    once without them."""
    def stop(signum, _frame):
        sys.exit(128 + signum)
    for sig in (signal.SIGHUP, signal.SIGTERM):
        if signal.getsignal(sig) != signal.SIG_IGN:  # nohup's SIGHUP stays ignored
            signal.signal(sig, stop)


def load_photo(path, max_side=MAX_SIDE):
    """A live photo as the crops see it (R-G-B, at most max_side pixels a
    side), or None."""
    photo = cv2.imread(path, cv2.IMREAD_COLOR)
    if photo is None:
        return None
    photo = cv2.cvtColor(photo, cv2.COLOR_BGR2RGB)
    f = max_side / max(photo.shape[:2])
    if f < 1:
        photo = cv2.resize(photo, (int(photo.shape[1] * f), int(photo.shape[0] * f)), interpolation=cv2.INTER_AREA)
    return photo


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("--helper", default=os.path.join(BUILD, "zeva_liveness_crops"))
    ap.add_argument("--shard", default="0/1", help="i/n: every n-th picture from the i-th")
    args = ap.parse_args()
    exit_on_signals()
    cv2.setNumThreads(1)
    shard, shards = map(int, args.shard.split("/"))
    rng = np.random.default_rng(20261214 + shard)
    # The shard's scratch pictures, gone once the shard ends (the last shard
    # to end removes WORK_DIR/tmp).
    tmp = os.path.join(args.work, "tmp", "shard%d" % shard)
    os.makedirs(tmp, exist_ok=True)
    try:
        cut(args, shard, shards, rng, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        try:
            os.rmdir(os.path.dirname(tmp))
        except OSError:
            pass  # another shard's scratch is still there


def cut(args, shard, shards, rng, tmp):
    helper = subprocess.Popen([args.helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    raw = os.path.join(tmp, "crop.raw")

    def crop(picture, points=None):
        helper.stdin.write("%s %s%s\n" % (picture, raw, "" if points is None else " " + " ".join(points)))
        helper.stdin.flush()
        line = helper.stdout.readline()
        if not line:  # every picture gets a line ("ok ..." or "none"): the helper has ended
            sys.exit("shard %d: the helper %s ended (exit status %d) at %s" % (shard, args.helper, helper.wait(), picture))
        r = line.split()
        return (float(r[1]), r[2:22]) if r[0] == "ok" else (None, None)

    sources = liveness_data.nuaa(os.path.join(liveness_data.EXTRACTED, "nuaa")) + liveness_data.live_sets(LIVE_COUNTS)
    # Resumes: the rows written so far stay, with as many crops.
    u8_path = os.path.join(args.work, "crops_%d.u8" % shard)
    tsv_path = os.path.join(args.work, "crops_%d.tsv" % shard)
    done = set()
    rows = 0
    if os.path.exists(tsv_path):
        with open(tsv_path) as f:
            lines = [line for line in f if line.endswith("\n")]
        rows = min(len(lines), os.path.getsize(u8_path) // (224 * 224 * 3) if os.path.exists(u8_path) else 0)
        with open(tsv_path, "w") as f:
            f.writelines(lines[:rows])
        done = {line.split("\t")[1] for line in lines[:rows]}
    with open(u8_path, "ab") as f:
        f.truncate(rows * 224 * 224 * 3)
    out_u8 = open(u8_path, "ab")
    out_tsv = open(tsv_path, "a")
    kept = missed = 0

    def keep(src, kind, label, score, points):
        out_u8.write(np.fromfile(raw, np.uint8).tobytes())
        out_u8.flush()
        out_tsv.write("\t".join([src[0], src[1], src[2], str(label), kind, "%.6f" % score] + points) + "\n")
        out_tsv.flush()

    for i, src in enumerate(sources):
        if i % shards != shard:
            continue
        name, path, group, label, kind = src
        if path in done:
            continue
        if name == "nuaa":
            # The camera's own JPEG, as the library would read it.
            score, points = crop(path)
            if score is None:
                missed += 1
                continue
            keep(src, kind, label, score, points)
            kept += 1
            continue
        photo = load_photo(path)
        if photo is None:
            missed += 1
            continue
        live_path = os.path.join(tmp, "live.png")
        cv2.imwrite(live_path, cv2.cvtColor(photo, cv2.COLOR_RGB2BGR))
        score, points = crop(live_path)
        if score is None:
            missed += 1
            continue
        keep(src, "live", 1, score, points)
        if photo.shape[0] * photo.shape[1] > LARGE and rng.random() >= LARGE_RECAPTURED:
            kept += 1
            continue
        fake_path = os.path.join(tmp, "fake.png")
        cv2.imwrite(fake_path, cv2.cvtColor(recapture(photo, rng), cv2.COLOR_RGB2BGR))
        score, _ = crop(fake_path, points)
        if score is not None:
            keep(src, "recapture", 0, score, points)
        kept += 1
        if kept % 500 == 0:
            print("shard %d: %d/%d pictures, %d without a face" % (shard, i, len(sources), missed), flush=True)
    helper.stdin.close()
    if helper.wait() != 0:
        sys.exit("shard %d: the helper %s failed (exit status %d)" % (shard, args.helper, helper.returncode))
    out_u8.close()
    out_tsv.close()
    print("shard %d done: %d pictures cut, %d without a face" % (shard, kept, missed), flush=True)


if __name__ == "__main__":
    main()
