#!/usr/bin/python3
"""Measures a liveness model through the library on the held-out pictures:
each picture goes through the helper (zeva_liveness_crops MODEL), which does
what `zeva attributes PICTURE --request Liveness` does for the face (the
detection pass, the 70 feature points, the crop, the "Liveness" attribute).

  measure.py WORK_DIR --model MODEL.zlm [--workers 3]

Reads the held-out rows of WORK_DIR/crops_*.tsv (live faces and NUAA
imposter frames; re-captures are random and are measured on their crops by
train.py), writes each face's score to WORK_DIR/measure_NAME_HASH_BUILD.tsv
(NAME the model file's name, HASH the start of its sha256, BUILD the
helper's folder: a new export and the committed model, both
liveness_model.zlm, and one model through two builds keep a file each) and
prints the figures, with the counts behind them, beside those of the
built-in model that cut the crops (the score make_crops.py recorded for the
same faces)."""
import argparse
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import threading

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import liveness_data  # noqa: E402
from paths import BUILD  # noqa: E402  (liveness_data puts common/ on the path)
from make_crops import load_photo  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("--model", required=True)
    ap.add_argument("--helper", default=os.path.join(BUILD, "zeva_liveness_crops"))
    ap.add_argument("--workers", type=int, default=3)
    args = ap.parse_args()
    if not os.access(args.helper, os.X_OK):
        sys.exit("no helper %s: build it first (tools/README.md)" % args.helper)
    cv2.setNumThreads(1)
    rows = []
    for path in sorted(glob.glob(os.path.join(args.work, "crops_*.tsv"))):
        for line in open(path):
            r = line.rstrip("\n").split("\t")
            if r[4] != "recapture" and liveness_data.part(r[2]) == "test":
                rows.append(r)
    scores = [None] * len(rows)
    failed = []
    stopped, helpers = [], []
    # The workers' scratch pictures, gone once they end.
    tmpdir = os.path.join(args.work, "tmp")
    os.makedirs(tmpdir, exist_ok=True)

    def worker(k):
        try:
            measure(k)
        except BaseException as e:  # the figures must not go on without this worker's faces
            failed.append("worker %d: %s" % (k, e))

    def measure(k):
        tmp = os.path.join(tmpdir, "measure%d.png" % k)
        helper = subprocess.Popen([args.helper, args.model], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        helpers.append(helper)
        if stopped:  # (a stop that came while it started)
            helper.terminate()
        for i in range(k, len(rows), args.workers):
            picture = rows[i][1]
            if rows[i][0] != "nuaa":
                photo = load_photo(picture)
                if photo is None or not cv2.imwrite(tmp, cv2.cvtColor(photo, cv2.COLOR_RGB2BGR)):
                    continue
                picture = tmp
            helper.stdin.write("%s -\n" % picture)
            helper.stdin.flush()
            line = helper.stdout.readline()
            if not line:  # every picture gets a line: the helper has ended
                raise RuntimeError("the helper ended (exit status %d) at %s" % (helper.wait(), picture))
            r = line.split()
            if r[0] == "ok":
                scores[i] = float(r[1])
        helper.stdin.close()
        if helper.wait() != 0:
            raise RuntimeError("the helper failed (exit status %d)" % helper.returncode)

    # A stop (SIGTERM, SIGHUP, SIGINT) ends the helpers; the workers end with
    # them, their scratch goes, then the run ends with 128 + the signal's
    # number.
    def stop(signum, _frame):
        stopped.append(signum)
        for h in list(helpers):
            h.terminate()

    for s in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(s) != signal.SIG_IGN:
            signal.signal(s, stop)
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(args.workers)]
    try:
        for t in threads:
            t.start()
    finally:
        for t in threads:
            if t.is_alive():
                t.join()
        shutil.rmtree(tmpdir, ignore_errors=True)
    if stopped:
        sys.exit(128 + stopped[0])
    if failed:
        sys.exit("measure.py: " + "; ".join(failed))
    name = os.path.splitext(os.path.basename(args.model))[0]
    with open(args.model, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:8]
    build = os.path.basename(os.path.dirname(os.path.abspath(args.helper)))
    out = os.path.join(args.work, "measure_%s_%s_%s.tsv" % (name, digest, build))
    with open(out, "w") as f:
        for r, s in zip(rows, scores):
            f.write("\t".join(r[:6] + ["none" if s is None else "%.6f" % s]) + "\n")
    found = [i for i, s in enumerate(scores) if s is not None]
    sets = np.array([rows[i][0] for i in found])
    labels = np.array([int(rows[i][3]) for i in found])
    print("%d pictures, %d faces found again; scores in %s" % (len(rows), len(found), out))
    for title, values in (("built-in", [float(rows[i][5]) for i in found]), (name, [scores[i] for i in found])):
        print("%-20s %s" % (title, counts(np.array(values), sets, labels)))
        for s in sorted(set(sets) - {"nuaa"}):
            v = np.array(values)[sets == s]
            print("%-20s   %-11s live %4d / %4d (%.1f %%)" % ("", s, int(np.sum(v >= 0.5)), len(v), 100 * np.mean(v >= 0.5)))


def counts(scores, sets, labels):
    """The held-out figures at threshold 0.5 as the README quotes them."""
    nuaa = sets == "nuaa"
    live, attack = scores[nuaa & (labels == 1)], scores[nuaa & (labels == 0)]
    other = scores[~nuaa & (labels == 1)]

    def share(k, n):
        return "%.2f %% (%d of %d)" % (100.0 * k / max(n, 1), k, n)

    return "attacks accepted %s, live rejected %s, ROC area %.4f, other sets live %.1f %% (%d of %d)" % (
        share(int(np.sum(attack >= 0.5)), len(attack)), share(int(np.sum(live < 0.5)), len(live)),
        liveness_data.auc(live, attack), 100.0 * np.mean(other >= 0.5) if len(other) else float("nan"),
        int(np.sum(other >= 0.5)), len(other))


if __name__ == "__main__":
    main()
