"""Cost of the guard that keeps mapped reads alive when a file shrinks.

Builds the C++ tool bench/guard_bench.cc (into build/bench) and runs it: each read of a 64 MiB mapped file (copies
of several sizes, statistics, footer verification) is timed with and without
its guard, interleaved round by round; the medians and their ratio are
printed. A ratio near 1.0 is the goal; the small copies show the fixed cost
per read (a few nanoseconds), against which a Python-level get_bytes call
costs hundreds.

    .venv/bin/python bench/bench_guard.py [--rounds 21]
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    args = parser.parse_args()
    build = ROOT / "build" / "bench"
    subprocess.run([str(BIN / "cmake"), "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={BIN / 'ninja'}", "-DQUILLSTORE_BUILD_BENCH=ON",
                    "-DQUILLSTORE_BUILD_MODULE=OFF", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([str(BIN / "cmake"), "--build", str(build), "-j2", "--target", "guard_bench"],
                   check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([str(build / "guard_bench"), tmp, str(args.rounds)], check=True)


if __name__ == "__main__":
    main()
