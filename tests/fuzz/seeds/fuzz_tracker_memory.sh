#!/usr/bin/env bash
# Seeds for the tracker memory fuzzer: small images of each version with
# names, records with and without face images, reassignments, merge sets
# and attribute means.
set -euo pipefail
out="$1"
/usr/bin/python3 - "$out" <<'PY'
import os, struct, sys
out = sys.argv[1]
def s(text):
    b = text.encode() + b"\0"
    return struct.pack("<i", len(b)) + b
def record(id, face, image):
    tpl = b"zeva" + struct.pack("<iif", 3, 1040, 1.0) + bytes(1024)
    r = struct.pack("<ii", id, 1040) + tpl + struct.pack("<qq", 5, face) + bytes([1 if image else 0])
    if image:
        r += struct.pack("<iiiii", 0, 0, 96, 96, 9216) + bytes(range(256)) * 36 + bytes(560)
    return r
def image(version, names=(), records=(), reassign=(), merges=(), attrs=(), ids=(0, 0)):
    b = b"ZEVA" + struct.pack("<iqq", version, 7, len(records))
    b += struct.pack("<i", len(names)) + b"".join(struct.pack("<i", i) + s(n) for i, n in names)
    b += struct.pack("<i", len(records)) + b"".join(record(*r) for r in records)
    b += struct.pack("<ii", *ids)
    b += struct.pack("<i", len(reassign)) + b"".join(struct.pack("<ii", a, t) for a, t in reassign)
    b += struct.pack("<i", len(merges)) + b"".join(s(n) + struct.pack("<i", len(m)) + struct.pack("<%di" % len(m), *m) for n, m in merges)
    b += struct.pack("<i", len(attrs)) + b"".join(struct.pack("<iif", i, c, f) for i, c, f in attrs)
    return b
seeds = {
    "empty": image(6),
    "names": image(6, names=[(1, "Ann"), (2, ""), (-3, "x")], ids=(3, 1)),
    "records": image(6, records=[(1, 0, False), (2, 1, True)], ids=(2, 4)),
    "maps": image(6, reassign=[(12, 3)], merges=[("Bob", [4, 9, 2]), ("", [])], attrs=[(1, 5, 2.25)], ids=(12, 0)),
    "version5": image(5, records=[(1, 0, True)], ids=(1, 1)),
    "version4": image(4, names=[(1, "old")], ids=(1, 0)),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
