#!/usr/bin/python3
"""Runs zeva_attribute_codes over a data set in a few parallel shards.

  dump_codes.py HELPER SET OUT.bin [--utk-dir DIR] [--mean-points FILE] [--shards N]
  dump_codes.py mean-points FACES.bin OUT.txt    (66 mean crop points of face records)

SET: utkface, utkface-mirror (the mirrored photos), genki, or eyes (the
close-ups placed at the --mean-points of the genki faces).
"""
import sys
import argparse
import os
import shutil
import signal
import subprocess
import tempfile

import numpy as np

import attribute_data as D


def stopped(signum, _frame):
    """SIGTERM and SIGHUP (and SIGINT) end the run through the cleanup of
    run_shards, as an exception does."""
    print(f"dump_codes.py: stopped by {signal.Signals(signum).name}", file=sys.stderr)
    raise SystemExit(128 + signum)


def run_shards(cmd_prefix, paths, out, shards=3):
    # The shard lists and records (tens of MB) go to a folder of their own,
    # removed however the run ends, once no helper writes into it any more.
    tmp = tempfile.mkdtemp(prefix="zeva_attr_")
    procs, outs = [], []
    try:
        for s in range(shards):
            lst = os.path.join(tmp, f"{s}.lst")
            with open(lst, "w") as f:
                f.write("\n".join(paths[s::shards]) + "\n")
            o = os.path.join(tmp, f"{s}.bin")
            outs.append(o)
            procs.append(subprocess.Popen(["nice", "-n", "19"] + cmd_prefix + [lst, o]))
        for p in procs:
            if p.wait() != 0:
                raise SystemExit("helper failed")
        parts = [np.fromfile(o, dtype=D.RECORD) for o in outs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    recs = np.empty(len(paths), dtype=D.RECORD)
    for s in range(shards):
        recs[s::shards] = parts[s]
    recs.tofile(out)


def mean_points(records, out):
    r = np.fromfile(records, dtype=D.RECORD)
    p = r["points"][r["status"] == 0].reshape(-1, D.POINTS, 2).mean(0).round().astype(int)
    with open(out, "w") as f:
        f.write("".join(f"{x} {y}\n" for x, y in p))


def main():
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(sig) != signal.SIG_IGN:  # nohup's SIGHUP stays ignored
            signal.signal(sig, stopped)
    if len(sys.argv) == 4 and sys.argv[1] == "mean-points":
        return mean_points(sys.argv[2], sys.argv[3])
    ap = argparse.ArgumentParser()
    ap.add_argument("helper")
    ap.add_argument("set", choices=["utkface", "utkface-mirror", "genki", "eyes"])
    ap.add_argument("out")
    ap.add_argument("--utk-dir", help="the utkface photos (images.tar.gz extracted)")
    ap.add_argument("--mean-points")
    ap.add_argument("--shards", type=int, default=3, help="parallel helper processes")
    a = ap.parse_args()
    if a.set == "eyes":
        return run_shards([a.helper, "eye", a.mean_points], D.eyes()[0], a.out, a.shards)
    paths = D.genki()[0] if a.set == "genki" else D.utkface(a.utk_dir)[0]
    opts = ["--mirror"] if a.set.endswith("-mirror") else []
    run_shards([a.helper, "face"] + opts, paths, a.out, a.shards)


if __name__ == "__main__":
    main()
