#!/usr/bin/python3
"""Runs zeva_attribute_codes over a data set in a few parallel shards.

  dump_codes.py HELPER SET OUT.bin [--utk-dir DIR] [--mean-points FILE] [--shards N]
  dump_codes.py mean-points FACES.bin OUT.txt    (66 mean crop points of face records)

SET: utkface, utkface-mirror (the mirrored photos), genki, or eyes (the
close-ups placed at the --mean-points of the genki faces).
"""
# _signal, built into the interpreter, takes no time to import: signal
# itself imports enum and more first, and a Ctrl-C in them would end the run
# with a traceback.
import _signal

SIGNALS = (_signal.SIGHUP, _signal.SIGINT, _signal.SIGTERM)
# The first of SIGNALS that came (0 while none has) and the helpers it ends.
_stop = 0
_helpers = []


def terminate_helpers():
    for p in _helpers:
        if p.poll() is None:
            p.terminate()


def stopped(signum, _frame):
    """SIGHUP, SIGINT and SIGTERM stop the run: the first one ends the
    helpers, and the run then checks _stop and ends through run_shards'
    cleanup. The handler raises nothing, so a second signal (a double
    Ctrl-C, a second kill) cannot cut that cleanup short."""
    global _stop
    _stop = _stop or signum
    terminate_helpers()


# Before the imports below, which take a while: a signal then stops the run
# as it would later, with no traceback of the import it came in.
for _sig in SIGNALS:
    if _signal.getsignal(_sig) != _signal.SIG_IGN:  # nohup's SIGHUP stays ignored
        _signal.signal(_sig, stopped)

import argparse  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402

import attribute_data as D  # noqa: E402


class Stopped(Exception):
    pass


def check_stop():
    if _stop:
        raise Stopped()


def end_helpers():
    terminate_helpers()
    for p in _helpers:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def run_shards(cmd_prefix, paths, out, shards=3):
    # The shard lists and records (tens of MB) go to a folder of their own,
    # removed however the run ends, once no helper writes into it any more.
    check_stop()
    tmp = tempfile.mkdtemp(prefix="zeva_attr_")
    outs = []
    try:
        for s in range(shards):
            lst = os.path.join(tmp, f"{s}.lst")
            with open(lst, "w") as f:
                f.write("\n".join(paths[s::shards]) + "\n")
            o = os.path.join(tmp, f"{s}.bin")
            outs.append(o)
            check_stop()
            _helpers.append(subprocess.Popen(["nice", "-n", "19"] + cmd_prefix + [lst, o]))
        for s, p in enumerate(_helpers):
            if p.wait() != 0:
                check_stop()
                raise SystemExit(f"dump_codes.py: the helper of shard {s}/{shards} failed "
                                 f"(exit status {p.returncode}): {' '.join(p.args)}")
        check_stop()
        parts = [np.fromfile(o, dtype=D.RECORD) for o in outs]
    finally:
        end_helpers()
        shutil.rmtree(tmp, ignore_errors=True)
    recs = np.empty(len(paths), dtype=D.RECORD)
    for s in range(shards):
        recs[s::shards] = parts[s]
    recs.tofile(out)


def mean_points(records, out):
    r = np.fromfile(records, dtype=D.RECORD)
    p = r["points"][r["status"] == 0].reshape(-1, D.POINTS, 2).mean(0).round().astype(int)
    with open(out, "w") as f:
        f.write("".join(f"{x} {y}\n" for x, y in p))


def main():
    check_stop()  # a signal that came while the modules were imported
    ap = argparse.ArgumentParser(
        usage="%(prog)s HELPER SET OUT.bin [--utk-dir DIR] [--mean-points FILE] [--shards N]\n"
              "       %(prog)s mean-points FACES.bin OUT.txt",
        description=__doc__.split("\n\n")[-1], formatter_class=argparse.RawDescriptionHelpFormatter)
    if len(sys.argv) > 1 and sys.argv[1] == "mean-points":
        if len(sys.argv) != 4:
            ap.error("mean-points takes FACES.bin and OUT.txt")
        return mean_points(sys.argv[2], sys.argv[3])
    ap.add_argument("helper")
    ap.add_argument("set", choices=["utkface", "utkface-mirror", "genki", "eyes"])
    ap.add_argument("out")
    ap.add_argument("--utk-dir", help="the utkface photos (images.tar.gz extracted)")
    ap.add_argument("--mean-points")
    ap.add_argument("--shards", type=int, default=3, help="parallel helper processes")
    a = ap.parse_args()
    if a.set.startswith("utkface") and not a.utk_dir:
        ap.error(f"{a.set} needs --utk-dir")
    if a.set == "eyes" and not a.mean_points:
        ap.error("eyes needs --mean-points")
    if a.set == "eyes":
        return run_shards([a.helper, "eye", a.mean_points], D.eyes()[0], a.out, a.shards)
    paths = D.genki()[0] if a.set == "genki" else D.utkface(a.utk_dir)[0]
    opts = ["--mirror"] if a.set.endswith("-mirror") else []
    run_shards([a.helper, "face"] + opts, paths, a.out, a.shards)


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        if not _stop:
            raise
    if _stop:
        # whatever the run was doing when a signal came (a helper ended by
        # it fails, say), it ends as stopped; the cleanup is done, and a
        # later signal must not end the interpreter's exit with another status
        for sig in SIGNALS:
            if signal.getsignal(sig) == stopped:
                signal.signal(sig, signal.SIG_IGN)
        print(f"dump_codes.py: stopped by {signal.Signals(_stop).name}", file=sys.stderr)
        sys.exit(128 + _stop)
