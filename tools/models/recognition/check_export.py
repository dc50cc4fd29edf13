#!/usr/bin/python3
"""An exported network against its reference vectors, through the library:
the three fixed crops of the reference test (export_model.fixed_crop) run by
the library's forward pass on WEIGHTS (`zeva_recognition_data descriptors`),
held to REFERENCE as the test RecognitionForward.BuiltInWeightsMatchTrainingReference
holds the built-in weights (values within 1e-4, lengths within 1e-4 of
themselves), before the export is copied into data/ and built in.

    /usr/bin/python3 check_export.py WEIGHTS.bin REFERENCE.txt
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from export_model import fixed_crop  # noqa: E402
from paths import BUILD  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    weights, reference = sys.argv[1:]
    ref = np.loadtxt(reference, ndmin=2)
    with tempfile.TemporaryDirectory() as tmp:
        crops, out = os.path.join(tmp, "fixed.u8"), os.path.join(tmp, "fixed.f32")
        np.stack([fixed_crop(k) for k in range(3)]).tofile(crops)
        subprocess.run([os.path.join(BUILD, "zeva_recognition_data"), "descriptors", crops, out, weights],
                       check=True, stdout=subprocess.DEVNULL)
        got = np.fromfile(out, dtype="<f4").reshape(3, 257)
    value_diff = float(np.abs(got[:, 1:] - ref[:, 2:]).max())
    norm_diff = float(np.abs(got[:, 0] / ref[:, 1] - 1).max())
    ok = value_diff < 1e-4 and norm_diff < 1e-4
    print(f"library on {weights}: largest value difference {value_diff:.2e}, length {norm_diff:.2e} of itself: "
          + ("matches" if ok else "DIFFERS from") + f" {reference}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
