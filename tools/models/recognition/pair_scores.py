#!/usr/bin/python3
"""Raw matching scores (cos + 1) / 2 of held-out pairs, for the calibration
tables (calibration_tables.py) and their check (eval_calibration.py).

Faces: the held-out celeba-ids identities (face_data.py) and further
pictures of other people (e.g. utkface pictures training never saw), each
found, fitted and cropped by the library itself (`recognition_data detect`
then `features`); descriptors from the exported network run by the library
itself (`recognition_data descriptors CROPS OUT WEIGHTS`).

Genuine pairs: every same-identity pair of the held-out pictures.
Impostor pairs: every different-identity pair of the held-out pictures, and
every held-out picture against every further picture. Pairs among the
further pictures are left out: their identities are unknown. Pictures of the
celeba-ids duplicate groups (the same photo under disagreeing labels) and
failed crops are left out.

--part splits the held-out people in two (fixed seed): half of the held-out
identities and half of the further pictures build the tables
(`calibration`), the other halves check them (`evaluation`); no picture and
no identity is in both. `all` keeps every pair.

    /usr/bin/python3 pair_scores.py --boxes B.txt --descriptors D.f32 \\
        [--others-descriptors D2.f32] [--part calibration|evaluation|all] --genuines G.txt --impostors I.txt
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from face_data import SHARED, celeba_identities, holdout_identities, identity_of  # noqa: E402


def found_paths(boxes_path):
    """Picture paths of the rows of a `features` crop file: the faces found."""
    out = []
    for line in open(boxes_path):
        f = line.split()
        if len(f) == 6:
            out.append(f[0])
    return out


PART_SEED = 4103


def part_of_identities(names, part):
    """The held-out identities of one half (`calibration`, `evaluation`) or all."""
    if part == "all":
        return set(names)
    order = np.random.default_rng(PART_SEED).permutation(sorted(names))
    half = len(order) // 2
    return set((order[:half] if part == "calibration" else order[half:]).tolist())


def part_of_rows(n, part):
    """A mask of the further pictures of one half, or all of them."""
    if part == "all":
        return np.ones(n, bool)
    mask = np.zeros(n, bool)
    mask[np.random.default_rng(PART_SEED + 1).permutation(n)[:n // 2]] = True
    return mask if part == "calibration" else ~mask


def duplicate_names():
    names = set()
    path = os.path.join(SHARED, "datasets/celeba-ids/duplicates.txt")
    if os.path.exists(path):
        for line in open(path):
            if not line.startswith("#"):
                names.update(w.split(":")[0] for w in line.split())
    return names


def read_descriptors(path):
    """A `recognition_data descriptors` file: lengths and unit descriptors."""
    raw = np.fromfile(path, dtype="<f4").reshape(-1, 257)
    return raw[:, 0], raw[:, 1:]


class Faces:
    """Descriptors of the rows of a crop file and which rows are usable
    (a failed crop is all zeros; so is its descriptor)."""

    def __init__(self, descriptors):
        norm, self.desc = read_descriptors(descriptors)
        self.ok = norm > 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boxes", required=True, help="`detect` output whose found faces are the crop rows")
    ap.add_argument("--descriptors", required=True, help="the library's descriptors of the crop rows")
    ap.add_argument("--others-descriptors", help="the library's descriptors of the further pictures")
    ap.add_argument("--genuines", required=True)
    ap.add_argument("--impostors", required=True)
    ap.add_argument("--part", choices=["calibration", "evaluation", "all"], default="all")
    a = ap.parse_args()

    paths = found_paths(a.boxes)
    faces = Faces(a.descriptors)
    # Descriptors may cover only the first rows (e.g. the held-out pictures
    # when they come first).
    assert len(faces.ok) <= len(paths), (len(paths), len(faces.ok))
    paths = paths[:len(faces.ok)]
    ids = celeba_identities()
    held = part_of_identities(holdout_identities(ids), a.part)
    dups = duplicate_names()
    rows = [i for i, p in enumerate(paths)
            if faces.ok[i] and identity_of(p, ids) in held and os.path.basename(p) not in dups]
    labels = np.array([identity_of(paths[i], ids) for i in rows])
    d = faces.desc[rows]
    cos = d @ d.T
    iu = np.triu_indices(len(rows), 1)
    same = (labels[:, None] == labels[None, :])[iu]
    c = cos[iu]
    genuine = c[same]
    impostor = [c[~same]]
    n_others = 0
    if a.others_descriptors:
        others = Faces(a.others_descriptors)
        use = others.ok & part_of_rows(len(others.ok), a.part)
        n_others = int(use.sum())
        impostor.append((d @ others.desc[use].T).ravel())
    impostor = np.concatenate(impostor)
    np.savetxt(a.genuines, (genuine + 1) / 2, fmt="%.7f")
    np.savetxt(a.impostors, (impostor + 1) / 2, fmt="%.7f")
    print(f"held-out pictures {len(rows)} ({len(set(labels.tolist()))} identities), further pictures {n_others}: "
          f"{len(genuine)} genuine pairs, {len(impostor)} impostor pairs")


if __name__ == "__main__":
    main()
