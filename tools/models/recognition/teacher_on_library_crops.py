#!/usr/bin/python3
"""The teacher's values of the library's own crops: each 96 x 96 grey crop
(the student's input) enlarged to 150 x 150 and repeated in the three
channels. These are the distillation targets from run_f on, and the
teacher's held-out figures beside the student's (eval_recognition.py
--teacher OUT.npz): on these crops the teacher scores far higher than on
its own crop of the detector box (teacher_descriptors.py), which is not
aligned by the eyes.

Writes a teacher file (the format of teacher_descriptors.py) for the first
N rows of a detector box list. Rows go to resumable part files of --chunk
rows; several processes may share the work with --start / --stop, and
whichever finds every part present writes OUT.npz.

    /usr/bin/python3 teacher_on_library_crops.py FOUND.txt MODEL_DIR OUT.npz --crops CROPS.u8 [--rows N]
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
from teacher_descriptors import TEACHER_SIDE, read_boxes  # noqa: E402
from teacher_net import TeacherNet  # noqa: E402


def library_input(crop_u8):
    big = cv2.resize(crop_u8, (TEACHER_SIDE, TEACHER_SIDE), interpolation=cv2.INTER_LINEAR)
    return np.repeat(big[:, :, None], 3, axis=2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("boxes")
    ap.add_argument("model_dir")
    ap.add_argument("out")
    ap.add_argument("--crops", required=True, help="the crop file of the rows of BOXES")
    ap.add_argument("--rows", type=int, default=None, help="first rows only (default: all crop rows)")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--chunk", type=int, default=32, help="rows of a resumable part file")
    ap.add_argument("--start", type=int, default=0, help="first row this process computes")
    ap.add_argument("--stop", type=int, default=None, help="row after the last one this process computes")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    net = TeacherNet(a.model_dir)
    rows = read_boxes(a.boxes)
    crops = read_crops(a.crops)
    n = a.rows or len(crops)
    rows = rows[:n]
    parts = [f"{a.out}.part{c0 // a.chunk:05d}.npy" for c0 in range(0, n, a.chunk)]
    stop = n if a.stop is None else min(n, a.stop)
    with torch.no_grad():
        for c0 in range(0, n, a.chunk):
            part = parts[c0 // a.chunk]
            if c0 < a.start or c0 >= stop or os.path.exists(part):
                continue
            c1 = min(n, c0 + a.chunk)
            imgs = [library_input(crops[i]) for i in range(c0, c1)]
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
