#!/usr/bin/python3
"""Checkpoints between the chain's runs.

    checkpoint.py from-export WEIGHTS.bin CROPS.u8 OUT.pt
        An exported network in training form (student_net.student_from_exported,
        BatchNorm set from the first 1,024 crops so that it undoes its own
        normalisation): a checkpoint of the network alone, step 0, which
        `train_student.py --checkpoint OUT.pt --export` writes out again
        (to 2e-6) with whatever it folds in.
    checkpoint.py reset-step IN.pt OUT.pt
        A training checkpoint (model, map to the teacher, Adam's moments,
        running centre) with its step set back to 0, so that a new run
        resumes it under a schedule of its own.
"""
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from face_data import read_crops  # noqa: E402
from student_net import contrast_stretch, student_from_exported  # noqa: E402


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "from-export":
        crops = torch.from_numpy(read_crops(sys.argv[3])[:1024].copy())
        x = contrast_stretch(crops.float().unsqueeze(1)) / 255.0
        torch.save({"model": student_from_exported(sys.argv[2], x).state_dict(), "step": 0}, sys.argv[4])
    elif len(sys.argv) == 4 and sys.argv[1] == "reset-step":
        ck = torch.load(sys.argv[2])
        ck["step"] = 0
        torch.save(ck, sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
