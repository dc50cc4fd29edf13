#!/usr/bin/env bash
# Seeds for fuzz_mjpeg_markers: small multipart streams written into $1.
# The first bytes choose the chunk sizes, the rest is the stream.
exec /usr/bin/python3 - "$1" <<'PY'
import sys, os
out = sys.argv[1]
head = b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=f\r\n\r\n"
def part(body):
    return b"--f\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(body) + body + b"\r\n"
small = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(range(0, 200, 3)) + b"\xff\x00\xff\xd9"
big = b"\xff\xd8" + bytes([7]) * 3000 + b"\xff\xd9"
streams = {
    "two": bytes([3, 0, 17, 0, 1]) + head + part(small) + part(small[::-1]),
    "split": bytes([8] + [0, 5] * 8) + head + part(small) + part(big),
    "marker-edge": bytes([2, 0, 1, 0, 1]) + b"\xff" + small + b"\xff\xff\xd9" + small,
}
for name, data in streams.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
