#!/usr/bin/env bash
# Seeds for fuzz_bmp: small synthetic pictures written into $1.
exec /usr/bin/python3 "$(dirname "$0")/make_seeds.py" bmp "$1"
