"""Measures of FP8 tensors (decoded values) against the same values stored as F16 and
against NumPy.

A tensor of --n F8_E4M3 elements (normal values with about 1% NaN) is saved, and the same
values as F16. Three ways measure each: statistics, a 64-bin histogram over the range
the statistics give, and the comparison with a copy in which every 1000th element moved:

- fp8: quillstore's Reader on the FP8 file (values decoded by ml_dtypes in chunks of a
  million elements to float32, measured by the core);
- f16: the Reader on the F16 file (the core measures it in place, no decoding), the
  speed of a type the core knows;
- numpy: ml_dtypes and NumPy on the FP8 array already in memory (decode to float32, then
  the finite mask, min, max, mean, std, count_nonzero, histogram, differences).

Rounds interleave the three (the order rotates); the table gives the median seconds per
way and the ratios numpy/fp8 and f16/fp8 (> 1: the FP8 path is faster).

    .venv/bin/python bench/bench_logical_measures.py [--n 32000000] [--rounds 5]
"""
import argparse
import os
import statistics
import tempfile
import time

import ml_dtypes
import numpy as np

import quillstore
from quillstore._reader import Reader
from quillstore.report import edges_for


def measure_reader(path_a, path_b):
    with Reader(path_a) as a, Reader(path_b) as b:
        s = a.stats("t")
        a.histogram("t", edges_for(s["min"], s["max"], "F32", 64))
        a.compare("t", b, "t")


def measure_numpy(xa, xb):
    fa, fb = xa.astype(np.float32), xb.astype(np.float32)
    finite = fa[np.isfinite(fa)]
    lo, hi = finite.min(), finite.max()
    finite.astype(np.float64).mean(), finite.astype(np.float64).std(), np.count_nonzero(finite)
    np.histogram(finite, bins=64, range=(lo, hi))
    both = np.isfinite(fa) & np.isfinite(fb)
    d = fb[both].astype(np.float64) - fa[both]
    np.abs(d).max(), np.count_nonzero(d), np.dot(d, d)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=32_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    x = rng.standard_normal(args.n, dtype=np.float32)
    x[rng.integers(0, args.n, args.n // 100)] = np.nan
    y = x.copy()
    y[::1000] += 1
    fp8 = {k: v.astype(ml_dtypes.float8_e4m3fn) for k, v in (("a", x), ("b", y))}
    f16 = {k: v.astype(np.float16) for k, v in (("a", x), ("b", y))}
    del x, y
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        paths = {}
        for kind, arrays in (("fp8", fp8), ("f16", f16)):
            for side, arr in arrays.items():
                paths[kind, side] = os.path.join(d, f"{kind}-{side}.quillstore")
                quillstore.save(paths[kind, side], {"t": arr})
        ways = {
            "fp8": lambda: measure_reader(paths["fp8", "a"], paths["fp8", "b"]),
            "f16": lambda: measure_reader(paths["f16", "a"], paths["f16", "b"]),
            "numpy": lambda: measure_numpy(fp8["a"], fp8["b"]),
        }
        for fn in ways.values():
            fn()  # warm: pages in, imports done
        times = {k: [] for k in ways}
        order = list(ways)
        for r in range(args.rounds):
            for k in order[r % 3:] + order[:r % 3]:
                t = time.perf_counter()
                ways[k]()
                times[k].append(time.perf_counter() - t)
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"{args.n:,} elements, median of {args.rounds} rounds: "
          + ", ".join(f"{k} {v:.3f} s" for k, v in med.items())
          + f"; numpy/fp8 {med['numpy'] / med['fp8']:.2f}x, f16/fp8 {med['f16'] / med['fp8']:.2f}x")


if __name__ == "__main__":
    main()
