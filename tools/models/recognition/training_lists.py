#!/usr/bin/python3
"""Picture lists of every set the recognition network trains and is checked on.

Writes WORK/list_NAME.txt (one picture path a line) for celeba (celeba-ids,
the held-out identities first), c10k, fgnet, yaleb, utk, genki, and the
all-age-faces originals split into aaf_calib (2,132 faces: the further
faces of the calibration pairs, never trained on) and aaf (the rest).
Yale B's PGM pictures are converted to PNG under WORK/yaleb_png (the
subject leads the file name, which is how training reads its identity);
utkface is unpacked under WORK/utkface. DATA holds the sets of
datasets/SOURCES.md as its extraction script writes them (DATA/celeba10k,
DATA/fgnet, DATA/yaleb, DATA/aaf).

    /usr/bin/python3 training_lists.py --work W --data D
"""
import argparse
import glob
import hashlib
import os
import shutil
import sys
import tarfile

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from face_data import SHARED, celeba_identities, holdout_identities, identity_of  # noqa: E402

AAF_CALIBRATION = 2132
AAF_SEED = 2132


def write(work, name, paths):
    with open(os.path.join(work, f"list_{name}.txt"), "w") as f:
        f.writelines(p + "\n" for p in paths)
    print(name, len(paths))


def labelled_rows(path):
    return [line.split("\t")[0] for line in list(open(path))[1:]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--data", required=True, help="folder of the extracted SOURCES.md sets")
    a = ap.parse_args()
    w, d, s = a.work, a.data, os.path.join(SHARED, "datasets")
    os.makedirs(w, exist_ok=True)

    ids = celeba_identities()
    held = holdout_identities(ids)
    cel = sorted(glob.glob(f"{s}/celeba-ids/images/*.jpg"))
    write(w, "celeba", [p for p in cel if identity_of(p, ids) in held] + [p for p in cel if identity_of(p, ids) not in held])
    for name, sub in (("c10k", "celeba10k"), ("fgnet", "fgnet")):
        write(w, name, [f"{d}/{sub}/{r}" for r in labelled_rows(f"{d}/{sub}/labels.tsv")])

    os.makedirs(f"{w}/yaleb_png", exist_ok=True)
    yale = []
    for r in labelled_rows(f"{d}/yaleb/labels.tsv"):
        out = f"{w}/yaleb_png/{r.replace('/', '__').replace('.pgm', '.png')}"
        if not os.path.exists(out):
            # written whole or not at all: a picture there is one a stopped run finished
            grey = cv2.imread(f"{d}/yaleb/{r}", cv2.IMREAD_GRAYSCALE)
            cv2.imwrite(out[:-4] + ".part.png", cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR))
            os.replace(out[:-4] + ".part.png", out)
        yale.append(out)
    write(w, "yaleb", yale)

    utk = f"{w}/utkface"
    if not os.path.isdir(utk):
        # unpacked beside it and renamed once whole, so that a stopped run
        # leaves no folder of part of the photos
        shutil.rmtree(utk + ".part", ignore_errors=True)
        with tarfile.open(f"{s}/utkface/images.tar.gz") as t:
            t.extractall(utk + ".part")
        os.rename(utk + ".part", utk)
    write(w, "utk", sorted(glob.glob(f"{utk}/**/*.jpg", recursive=True)))
    genki = [line.split()[0] for line in open(f"{s}/genki4k/labels.txt") if not line.startswith("#")]
    write(w, "genki", [f"{s}/genki4k/{p}" for p in genki])

    # All-age-faces: byte-identical duplicates kept once, then a fixed draw of calibration faces.
    seen, aaf = set(), []
    for r in labelled_rows(f"{d}/aaf/labels.tsv"):
        p = f"{d}/aaf/{r}"
        digest = hashlib.md5(open(p, "rb").read()).hexdigest()
        if digest not in seen:
            seen.add(digest)
            aaf.append(p)
    calib = set(np.random.default_rng(AAF_SEED).permutation(len(aaf))[:AAF_CALIBRATION].tolist())
    write(w, "aaf_calib", [aaf[i] for i in sorted(calib)])
    write(w, "aaf", [aaf[i] for i in range(len(aaf)) if i not in calib])


if __name__ == "__main__":
    main()
