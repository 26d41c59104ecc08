"""QsFile.stats against NumPy computing the same figures on the same data.

For each element type a tensor of --n elements (100 million by default) is
written uncompressed, opened, and summarised with QsFile.stats; NumPy gets the
same data already in memory and computes the same six figures: element count,
min, max, mean and standard deviation over the finite values (accumulated in
float64, as stats does) and the non-zero count. Floating tensors hold random
normal values with about 1% NaN and a few infinities. NumPy has no bfloat16,
so for BF16 it is timed twice: on the float32 values alone, and including the
conversion from the raw 16-bit words (uint32 shift, float32 view). For the
integer types NumPy skips the finite mask, which could only slow it down.

Reported: elements per second for both (best of --repeat runs, after one
warm-up call that also faults the file's pages in) and the ratio stats/NumPy.
Peak memory is about 2.5 GB at 100 million I64 elements, while the file is
written.

On some processors the environment sets OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE; they matter little for these reductions, but unset both for
the benchmark command only:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \\
        .venv/bin/python bench/bench_stats.py [--n 100000000]
"""
import argparse
import os
import tempfile
import time
import warnings

import numpy as np

import _quillstore as qs

TYPES = ["F32", "F16", "BF16", "I64", "U8"]


def make_data(dtype, n, rng):
    """The raw array to store (BF16 as uint16 words)."""
    if dtype == "U8":
        return rng.integers(0, 256, n, dtype=np.uint8)
    if dtype == "I64":
        return rng.integers(-2**40, 2**40, n, dtype=np.int64)
    x = rng.standard_normal(n, dtype=np.float32)
    x[rng.integers(0, n, n // 100)] = np.nan
    x[rng.integers(0, n, 100)] = np.inf
    x[rng.integers(0, n, 100)] = -np.inf
    if dtype == "F16":
        return x.astype(np.float16)
    if dtype == "BF16":
        return (x.view(np.uint32) >> 16).astype(np.uint16)
    return x


def numpy_figures(x):
    if x.dtype.kind == "f":
        x = x[np.isfinite(x)]
    return (x.size, x.min(), x.max(), x.mean(dtype=np.float64), x.std(dtype=np.float64),
            np.count_nonzero(x))


def bf16_to_f32(words):
    return (words.astype(np.uint32) << 16).view(np.float32)


def best_time(fn, repeat):
    fn()  # warm-up
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000_000, help="elements per tensor")
    ap.add_argument("--repeat", type=int, default=3, help="timed runs after the warm-up")
    ap.add_argument("--types", default=",".join(TYPES), help="comma-separated element types")
    ap.add_argument("--dir", default=None, help="where to write (default: a temporary directory)")
    args = ap.parse_args()
    warnings.simplefilter("ignore", RuntimeWarning)  # overflow in NumPy's float16 reductions

    rng = np.random.default_rng(0)
    print(f"{'type':<6}{'stats':>14}{'numpy':>14}{'ratio':>8}   (elements/s; {args.n:,} elements)")
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        path = os.path.join(d, "bench.quillstore")
        for dtype in args.types.split(","):
            x = make_data(dtype, args.n, rng)
            data = x.tobytes()
            qs.save_file(path, [("t", dtype, [args.n], data, {})])
            del data
            f = qs.QsFile(path)
            ours = best_time(lambda: f.stats("t"), args.repeat)
            rows = []
            if dtype == "BF16":
                as_f32 = bf16_to_f32(x)
                rows.append(("BF16", best_time(lambda: numpy_figures(as_f32), args.repeat)))
                del as_f32
                rows.append(("  +cvt", best_time(lambda: numpy_figures(bf16_to_f32(x)), args.repeat)))
            else:
                rows.append((dtype, best_time(lambda: numpy_figures(x), args.repeat)))
            for label, theirs in rows:
                print(f"{label:<6}{args.n / ours:>14.3e}{args.n / theirs:>14.3e}{theirs / ours:>8.1f}")
            del f, x
            os.remove(path)


if __name__ == "__main__":
    main()
