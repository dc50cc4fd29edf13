#!/usr/bin/python3
"""Writes small synthetic seed files for the image-reader fuzz targets.

Usage: make_seeds.py KIND FOLDER, KIND one of bmp, jpeg, png, exif.
Pictures are generated here (gradients); no photo is copied.
"""
import io
import struct
import sys

from PIL import Image


def picture(mode, size=(13, 7)):
    img = Image.new("RGB", size)
    img.putdata([(x * 19 % 256, y * 37 % 256, (x + y) * 11 % 256) for y in range(size[1]) for x in range(size[0])])
    return img.convert(mode)


def exif_payload(orientation, big_endian):
    e = ">" if big_endian else "<"
    tiff = (b"MM" if big_endian else b"II") + struct.pack(e + "HI", 42, 8)
    tiff += struct.pack(e + "H", 1) + struct.pack(e + "HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(e + "I", 0)
    return b"Exif\0\0" + tiff


def encode(img, fmt, **options):
    out = io.BytesIO()
    img.save(out, fmt, **options)
    return out.getvalue()


def seeds(kind):
    if kind == "bmp":
        for mode in ("1", "L", "P", "RGB", "RGBA"):
            yield "%s.bmp" % mode, encode(picture(mode), "BMP")
    elif kind == "png":
        yield "grey.png", encode(picture("L"), "PNG")
        yield "grey1.png", encode(picture("1"), "PNG")
        yield "palette.png", encode(picture("P"), "PNG")
        yield "rgb.png", encode(picture("RGB"), "PNG")
        yield "rgba.png", encode(picture("RGBA"), "PNG")
        yield "grey16.png", encode(picture("L").convert("I"), "PNG")
        yield "la.png", encode(picture("LA"), "PNG")
    elif kind in ("jpeg", "exif"):
        yield "grey.jpg", encode(picture("L", (24, 16)), "JPEG")
        yield "rgb.jpg", encode(picture("RGB", (24, 16)), "JPEG")
        yield "progressive.jpg", encode(picture("RGB", (24, 16)), "JPEG", progressive=True)
        yield "cmyk.jpg", encode(picture("CMYK", (24, 16)), "JPEG")
        for v in (3, 6):
            for big in (False, True):
                name = "o%d%s.jpg" % (v, "mm" if big else "ii")
                yield name, encode(picture("RGB", (24, 16)), "JPEG", exif=exif_payload(v, big))


def main():
    kind, folder = sys.argv[1], sys.argv[2]
    for name, data in seeds(kind):
        with open("%s/%s" % (folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
