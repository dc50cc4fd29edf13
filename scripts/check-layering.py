#!/usr/bin/python3
"""Fails when a file under src/ includes a header from a folder above its own.

The library is built in layers; a folder may include headers of its own
folder, of any lower layer, and of the sibling folders its layer lists for
it below. Headers given without a folder must sit beside the including file
(or be one of the public or generated headers named in OUTSIDE_SRC); a
header given with its folder must exist there, so an include of a header
that has moved fails here with its name rather than in the compiler.

Usage: check-layering.py [source-root]   (default: the src/ beside this script)
"""
import os
import re
import sys

# Bottom to top. Folders in one entry form one layer.
LAYERS = [
    ["pool"],          # the process-wide thread pool
    ["imaging"],       # pixel operations
    ["image"],         # the image class, codecs, BMP, EXIF
    ["frame"],         # locks, the pool, embedded data, parameters, the image table
    # the subsystems
    ["tflite", "primitives", "classical", "detection", "features", "recognition", "attributes", "tracker",
     "camera"],
    ["api"],           # the exported interface and the library's start and end
]

# Within a layer, the sibling folders each folder may include. Every edge
# goes one way only; the script refuses a table with a cycle.
SIBLINGS = {
    "classical": ["primitives"],
    "features": ["primitives"],
    "detection": ["features"],
    "recognition": ["detection", "features"],
    "attributes": ["tflite"],
    "tracker": ["attributes", "detection", "features", "recognition"],
    "camera": [],
    "primitives": [],
    "tflite": [],
}

# Includes that name no source folder: the public headers and the build's
# generated ones.
OUTSIDE_SRC = {"zeva.h", "zeva.hpp", "zeva_revision.h", "tflite_schema_generated.h"}
# Generated folders of the build (embedded resources).
GENERATED_FOLDERS = {"resources"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_ENDINGS = (".cpp", ".c", ".h", ".hpp", ".inc")


def layer_of(folder):
    for index, folders in enumerate(LAYERS):
        if folder in folders:
            return index
    return None


def sibling_cycle():
    """A folder on a cycle of SIBLINGS, or None."""
    state = {}

    def visit(folder):
        state[folder] = 1
        for target in SIBLINGS.get(folder, []):
            if state.get(target) == 1 or (target not in state and visit(target)):
                return True
        state[folder] = 2
        return False

    for folder in SIBLINGS:
        if folder not in state and visit(folder):
            return folder
    return None


def allowed(source, target):
    if source == target:
        return True
    lower, upper = layer_of(target), layer_of(source)
    if lower is None or upper is None:
        return False
    if lower < upper:
        return True
    return lower == upper and target in SIBLINGS.get(source, [])


def check(root):
    faults = []
    for directory, _, files in sorted(os.walk(root)):
        relative = os.path.relpath(directory, root)
        if relative == ".":
            continue
        folder = relative.split(os.sep)[0]
        if layer_of(folder) is None:
            faults.append(f"{relative}: folder not in the layer list of {os.path.basename(__file__)}")
            continue
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    included = match.group(1)
                    where = f"{os.path.relpath(path, root)}:{number}"
                    if "/" not in included:
                        if included not in OUTSIDE_SRC and not os.path.exists(os.path.join(directory, included)):
                            faults.append(f'{where}: "{included}" names no folder and is not beside the file')
                        continue
                    target = included.split("/")[0]
                    if target in GENERATED_FOLDERS:
                        continue
                    if not allowed(folder, target):
                        faults.append(f'{where}: {folder} may not include "{included}" ({target} is not below it)')
                    elif not os.path.exists(os.path.join(root, included)):
                        faults.append(f'{where}: "{included}" names no file under the source root')
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")
    cycle = sibling_cycle()
    if cycle:
        print(f"layer table: sibling includes form a cycle through {cycle}")
        return 1
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layer order")
        return 1
    print("layering: every include goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
