"""Where the student's limit lies: the teacher run on the student's inputs.

Writes a teacher file (the format of teacher_descriptors.py) for the first
N rows of a detector box list, the teacher fed with either

  library   the library's own 96 x 96 grey crop of the face (the student's
            input), enlarged to 150 x 150 and repeated in the three channels;
  grey      the teacher's own crop of the detector box, made grey.

eval_recognition.py --teacher OUT.npz then reports the teacher's
accuracy on those inputs: beside its figures on its own colour crops it
shows what the library's crop and the missing colour cost before any
student is trained.

    /usr/bin/python3 teacher_on_library_crops.py BOXES MODEL_DIR OUT.npz \\
        --mode library --crops crops_held.u8

In library mode the file also serves as distillation targets of the
student (train_student.py --teacher): the teacher's values of exactly the
student's inputs. Rows go to resumable part files of --chunk rows; several
processes may share the work with --start / --stop, and whichever finds
every part present writes OUT.npz.
"""
import argparse
import os
import sys

import cv2
import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from face_data import read_crops  # noqa: E402
from teacher_descriptors import TEACHER_SIDE, read_boxes, teacher_crop  # noqa: E402
from teacher_net import TeacherNet  # noqa: E402


def library_input(crop_u8):
    big = cv2.resize(crop_u8, (TEACHER_SIDE, TEACHER_SIDE), interpolation=cv2.INTER_LINEAR)
    return np.repeat(big[:, :, None], 3, axis=2)


def grey_input(path, box):
    bgr = cv2.imread(path, cv2.IMREAD_COLOR)
    grey = cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)
    return teacher_crop(np.repeat(grey[:, :, None], 3, axis=2), box)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("boxes")
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--mode", choices=["library", "grey"], required=True)
    ap.add_argument("--crops", help="library mode: the crop file of the first rows of BOXES")
    ap.add_argument("--rows", type=int, default=None, help="first rows only (default: all crop rows / all boxes)")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--chunk", type=int, default=32, help="rows of a resumable part file")
    ap.add_argument("--start", type=int, default=0, help="first row this process computes")
    ap.add_argument("--stop", type=int, default=None, help="row after the last one this process computes")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    net = TeacherNet(a.model_dir)
    rows = read_boxes(a.boxes)
    crops = read_crops(a.crops) if a.mode == "library" else None
    n = a.rows or (len(crops) if crops is not None else len(rows))
    rows = rows[:n]
    parts = [f"{a.out}.part{c0 // a.chunk:05d}.npy" for c0 in range(0, n, a.chunk)]
    stop = n if a.stop is None else min(n, a.stop)
    with torch.no_grad():
        for c0 in range(0, n, a.chunk):
            part = parts[c0 // a.chunk]
            if c0 < a.start or c0 >= stop or os.path.exists(part):
                continue
            c1 = min(n, c0 + a.chunk)
            if a.mode == "library":
                imgs = [library_input(crops[i]) for i in range(c0, c1)]
            else:
                imgs = [grey_input(rows[i][0], rows[i][2]) for i in range(c0, c1)]
            x = torch.from_numpy(np.stack(imgs)).permute(0, 3, 1, 2).float()
            np.save(part + ".tmp.npy", net(x).numpy())
            os.replace(part + ".tmp.npy", part)
            print(f"{c1}/{n}", flush=True)
    if not all(os.path.exists(p) for p in parts):
        return
    desc = np.concatenate([np.load(p) for p in parts])
    np.savez(a.out, paths=np.array([r[0] for r in rows]), scores=np.array([r[1] for r in rows], np.float32),
             boxes=np.array([r[2] for r in rows], np.float32), desc=desc, desc_flip=desc)


if __name__ == "__main__":
    main()
