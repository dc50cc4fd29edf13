#!/usr/bin/python3
"""Training and evaluation faces: annotations mapped to the 70-point layout,
matched to the faces the library's own detector finds, with the library's
grey pictures.

The photos are first run through the helper program zeva_landmark_faces
(tools/models/common/helpers/landmark_faces.cpp), once as they are and once mirrored; it
writes the detector's faces and the grey pictures into a work folder, which
this module reads.
"""

import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import map68  # noqa: E402
import shape70  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "../../.."))
HELPER = os.path.join(REPO, "build", "zeva_landmark_faces")


def run_helper(photos, folder, helper=HELPER, grey=True, mirrored=True, turn=0.0):
    """Detected faces and grey pictures (unless grey is False) of photos (and
    mirrored photos unless mirrored is False) into folder, the photos turned
    by `turn` degrees first; skipped when the folder already holds them for
    the same list."""
    os.makedirs(folder, exist_ok=True)
    listing = os.path.join(folder, "list.txt")
    text = "".join(p + "\n" for p in photos)
    variants = [("", [])] + ([("_m", ["--mirror"])] if mirrored else [])
    done = all(os.path.exists(os.path.join(folder, "faces%s.txt" % suffix)) for suffix, _ in variants)
    if done and os.path.exists(listing) and open(listing).read() == text:
        return
    with open(listing, "w") as f:
        f.write(text)
    for suffix, extra in variants:
        if turn:
            extra = ["--turn", repr(float(turn))] + extra
        if grey:
            grey_dir = os.path.join(folder, "grey" + suffix)
            os.makedirs(grey_dir, exist_ok=True)
            extra = ["--grey-dir", grey_dir] + extra
        with open(os.path.join(folder, "faces%s.txt.part" % suffix), "w") as out:
            subprocess.run(["nice", "-n", "10", helper] + extra + [listing], stdout=out, check=True)
        os.replace(os.path.join(folder, "faces%s.txt.part" % suffix), os.path.join(folder, "faces%s.txt" % suffix))


def read_faces(path):
    """[(photo path, width, height, [(cx, cy, w, score, x1, y1, x2, y2)...])] in list order."""
    photos = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "photo":
                photos.append([line.split(None, 5)[5].strip(), int(parts[2]), int(parts[3]), []])
            elif parts[0] == "face":
                photos[-1][3].append(tuple(float(v) for v in parts[1:9]))
    return photos


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    # header "P5\nW H\n255\n" as the helper writes it, then the rows
    end = 0
    fields = []
    while len(fields) < 4:
        start = end
        end = data.index(b"\n", start) + 1
        fields.extend(data[start:end].split())
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data[end:end + w * h], np.uint8).reshape(h, w)


def turn_points(points, angle, width, height):
    """Points carried by the helper's --turn: p -> c + R (p - c), c the
    picture centre (width / 2, height / 2), R the turn by angle degrees
    (clockwise on the screen, y down)."""
    t = np.radians(angle)
    c = np.array([width / 2.0, height / 2.0])
    R = np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])
    return (np.asarray(points, np.float64) - c) @ R.T + c


def match_face(points, faces):
    """The detected face whose box holds most of the annotated points (at
    least 70 % of them, and a box of a sensible size); None when none does."""
    best, best_key = None, None
    lo, hi = points.min(0), points.max(0)
    size = max(hi[0] - lo[0], hi[1] - lo[1])
    for face in faces:
        cx, cy, w, score, x1, y1, x2, y2 = face
        inside = np.mean((points[:, 0] >= x1) & (points[:, 0] <= x2) & (points[:, 1] >= y1) & (points[:, 1] <= y2))
        if inside < 0.7 or not (0.5 * size <= w <= 2.5 * size):
            continue
        key = (inside, -np.hypot(cx - (lo[0] + hi[0]) / 2, cy - (lo[1] + hi[1]) / 2))
        if best_key is None or key > best_key:
            best, best_key = face, key
    return best


def photo_group(path):
    """Faces of one Flickr photo share the stem before the last underscore."""
    stem = os.path.splitext(os.path.basename(path))[0]
    return stem.rsplit("_", 1)[0]


def held_out_split(photos, count=170, seed=20261213):
    """Fixed held-out part: whole Flickr photos, chosen by a fixed seed, until
    at least `count` annotated photos are in it. Returns a set of paths."""
    groups = sorted({photo_group(p) for p in photos})
    rng = np.random.RandomState(seed)
    rng.shuffle(groups)
    chosen, n = set(), 0
    by_group = {}
    for p in photos:
        by_group.setdefault(photo_group(p), []).append(p)
    for g in groups:
        if n >= count:
            break
        chosen.update(by_group[g])
        n += len(by_group[g])
    return chosen


class FaceSet:
    """Faces of one folder of annotated photos: for each matched face its
    picture index, detected position (cx, cy, w), 70-point and raw 68-point
    annotation; pictures are in one flat array. `labels` maps photo paths to
    68 points for photos without .pts files (annotated_sets.py); `marked` maps
    photo paths to 68 flags, the points the annotation really marks (all of
    them when absent), and `marked70` holds each face's 70 flags: a
    70-point counts as marked when every 68-point it is made of is. `turn`: the
    folder holds the photos turned by that many degrees (run_helper's turn);
    the annotations are turned alike."""

    def __init__(self, folder, photos, mirrored=True, labels=None, turn=0.0, marked=None):
        W = map68.read_table()
        self.marked70 = []
        self.pixels, self.base, self.width, self.height = [], [], [], []
        self.picture, self.position, self.shape70, self.shape68, self.path, self.mirrored = [], [], [], [], [], []
        self.grey_path = []
        self.unmatched = 0
        offset = 0
        variants = [("", False)] + ([("_m", True)] if mirrored else [])
        wanted = set(photos)
        for suffix, is_mirror in variants:
            listed = read_faces(os.path.join(folder, "faces%s.txt" % suffix))
            for index, (path, pw, ph, faces) in enumerate(listed):
                if path not in wanted or pw == 0:
                    continue
                if labels is not None:
                    if path not in labels:
                        continue
                    p68 = np.asarray(labels[path], np.float64)
                else:
                    p68 = map68.read_pts(os.path.splitext(path)[0] + ".pts")
                p70 = map68.map_shape(p68, W)
                m70 = np.ones(70, bool)
                if marked is not None and path in marked:
                    m70 = ~((W[:, ~np.asarray(marked[path], bool)] > 0).any(1))
                if is_mirror:
                    m70 = m70[shape70.MIRROR]
                    p68 = p68.copy()
                    p68[:, 0] = pw - 1 - p68[:, 0]
                    p70 = p70[shape70.MIRROR].copy()
                    p70[:, 0] = pw - 1 - p70[:, 0]
                if turn:
                    # the helper turns after mirroring; the 68-to-70 mapping is a
                    # convex combination, so it commutes with the turn
                    p68 = turn_points(p68, turn, pw, ph)
                    p70 = turn_points(p70, turn, pw, ph)
                face = match_face(p68, faces)
                if face is None:
                    if not is_mirror:
                        self.unmatched += 1
                    continue
                grey_path = os.path.join(folder, "grey" + suffix, "%d.pgm" % index)
                grey = read_pgm(grey_path)
                assert grey.shape == (ph, pw)
                self.pixels.append(grey.reshape(-1))
                self.base.append(offset)
                self.width.append(pw)
                self.height.append(ph)
                offset += grey.size
                self.picture.append(len(self.base) - 1)
                self.position.append(face[:3])
                self.shape70.append(p70)
                self.shape68.append(p68)
                self.marked70.append(m70)
                self.path.append(path)
                self.grey_path.append(grey_path)
                self.mirrored.append(is_mirror)
        self.pixels = np.concatenate(self.pixels) if self.pixels else np.zeros(0, np.uint8)
        self.base = np.array(self.base, np.int64)
        self.width = np.array(self.width, np.int32)
        self.height = np.array(self.height, np.int32)
        self.picture = np.array(self.picture, np.int32)
        self.position = np.array(self.position, np.float32).reshape(-1, 3)
        self.shape70 = np.array(self.shape70, np.float32).reshape(-1, 70, 2)
        self.shape68 = np.array(self.shape68, np.float32).reshape(-1, 68, 2)
        self.mirrored = np.array(self.mirrored, bool)
        self.marked70 = np.array(self.marked70, bool).reshape(-1, 70)

    def __len__(self):
        return len(self.picture)


def sample_pixels(pixels, base, width, height, pic, x, y):
    """Grey values at float picture positions, as the search reads them:
    index trunc(v + 0.5), clamped to the picture. pic indexes base/width/height
    and broadcasts against x, y."""
    col = (x + np.float32(0.5)).astype(np.int32)
    row = (y + np.float32(0.5)).astype(np.int32)
    w = width[pic]
    h = height[pic]
    col = np.clip(col, 0, w - 1)
    row = np.clip(row, 0, h - 1)
    return pixels[base[pic] + row.astype(np.int64) * w + col]


def concat(sets):
    """One FaceSet holding the faces of several."""
    out = FaceSet.__new__(FaceSet)
    offset, pics = 0, 0
    parts = {k: [] for k in ("pixels", "base", "width", "height", "picture", "position", "shape70", "shape68",
                             "mirrored", "marked70")}
    out.path, out.grey_path, out.unmatched = [], [], 0
    for fs in sets:
        parts["pixels"].append(fs.pixels)
        parts["base"].append(fs.base + offset)
        parts["picture"].append(fs.picture + pics)
        for k in ("width", "height", "position", "shape70", "shape68", "mirrored", "marked70"):
            parts[k].append(getattr(fs, k))
        out.path.extend(fs.path)
        out.grey_path.extend(fs.grey_path)
        out.unmatched += fs.unmatched
        offset += len(fs.pixels)
        pics += len(fs.base)
    for k, v in parts.items():
        setattr(out, k, np.concatenate(v))
    return out


def main():
    """Prints the held-out photos of helen68, one path a line (the photo
    list of the C++ helpers that measure a model on them)."""
    import glob
    sys.path.insert(0, os.path.join(HERE, "..", "common"))
    from paths import DATASETS
    photos = sorted(glob.glob(os.path.join(os.path.abspath(DATASETS), "helen68", "*.jpg")))
    held = held_out_split(photos)
    print("".join(p + "\n" for p in photos if p in held), end="")


if __name__ == "__main__":
    main()
