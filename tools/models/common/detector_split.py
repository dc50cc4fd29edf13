"""The fixed held-out part of the detector's photo sources.

The detector's fidelity evaluation (detector/eval_detector_fidelity.py)
builds its pictures from this part only:
  * helen68: 15 % of the photos (seed 1234);
  * celeba-ids: every crop of 15 % of the identities (seed 1234); the
    training part also leaves out the crops whose source photo is
    byte-identical to a held-out one (duplicates.txt);
  * utkface: the crops the detector's training never takes (it takes every
    third crop of the sorted archive, from the first).
The built-in detector's training drew every helen68 and celeba-ids photo,
so of these only the utkface crops are new to it.
"""

import glob
import os

import numpy as np

SEED = 1234
FRACTION = 0.15
UTK_TRAIN_STRIDE = 3  # training takes members[::3]; members[1::3] are held out


def helen_split(datasets):
    """(training paths, held-out paths) of helen68."""
    paths = sorted(glob.glob(os.path.join(datasets, "helen68", "*.jpg")))
    order = np.random.default_rng(SEED).permutation(len(paths))
    held = set(order[:int(round(FRACTION * len(paths)))].tolist())
    return ([p for i, p in enumerate(paths) if i not in held],
            [p for i, p in enumerate(paths) if i in held])


def _celeba_identities(datasets):
    ids = {}
    for line in open(os.path.join(datasets, "celeba-ids", "identities.txt")):
        parts = line.split()
        if len(parts) == 2 and not line.startswith("#"):
            ids[parts[0]] = parts[1]
    return ids


def celeba_split(datasets):
    """(training file names, held-out file names) of celeba-ids (names only)."""
    ids = _celeba_identities(datasets)
    people = sorted(set(ids.values()))
    order = np.random.default_rng(SEED).permutation(len(people))
    held_people = {people[i] for i in order[:int(round(FRACTION * len(people)))]}
    held = {f for f, p in ids.items() if p in held_people}
    tainted = set()
    dup = os.path.join(datasets, "celeba-ids", "duplicates.txt")
    if os.path.exists(dup):
        for line in open(dup):
            if line.startswith("#"):
                continue
            group = [t.split(":")[0] for t in line.split()]
            if any(f in held for f in group):
                tainted.update(f for f in group if f not in held)
    train = {f for f in ids if f not in held and f not in tainted}
    return train, held


def utk_held_out(members):
    """Held-out members of the sorted utkface archive members."""
    return members[1::UTK_TRAIN_STRIDE]
