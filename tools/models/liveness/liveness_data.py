"""The pictures the liveness model learns from and is measured on, and the
fixed held-out split (by person, never by frame).

Every source is a tuple (set, path, group, label, kind):
  set    the data set's name
  path   the picture
  group  the person (or, where a set names no person, the photo): the unit
         of the split, so that no held-out person has a frame in training
  label  1 live, 0 attack
  kind   "live", "print" (a NUAA imposter frame) or "recapture" (added by
         make_crops.py: a synthetic re-capture of a live photo)
"""
import csv
import glob
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from paths import DATASETS, EXTRACTED  # noqa: E402

SEED = 1234

# NUAA people with both live and imposter frames; 0013 (live only) and 0016
# (imposter only) always train.
NUAA_BOTH = ["%04d" % i for i in list(range(1, 13)) + [14, 15]]
NUAA_TEST_PEOPLE = 4  # never seen in training; the reported figures
NUAA_VALIDATION_PEOPLE = 1  # never seen in training; picks the epoch to export
OTHER_HELD_OUT = 0.15  # share of the persons (or photos) of each other set
OTHER_VALIDATION = 0.05


def nuaa_split():
    """(test people, validation people): fixed by the seed."""
    order = list(np.random.default_rng(SEED).permutation(NUAA_BOTH))
    return sorted(order[:NUAA_TEST_PEOPLE]), sorted(order[NUAA_TEST_PEOPLE:NUAA_TEST_PEOPLE + NUAA_VALIDATION_PEOPLE])


def nuaa(root):
    out = []
    with open(os.path.join(root, "labels.tsv")) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            live = row["label"] == "live"
            out.append(("nuaa", os.path.join(root, row["image"]), "nuaa/" + row["subject"], int(live),
                        "live" if live else "print"))
    return out


def _sample(items, count, salt):
    rng = np.random.default_rng(SEED + salt)
    items = sorted(items)
    if count < len(items):
        items = [items[i] for i in sorted(rng.permutation(len(items))[:count])]
    return items


def live_sets(counts):
    """Live photos of the other sets: {set: count} -> sources."""
    out = []
    d = DATASETS
    if counts.get("helen68"):
        for p in _sample(glob.glob(os.path.join(d, "helen68", "*.jpg")), counts["helen68"], 1):
            out.append(("helen68", p, "helen68/" + os.path.basename(p).split("_")[0], 1, "live"))
    if counts.get("celeba-ids"):
        ids = {}
        with open(os.path.join(d, "celeba-ids", "identities.txt")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    ids[parts[0]] = parts[1]
        files = glob.glob(os.path.join(d, "celeba-ids", "images", "**", "*.jpg"), recursive=True)
        for p in _sample(files, counts["celeba-ids"], 2):
            out.append(("celeba-ids", p, "celeba/" + ids.get(os.path.basename(p), os.path.basename(p)), 1, "live"))
    if counts.get("celeba10k"):
        root = os.path.join(EXTRACTED, "celeba10k")
        rows = list(csv.DictReader(open(os.path.join(root, "labels.tsv")), delimiter="\t"))
        ident = [k for k in rows[0] if k.lower().startswith("ident")][0]
        rows = _sample([(r["image"], r[ident]) for r in rows], counts["celeba10k"], 3)
        for image, person in rows:
            # Shares the CelebA identity numbers with celeba-ids.
            out.append(("celeba10k", os.path.join(root, image), "celeba/" + person, 1, "live"))
    if counts.get("aaf"):
        files = glob.glob(os.path.join(EXTRACTED, "aaf", "original", "*.jpg"))
        for p in _sample(files, counts["aaf"], 4):
            out.append(("aaf", p, "aaf/" + os.path.basename(p), 1, "live"))
    if counts.get("fgnet"):
        files = glob.glob(os.path.join(EXTRACTED, "fgnet", "images", "*.*"))
        for p in _sample(files, counts["fgnet"], 5):
            out.append(("fgnet", p, "fgnet/" + os.path.basename(p)[:3], 1, "live"))
    if counts.get("yaleb"):
        files = glob.glob(os.path.join(EXTRACTED, "yaleb", "*", "*.pgm"))
        for p in _sample(files, counts["yaleb"], 6):
            out.append(("yaleb", p, "yaleb/" + os.path.basename(os.path.dirname(p)), 1, "live"))
    if counts.get("genki4k"):
        files = glob.glob(os.path.join(d, "genki4k", "*", "*.jpg"))
        for p in _sample(files, counts["genki4k"], 7):
            out.append(("genki4k", p, "genki4k/" + os.path.basename(p), 1, "live"))
    return out


def part(group):
    """'train', 'validation' or 'test' for a group."""
    if group.startswith("nuaa/"):
        test, validation = nuaa_split()
        subject = group[5:]
        return "test" if subject in test else "validation" if subject in validation else "train"
    # A stable hash of the group, so that every set's split is fixed.
    h = 0
    for c in group.encode():
        h = (h * 131 + c) % 1000003
    r = (h * 7919 + SEED) % 1000
    if r < OTHER_HELD_OUT * 1000:
        return "test"
    return "validation" if r < (OTHER_HELD_OUT + OTHER_VALIDATION) * 1000 else "train"


def auc(live, attack):
    """Chance that a live face scores above an attack (ties count half)."""
    if len(live) == 0 or len(attack) == 0:
        return float("nan")
    s = np.concatenate([live, attack])
    _, inv, counts = np.unique(s, return_inverse=True, return_counts=True)
    # Mid-ranks of tied scores.
    mid = np.cumsum(counts) - (counts - 1) / 2.0
    ranks = mid[inv]
    return float((ranks[:len(live)].sum() - len(live) * (len(live) + 1) / 2) / (len(live) * len(attack)))


def figures(scores, sets, labels, kinds):
    """At threshold 0.5: NUAA attacks accepted (APCER), live frames rejected
    (BPCER) and the ROC area; the share of the other sets' live faces that
    score live; the share of re-captures rejected."""
    scores, sets, labels, kinds = map(np.asarray, (scores, sets, labels, kinds))
    out = {}
    nuaa = sets == "nuaa"
    live, attack = scores[nuaa & (labels == 1)], scores[nuaa & (labels == 0)]
    if len(live) and len(attack):
        out["nuaa_apcer"] = float(np.mean(attack >= 0.5))
        out["nuaa_bpcer"] = float(np.mean(live < 0.5))
        out["nuaa_auc"] = auc(live, attack)
    other = ~nuaa & (labels == 1)
    if other.any():
        out["other_live"] = float(np.mean(scores[other] >= 0.5))
    rec = kinds == "recapture"
    if rec.any():
        out["recapture_rejected"] = float(np.mean(scores[rec] < 0.5))
    return {k: round(v, 4) for k, v in out.items()}
