#!/usr/bin/python3
"""Fails when a program or shared library under the given folders has a run
path (RUNPATH or RPATH) with an empty or relative element.

The loader reads an empty element as the working directory and a relative
one as a folder below it, so such a program loads whatever library of a
needed name lies where it is run. Absolute folders and folders from $ORIGIN
(the program's own folder) are the only elements allowed.

It also fails when a given path does not exist or when the paths hold no
ELF program or shared library at all (a wrong folder would otherwise pass).

Usage: check-runpaths.py FOLDER_OR_FILE...
"""
import os
import subprocess
import sys

ELF_MAGIC = b"\x7fELF"
ET_EXEC, ET_DYN = 2, 3


def loadable_elf(path):
    """True for an ELF program or shared object (not objects or archives)."""
    try:
        with open(path, "rb") as f:
            head = f.read(18)
    except OSError:
        return False
    if len(head) < 18 or head[:4] != ELF_MAGIC:
        return False
    order = "little" if head[5] == 1 else "big"
    return int.from_bytes(head[16:18], order) in (ET_EXEC, ET_DYN)


def run_paths(path):
    """[(kind, value)] of the file's RPATH and RUNPATH entries."""
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        for kind in ("RPATH", "RUNPATH"):
            if "(%s)" % kind in line and "[" in line:
                found.append((kind, line[line.index("[") + 1:line.rindex("]")]))
    return found


def bad_elements(value):
    bad = []
    for element in value.split(":"):
        if element == "":
            bad.append("an empty element (the working directory)")
        elif not (element.startswith("/") or element.startswith("$ORIGIN") or element.startswith("${ORIGIN}")):
            bad.append("'%s' (relative to the working directory)" % element)
    return bad


def files_under(roots):
    for root in roots:
        if os.path.isfile(root):
            yield root
            continue
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    yield path


def main(roots):
    if not roots:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    present = [root for root in roots if os.path.exists(root)]
    for root in roots:
        if root not in present:
            print("no such file or folder: %s" % root, file=sys.stderr)
    checked, failures = 0, []
    for path in files_under(present):
        if not loadable_elf(path):
            continue
        checked += 1
        for kind, value in run_paths(path):
            for bad in bad_elements(value):
                failures.append("%s: %s [%s] has %s" % (path, kind, value, bad))
    for failure in failures:
        print(failure, file=sys.stderr)
    if checked == 0:
        if present:
            print("no ELF program or shared library found under %s" % " ".join(present), file=sys.stderr)
        return 1
    print("%d ELF files checked under %s: %s" % (checked, " ".join(present),
                                                 "%d bad run paths" % len(failures) if failures else "no empty or relative run path element"))
    return 1 if failures or len(present) < len(roots) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
