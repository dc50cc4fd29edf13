#!/usr/bin/python3
"""Checks the matching calibration tables on held-out pairs.

Similarity as the matcher computes it: TRR interpolated at 1000 x the raw
score (cos + 1) / 2. For each requested false-acceptance rate `far` the
library's threshold is 1 - far; reported: the measured share of impostor
pairs at or above it (the goal: within a factor of 2 of far) and the share
of genuine pairs below it (the false-rejection rate there).

    /usr/bin/python3 tools/models/recognition/eval_calibration.py --trr data/matching_trr.bin \\
        --genuines G.txt --impostors I.txt
"""
import argparse

import numpy as np


def similarity(raw, trr):
    """The matcher's interpolation, in float32 as the library computes it."""
    s = np.clip(raw.astype(np.float32) * np.float32(1000), 0, 1000)
    i = s.astype(np.int32)
    f = s - i.astype(np.float32)
    j = np.minimum(i, 999) + 1
    return (np.float32(1) - f) * trr[i] + f * trr[j]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trr", required=True)
    ap.add_argument("--genuines", required=True)
    ap.add_argument("--impostors", required=True)
    ap.add_argument("--far", type=float, nargs="*", default=[1e-2, 1e-3])
    a = ap.parse_args()
    trr = np.fromfile(a.trr, dtype="<f4")
    assert trr.size == 1001
    gen = similarity(np.loadtxt(a.genuines, ndmin=1), trr)
    imp = similarity(np.loadtxt(a.impostors, ndmin=1), trr)
    print(f"{len(gen)} genuine pairs, {len(imp)} impostor pairs")
    print("| FAR asked | threshold | FAR measured | ratio | FRR there |")
    print("|---|---|---|---|---|")
    for far in a.far:
        thr = np.float32(1 - far)
        measured = float(np.mean(imp >= thr))
        frr = float(np.mean(gen < thr))
        print(f"| {far:g} | {thr:.4f} | {measured:.2e} | {measured / far:.2f} | {100 * frr:.2f} % |")


if __name__ == "__main__":
    main()
