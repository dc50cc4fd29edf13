#!/usr/bin/python3
"""Lays a detection model file out for embedding: the 33 layers in the
registry's order, each its count_out biases then its weights, then the
21,824 x 4 prior boxes, as plain little-endian floats with nothing between.

Every array then starts on a float boundary of the embedded block, so the
library uses the weights where they lie instead of copying them at load
time. The model file's checksum and shapes are checked here, at build time.

Usage: detection_model_blob.py MODEL_FILE OUTPUT
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zeva_model_file import LAYER_TABLE, read_model_file  # noqa: E402


def main():
    source, target = sys.argv[1], sys.argv[2]
    layers, boxes = read_model_file(source)
    if boxes is None or any(name not in layers for name, *_ in LAYER_TABLE):
        raise SystemExit(f"{source}: layers or prior boxes missing")
    parts = []
    for name, *_ in LAYER_TABLE:
        bias, weights = layers[name]
        parts += [bias.astype("<f4").tobytes(), weights.astype("<f4").tobytes()]
    parts.append(boxes.astype("<f4").tobytes())
    with open(target + ".part", "wb") as f:
        f.write(b"".join(parts))
    os.replace(target + ".part", target)


if __name__ == "__main__":
    main()
