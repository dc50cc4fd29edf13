"""Detection model files of the Zeva face detector: layer table, prior boxes,
writer and reader.

File layout (little-endian): the magic b"ZEVAMODL", int32 version 1, the
CRC-32 of the record payloads, then records in any order. A record is an
int32 name length L (1..255), the L name bytes (no terminator), then for a
layer its count_out bias floats followed by its weights in the detector's
order [out][kernel row][kernel column][in]; for "default_face_boxes" the
21,824 x 4 prior-box floats. The CRC-32 covers the payload bytes only, in
file order.

Used by convert_faceboxes.py (built-in model) and by the training tools,
which export retrained weights with write_model_file().
"""
import struct
import zlib

import numpy as np

MAGIC = b"ZEVAMODL"
VERSION = 1
BOXES_NAME = "default_face_boxes"
BOX_COUNT = 21824

# name, kernel (kw = kh), depth_in, count_out, stride; in the registry's order.
LAYER_TABLE = [("conv1", 7, 3, 24, 4), ("conv2", 5, 48, 64, 2), ("conv3_1", 1, 128, 128, 1),
               ("conv3_2", 3, 128, 256, 2), ("conv4_1", 1, 256, 128, 1), ("conv4_2", 3, 128, 256, 2)]
for _block in (1, 2, 3):
    LAYER_TABLE += [(f"inception{_block}.conv1", 1, 128, 32, 1), (f"inception{_block}.conv2", 1, 128, 32, 1),
                    (f"inception{_block}.conv3", 1, 128, 24, 1), (f"inception{_block}.conv4", 3, 24, 32, 1),
                    (f"inception{_block}.conv5", 1, 128, 24, 1), (f"inception{_block}.conv6", 3, 24, 32, 1),
                    (f"inception{_block}.conv7", 3, 32, 32, 1)]
LAYER_TABLE += [("multilbox.conf_layers.0", 3, 128, 42, 1), ("multilbox.conf_layers.1", 3, 256, 2, 1),
                ("multilbox.conf_layers.2", 3, 256, 2, 1), ("multilbox.loc_layers.0", 3, 128, 84, 1),
                ("multilbox.loc_layers.1", 3, 256, 4, 1), ("multilbox.loc_layers.2", 3, 256, 4, 1)]
LAYERS = {name: (k, din, cout, stride) for name, k, din, cout, stride in LAYER_TABLE}


def generate_prior_boxes():
    """The detector's 21,824 prior boxes (cx, cy, w, h) as fractions of the
    1024-pixel reference canvas: scale 0 (32x32 cells of 32 px, 21 anchors:
    16 of side 32, 4 of side 64, 1 of side 128, y varying fastest within a
    size), scale 1 (16x16 cells, side 256), scale 2 (8x8 cells, side 512)."""
    rows = []
    for cy in range(32):
        for cx in range(32):
            for a in range(4):
                for b in range(4):
                    rows.append((32 * cx + 4 + 8 * a, 32 * cy + 4 + 8 * b, 32, 32))
            for a in range(2):
                for b in range(2):
                    rows.append((32 * cx + 8 + 16 * a, 32 * cy + 8 + 16 * b, 64, 64))
            rows.append((32 * cx + 16, 32 * cy + 16, 128, 128))
    for cy in range(16):
        for cx in range(16):
            rows.append((64 * cx + 32, 64 * cy + 32, 256, 256))
    for cy in range(8):
        for cx in range(8):
            rows.append((128 * cx + 64, 128 * cy + 64, 512, 512))
    boxes = np.asarray(rows, dtype=np.float64) / 1024.0
    assert boxes.shape == (BOX_COUNT, 4)
    return boxes.astype("<f4")


def _payload(name, bias, weights):
    if name == BOXES_NAME:
        data = np.ascontiguousarray(weights, dtype="<f4").reshape(-1)
        if data.size != BOX_COUNT * 4:
            raise ValueError(f"{name}: {data.size} values, expected {BOX_COUNT * 4}")
        return data.tobytes()
    if name not in LAYERS:
        raise ValueError(f"unknown layer {name!r}")
    k, din, cout, _ = LAYERS[name]
    w = np.ascontiguousarray(weights, dtype="<f4")
    if w.shape != (cout, k, k, din):
        raise ValueError(f"{name}: weights {w.shape}, expected {(cout, k, k, din)} [out][row][col][in]")
    b = np.ascontiguousarray(bias, dtype="<f4").reshape(-1)
    if b.size != cout:
        raise ValueError(f"{name}: {b.size} biases, expected {cout}")
    return b.tobytes() + w.tobytes()


def model_file_bytes(layers, boxes):
    """layers: dict name -> (bias [count_out], weights [out][row][col][in]),
    every name of LAYER_TABLE once; boxes: [21824][4]. Records are written in
    the layer table's order, the prior boxes last."""
    missing = set(LAYERS) - set(layers)
    extra = set(layers) - set(LAYERS)
    if missing or extra:
        raise ValueError(f"layer set differs: missing {sorted(missing)}, unknown {sorted(extra)}")
    records = [(name, *layers[name]) for name, *_ in LAYER_TABLE] + [(BOXES_NAME, None, boxes)]
    body = bytearray()
    crc = 0
    for name, bias, weights in records:
        payload = _payload(name, bias, weights)
        encoded = name.encode("ascii")
        body += struct.pack("<i", len(encoded)) + encoded + payload
        crc = zlib.crc32(payload, crc)
    return MAGIC + struct.pack("<iI", VERSION, crc & 0xFFFFFFFF) + bytes(body)


def write_model_file(path, layers, boxes):
    data = model_file_bytes(layers, boxes)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def read_model_file(path):
    """Returns (layers dict name -> (bias, weights [out][row][col][in]), boxes [21824][4])."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != MAGIC or struct.unpack_from("<i", data, 8)[0] != VERSION:
        raise ValueError("not a detection model file")
    stored = struct.unpack_from("<I", data, 12)[0]
    pos, crc, layers, boxes = 16, 0, {}, None
    while pos < len(data):
        (n,) = struct.unpack_from("<i", data, pos)
        name = data[pos + 4:pos + 4 + n].decode("ascii")
        pos += 4 + n
        if name == BOXES_NAME:
            size = BOX_COUNT * 4 * 4
            boxes = np.frombuffer(data, "<f4", BOX_COUNT * 4, pos).reshape(BOX_COUNT, 4)
        else:
            k, din, cout, _ = LAYERS[name]
            size = 4 * cout * (1 + k * k * din)
            bias = np.frombuffer(data, "<f4", cout, pos)
            weights = np.frombuffer(data, "<f4", cout * k * k * din, pos + 4 * cout).reshape(cout, k, k, din)
            layers[name] = (bias, weights)
        crc = zlib.crc32(data[pos:pos + size], crc)
        pos += size
    if crc & 0xFFFFFFFF != stored:
        raise ValueError("checksum mismatch")
    return layers, boxes
