#!/usr/bin/python3
"""Writes the two matching calibration tables (1001 little-endian float32 each).

TRR[k]: the share of different-person pairs whose raw score (cos + 1) / 2 is
below k / 1000 (the impostor CDF); the matcher reports it, interpolated, as
the similarity, so a similarity threshold 1 - far accepts the share far of
different-person pairs exactly where TRR follows that CDF. FRR[k]: the share
of same-person pairs below k / 1000, in multiples of 0.001.

Both tables keep the fixed rows below whatever the network. Between two
fixed rows (k1, v1) and (k2, v2) a table follows the measured CDF of our
own network itself wherever that lies between v1 and v2, and is held just
inside the bracket where it does not (a small slope keeps distinct scores
distinct): so a threshold inside the bracket meets its rate, and one the
network's scores put outside it misses by no more than the fixed rows
force. Where no scores were measured the table is a straight line between
the rows.

The far tail of the impostor scores holds few pairs, and those come from few
pictures; above the score where fewer than --tail-pairs pairs remain, the
share of pairs above k is continued as the exponential fitted to the
measured shares just below it (in log scale), rather than stepping with
each last pair.

Scores: text files of raw scores in [0, 1], one a line, from held-out pairs
run through the library's whole pipeline (pair_scores.py --part calibration:
the pairs that check the tables, --part evaluation, are never read here).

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
# Share of a bracket's height a table keeps off the other fixed row when the
# measured CDF lies outside the bracket.
EDGE = 0.02
TAIL_PAIRS = 200


def empirical_cdf(scores, tail_pairs=0):
    """C(k) = share of scores below k / 1000 for k = 0..1000, or None.

    With tail_pairs > 0, the upper tail 1 - C where fewer than tail_pairs
    scores lie above k is the exponential fitted (least squares on the log)
    to 1 - C over the rows holding tail_pairs to 10 x tail_pairs scores above.
    """
    if scores is None or len(scores) == 0:
        return None
    s = np.sort(np.asarray(scores, dtype=np.float64))
    n = len(s)
    cdf = np.searchsorted(s, np.arange(1001) / 1000.0, side="left") / n
    if tail_pairs > 0:
        above = n - cdf * n
        fit = np.flatnonzero((above >= tail_pairs) & (above <= 10 * tail_pairs))
        sparse = np.flatnonzero(above < tail_pairs)
        if len(fit) >= 3 and len(sparse):
            slope, icpt = np.polyfit(fit, np.log(above[fit] / n), 1)
            if slope < 0:
                k = sparse[sparse > fit[-1]]
                cdf[k] = 1 - np.exp(icpt + slope * k)
    return cdf


def shape_between(fixed, cdf, edge=EDGE):
    """The table through the fixed rows, following `cdf` inside each bracket."""
    table = np.zeros(1001)
    for (k1, v1), (k2, v2) in zip(fixed, fixed[1:]):
        ks = np.arange(k1, k2 + 1)
        t = (ks - k1) / max(k2 - k1, 1)
        line = v1 + (v2 - v1) * t
        if cdf is None or v2 <= v1:
            table[k1:k2 + 1] = line
            continue
        lo = v1 + edge * (v2 - v1) * t
        hi = v2 - edge * (v2 - v1) * (1 - t)
        table[k1:k2 + 1] = np.clip(cdf[ks], lo, hi)
        table[k1], table[k2] = v1, v2
    return np.maximum.accumulate(table)


def read_scores(path):
    if not path:
        return None
    return np.loadtxt(path, dtype=np.float64, ndmin=1)


def build_tables(impostors, genuines, tail_pairs=TAIL_PAIRS):
    trr = shape_between(TRR_FIXED, empirical_cdf(impostors, tail_pairs))
    frr = np.round(shape_between(FRR_FIXED, empirical_cdf(genuines)) * 1000) / 1000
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
    return trr, frr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_trr")
    ap.add_argument("out_frr")
    ap.add_argument("--impostors")
    ap.add_argument("--genuines")
    args = ap.parse_args()

    trr, frr = build_tables(read_scores(args.impostors), read_scores(args.genuines))
    for path, table in ((args.out_trr, trr), (args.out_frr, frr)):
        with open(path, "wb") as f:
            f.write(struct.pack("<1001f", *table.astype(np.float32)))


if __name__ == "__main__":
    main()
