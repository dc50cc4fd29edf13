#!/usr/bin/python3
"""Runs zeva_attribute_codes over a data set in a few parallel shards.

  dump_codes.py HELPER {utkface,genki,genki-mirror,eyes} OUT.bin [--utk-dir DIR] [--mean-points FILE]
"""
import argparse
import os
import subprocess
import tempfile

import numpy as np

import attribute_data as D


def run_shards(cmd_prefix, paths, out, shards=3):
    tmp = tempfile.mkdtemp(prefix="zeva_attr_")
    procs, outs = [], []
    for s in range(shards):
        lst = os.path.join(tmp, f"{s}.lst")
        with open(lst, "w") as f:
            f.write("\n".join(paths[s::shards]) + "\n")
        o = os.path.join(tmp, f"{s}.bin")
        outs.append(o)
        procs.append(subprocess.Popen(["nice", "-n", "10"] + cmd_prefix + [lst, o]))
    for p in procs:
        if p.wait() != 0:
            raise SystemExit("helper failed")
    parts = [np.fromfile(o, dtype=D.RECORD) for o in outs]
    recs = np.empty(len(paths), dtype=D.RECORD)
    for s in range(shards):
        recs[s::shards] = parts[s]
    recs.tofile(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("helper")
    ap.add_argument("set", choices=["utkface", "genki", "genki-mirror", "eyes"])
    ap.add_argument("out")
    ap.add_argument("--utk-dir", default="/tmp/utkface/images")
    ap.add_argument("--mean-points")
    a = ap.parse_args()
    if a.set == "utkface":
        paths = D.utkface(a.utk_dir)[0]
        run_shards([a.helper, "face"], paths, a.out)
    elif a.set.startswith("genki"):
        paths = D.genki()[0]
        run_shards([a.helper, "face"] + (["--mirror"] if a.set == "genki-mirror" else []), paths, a.out)
    else:
        run_shards([a.helper, "eye", a.mean_points], D.eyes()[0], a.out)


if __name__ == "__main__":
    main()
