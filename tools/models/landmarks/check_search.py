#!/usr/bin/python3
"""Checks that the library's search and the Python search of cascade.py
agree on exported tables: both fit held-out helen68 faces (from the
detector's positions, at a few rotations, 3 and 6 stages) and the largest
point difference is printed. Float rounding may move a sample across a
pixel boundary now and then; every other difference is a fault.

    check_search.py [--trees FILE --weights FILE] [--faces N]
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cascade  # noqa: E402
import dataset  # noqa: E402

SEARCH_HELPER = os.path.join(dataset.REPO, "build", "zeva_landmark_search")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--trees", default=os.path.join(dataset.REPO, "data", "feature_trees.bin"))
    ap.add_argument("--weights", default=os.path.join(dataset.REPO, "data", "feature_weights.bin"))
    ap.add_argument("--work", default=os.path.join(HERE, "work"))
    ap.add_argument("--faces", type=int, default=40)
    ap.add_argument("--helper", default=SEARCH_HELPER)
    args = ap.parse_args()

    helen = os.path.abspath(os.path.join(dataset.REPO, "..", "shared", "datasets", "helen68"))
    photos = sorted(glob.glob(os.path.join(helen, "*.jpg")))
    held = dataset.held_out_split(photos)
    folder = os.path.join(args.work, "helen")
    dataset.run_helper(photos, folder)
    faces = dataset.FaceSet(folder, sorted(held), mirrored=False)
    listed = dataset.read_faces(os.path.join(folder, "faces.txt"))
    index_of = {p[0]: i for i, p in enumerate(listed)}
    stages = cascade.read_tables(args.trees, args.weights)
    n = min(args.faces, len(faces))
    images = (faces.pixels, faces.base, faces.width, faces.height)
    worst = 0.0
    rng = np.random.RandomState(5)
    with tempfile.TemporaryDirectory() as tmp:
        for count in (3, 6):
            rot = rng.uniform(-30, 30, n).astype(np.float32)
            pos = faces.position[:n]
            jobs = os.path.join(tmp, "jobs.txt")
            with open(jobs, "w") as f:
                for i in range(n):
                    pgm = os.path.join(folder, "grey", "%d.pgm" % index_of[faces.path[i]])
                    f.write("%s %d %d %d %.9g %d\n" % (pgm, pos[i, 0], pos[i, 1], pos[i, 2], rot[i], count))
            out = subprocess.run([args.helper, "--trees", args.trees, "--weights", args.weights, jobs],
                                 check=True, capture_output=True, text=True).stdout
            lib = np.array([[float(v) for v in line.split()] for line in out.splitlines()], np.float64).reshape(n, 70, 2)
            py = cascade.search(stages, pos, rot, images, faces.picture[:n], count=count)
            diff = np.abs(lib - py).max((1, 2))
            iod = np.linalg.norm(py[:, 1] - py[:, 0], axis=1)
            print("%d stages: %d faces, largest point difference %.5f px (%.4f %% of the eye distance); "
                  "faces differing by more than 0.01 px: %d" % (count, n, diff.max(), 100 * (diff / iod).max(),
                                                                 int((diff > 0.01).sum())))
            worst = max(worst, float((diff / iod).max()))
    sys.exit(0 if worst < 0.01 else 1)


if __name__ == "__main__":
    main()
