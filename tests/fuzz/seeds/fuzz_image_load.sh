#!/usr/bin/env bash
# Seeds for fuzz_image_load: the synthetic pictures of every image format
# (the committed folder beside this adds a progressive JPEG of many scans).
for kind in jpeg png bmp; do /usr/bin/python3 "$(dirname "$0")/make_seeds.py" "$kind" "$1"; done
