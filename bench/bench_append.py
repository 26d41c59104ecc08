"""Appending to a large uncompressed file against saving every tensor again.

An append rewrites the whole file, so it should cost about what a save of
all old and new tensors over the same file costs. Prints both times and
their ratio.

    .venv/bin/python bench/bench_append.py [--gib 1] [--repeat 6] [--warm-gib 3]
"""
import argparse
import os
import statistics
import tempfile
import time

import _quillstore as qs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gib", type=float, default=1.0, help="size of the existing file's blob")
    ap.add_argument("--tensors", type=int, default=16, help="existing tensors sharing that size")
    ap.add_argument("--new-mib", type=int, default=16, help="size of the appended tensor")
    ap.add_argument("--repeat", type=int, default=6, help="rounds of one append and one save")
    ap.add_argument("--dir", default=None, help="where to write (default: a temporary directory)")
    ap.add_argument("--warm-gib", type=float, default=3.0,
                    help="memory to touch and free before each timed call (0: none)")
    args = ap.parse_args()

    each = int(args.gib * (1 << 30)) // args.tensors
    old = [(f"layer{i}.weight", "U8", [each], os.urandom(each), {"i": str(i)})
           for i in range(args.tensors)]
    new = [("extra", "U8", [args.new_mib << 20], os.urandom(args.new_mib << 20), {})]

    def warm():
        # On some virtual machines the first touch of memory the host has
        # taken back costs far more than the copy itself, and it falls on
        # whichever call happens to allocate next. Touching enough memory
        # first keeps that cost out of both timings.
        if args.warm_gib > 0:
            bytearray(int(args.warm_gib * (1 << 30)))  # zero-filled, then freed

    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        appended, resaved = os.path.join(d, "appended.qs"), os.path.join(d, "resaved.qs")
        append_s, save_s = [], []
        for round_ in range(args.repeat):
            # The alternative to appending is saving everything again over
            # the same file, so both calls replace a file of the same size.
            qs.save_file(appended, old)
            qs.save_file(resaved, old)

            def run_append():
                warm()
                t = time.perf_counter()
                qs.append_file(appended, new)
                append_s.append(time.perf_counter() - t)

            def run_save():
                warm()
                t = time.perf_counter()
                qs.save_file(resaved, old + new)
                save_s.append(time.perf_counter() - t)

            # Alternate which goes first, so neither always follows the
            # setup writes.
            for run in ((run_append, run_save) if round_ % 2 == 0 else (run_save, run_append)):
                run()
        size = os.path.getsize(appended)

    print(f"file size after append: {size / (1 << 30):.3f} GiB")
    for label, runs in (("append", append_s), ("save", save_s)):
        print(f"{label:6s} median {statistics.median(runs):.3f} s  min {min(runs):.3f} s  "
              f"runs: {', '.join(f'{x:.3f}' for x in runs)}")
    print(f"append / save: median {statistics.median(append_s) / statistics.median(save_s):.2f}x, "
          f"min {min(append_s) / min(save_s):.2f}x")


if __name__ == "__main__":
    main()
