#!/usr/bin/env bash
# Seeds for fuzz_exif: small synthetic pictures written into $1.
exec /usr/bin/python3 "$(dirname "$0")/make_seeds.py" exif "$1"
