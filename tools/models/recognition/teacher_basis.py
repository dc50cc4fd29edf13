"""The teacher's leading principal directions, for `train_views.py --target-basis`,
and a checkpoint made ready to continue with them.

The teacher's centred values of the library's crops of held-out faces keep
all of their matching power on their 32 leading principal directions (83 %
of the variance); the rest is, for matching, noise the student need not
copy. The directions are fitted on the training crops of the sets given
(the held-out celeba-ids identities left out), centred by the checkpoint's
teacher mean. With --refit the checkpoint's map to the teacher is fitted
again to the new targets (ridge, as a run's start does) and its Adam moments
dropped, so that the run continues with its network and the rest of its
optimiser state.

    /usr/bin/python3 teacher_basis.py --set NAME:FOUND.txt:CROPS.u8 ... --teacher-model MODEL_DIR \\
        --checkpoint RUN/student.pt --k 32 --out BASIS.npy [--refit NEWRUN/student.pt]
"""
import argparse
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from face_data import celeba_identities, holdout_identities, read_crops  # noqa: E402
from student_net import StudentNet  # noqa: E402
from teacher_net import TeacherNet  # noqa: E402
from train_views import identity_labels, ridge_map, student_input, teacher_values  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", action="append", required=True, help="NAME:FOUND.txt:CROPS.u8")
    ap.add_argument("--teacher-model", required=True)
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--k", type=int, default=32)
    ap.add_argument("--out", required=True)
    ap.add_argument("--refit", default=None, help="write the checkpoint with a map to the new targets here")
    ap.add_argument("--threads", type=int, default=4)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    ck = torch.load(a.checkpoint, weights_only=False)
    mean = torch.from_numpy(ck["teacher_mean"])
    teacher = TeacherNet(a.teacher_model).eval().to(memory_format=torch.channels_last)
    held = holdout_identities(celeba_identities())
    crops, values = [], []
    for spec in a.set:
        name, found, path = spec.split(":")
        paths = [line.split()[0] for line in open(found)]
        u8 = read_crops(path)
        lab = identity_labels(name, paths)
        rows = [i for i in range(len(paths)) if (name != "celeba" or lab[i] not in held) and u8[i].max() > 0]
        values.append(torch.cat([teacher_values(teacher, u8[rows[i:i + 64]]) for i in range(0, len(rows), 64)]))
        crops.append(u8[rows])
        print(f"{name}: {len(rows)} training faces", flush=True)
    t = F.normalize(torch.cat(values) - mean, dim=1).double()
    _, s, vt = torch.linalg.svd(t - t.mean(0), full_matrices=False)
    share = (s[:a.k] ** 2).sum() / (s ** 2).sum()
    basis = vt[:a.k].float()
    np.save(a.out, basis.numpy())
    print(f"{a.k} directions, {100 * share:.1f} % of the variance", flush=True)
    if not a.refit:
        return
    rng = np.random.default_rng(20261215)
    pick = rng.choice(len(t), size=1024, replace=False)
    plain = np.concatenate(crops)[pick]
    tn = F.normalize(t[pick].float() @ basis.t(), dim=1)
    model = StudentNet()
    model.load_state_dict(ck["model"])
    model.eval()
    with torch.no_grad():
        s = torch.cat([model(student_input(plain[i:i + 64])) for i in range(0, len(plain), 64)])
        weight = ridge_map(s, tn)
        fit = F.cosine_similarity(s @ weight.t(), tn, dim=1).mean().item()
    ck["proj"] = {"weight": weight}
    # The map is the optimiser's last parameter: its moments start afresh.
    ck["opt"]["state"].pop(len(ck["opt"]["param_groups"][0]["params"]) - 1, None)
    torch.save(ck, a.refit)
    print(f"refitted map cosine {fit:.4f} -> {a.refit}")


if __name__ == "__main__":
    main()
