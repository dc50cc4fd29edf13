#!/usr/bin/env python3
"""Writes the two matching calibration tables (1001 little-endian float32 each).

TRR[k]: the share of different-person pairs whose raw score (cos + 1) / 2 is
below k / 1000 (the impostor CDF); the matcher reports it, interpolated, as
the similarity. FRR[k]: the share of same-person pairs below k / 1000, in
multiples of 0.001.

Both tables keep the fixed rows below whatever the network. Between two
fixed rows the values follow the measured score distribution of our own
network (--impostors / --genuines: text files of raw scores in [0, 1], one a
line, from held-out pairs run through the library's whole pipeline), and
fall back to a straight line where no scores were measured there.

Usage: calibration_tables.py OUT_TRR OUT_FRR [--impostors F] [--genuines F]
"""
import argparse
import struct

import numpy as np

# (k, value) rows every table keeps; k beyond the last row keeps its value.
TRR_FIXED = [(0, 0.0), (1, 0.000357), (313, 0.000357), (400, 0.001991), (500, 0.078407), (600, 0.556684),
             (700, 0.903569), (712, 0.924874), (750, 0.96945), (800, 0.994762), (850, 0.999308),
             (900, 0.99982), (925, 1.0), (1000, 1.0)]
FRR_FIXED = [(0, 0.0), (711, 0.0), (712, 0.001), (741, 0.001), (742, 0.002), (750, 0.002), (800, 0.016),
             (850, 0.104), (900, 0.381), (914, 0.498), (915, 0.501), (925, 0.6), (950, 0.836), (1000, 0.988)]


def empirical_cdf(scores):
    """C(k) = share of scores below k / 1000 for k = 0..1000, or None."""
    if scores is None or len(scores) == 0:
        return None
    s = np.sort(np.asarray(scores, dtype=np.float64))
    return np.searchsorted(s, np.arange(1001) / 1000.0, side="left") / len(s)


def shape_between(fixed, cdf):
    table = np.zeros(1001)
    for (k1, v1), (k2, v2) in zip(fixed, fixed[1:]):
        ks = np.arange(k1, k2 + 1)
        t = (ks - k1) / max(k2 - k1, 1)
        if cdf is not None and cdf[k2] > cdf[k1]:
            t = (cdf[ks] - cdf[k1]) / (cdf[k2] - cdf[k1])
        table[k1:k2 + 1] = v1 + (v2 - v1) * t
    return np.maximum.accumulate(table)


def read_scores(path):
    if not path:
        return None
    return np.loadtxt(path, dtype=np.float64, ndmin=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_trr")
    ap.add_argument("out_frr")
    ap.add_argument("--impostors")
    ap.add_argument("--genuines")
    args = ap.parse_args()

    trr = shape_between(TRR_FIXED, empirical_cdf(read_scores(args.impostors)))
    frr = np.round(shape_between(FRR_FIXED, empirical_cdf(read_scores(args.genuines))) * 1000) / 1000
    # Rows the rounding must not move: 712..741 stay at 0.001, 742 above it,
    # 915 above one half.
    frr[712:742] = 0.001
    frr[742] = max(frr[742], 0.002)
    frr[915] = max(frr[915], 0.501)
    frr = np.maximum.accumulate(frr)
    for k, v in TRR_FIXED:
        assert abs(trr[k] - v) < 1e-7, (k, trr[k], v)
    for k, v in FRR_FIXED:
        if k not in (742, 915):
            assert abs(frr[k] - v) < 1e-9, (k, frr[k], v)
    for path, table in ((args.out_trr, trr), (args.out_frr, frr)):
        with open(path, "wb") as f:
            f.write(struct.pack("<1001f", *table.astype(np.float32)))


if __name__ == "__main__":
    main()
