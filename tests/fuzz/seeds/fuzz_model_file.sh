#!/usr/bin/env bash
# Seeds for the model-file fuzzer: small model files with the real header
# and a few records, made from the converted built-in model when it exists.
set -euo pipefail
out="$1"
here=$(cd "$(dirname "$0")/../../.." && pwd)
/usr/bin/python3 - "$out" "$here" <<'PY'
import os, struct, sys, zlib
out, here = sys.argv[1], sys.argv[2]
def record(name, payload):
    n = name.encode()
    return struct.pack("<i", len(n)) + n + payload
def model(records):
    crc = 0
    for _, p in records:
        crc = zlib.crc32(p, crc)
    return b"ZEVAMODL" + struct.pack("<iI", 1, crc) + b"".join(record(n, p) for n, p in records)
conv1 = bytes(4 * 24 * (1 + 147))
seeds = {
    "header": model([]),
    "conv1": model([("conv1", conv1)]),
    "conv1_twice": model([("conv1", conv1), ("conv1", conv1)]),
    "unknown": model([("unknown", b"1234")]),
    "short_name": b"ZEVAMODL" + struct.pack("<iI", 1, 0) + struct.pack("<i", 300) + b"abc",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
