"""Checkpoint series on a local disk: what a delta step costs against a full save,
what a run with retention stores, and how fast its latest step loads against an
ordinary file of the same tensors.

Two states: 40 tensors of 1 MiB, and 80 of 12.5 MiB (about 1 GiB), float32; 5% of
the tensors change before every step. Per round, in a fresh directory: a full save
with `quillstore.save` and the series' first step (both write everything), then 10
steps with `keep=3` (the delta steps), then loads of the latest step and of the
ordinary file, alternating which goes first. Saves flush to disk (the core's atomic
write); loads read warm files. Medians over rounds; the table's targets:

- bytes a delta step writes <= 6% of a full save; its time <= 15% of a full save's;
- stored after 10 steps with keep=3 <= 1.5x one state;
- load latest vs load of the ordinary file >= 0.95x (ratio = file time / series time).

    .venv/bin/python bench/bench_series.py [--rounds 3] [--dir DIR] [--only small|large]
"""
import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import quillstore
from quillstore.series import Series

MIB = 1 << 20
STATES = {"small": (40, MIB // 4), "large": (80, 3276800)}  # (tensors, float32 elements)
STEPS, KEEP, CHANGING = 10, 3, 0.05


def make_state(count, elements, rng):
    return {f"layer{k:03d}.weight": rng.standard_normal(elements, dtype=np.float32)
            for k in range(count)}


def change(state, rng):
    """A new state with 5% of its tensors changed (new arrays; the rest shared)."""
    names = list(state)
    picked = rng.choice(len(names), max(1, round(len(names) * CHANGING)), replace=False)
    out = dict(state)
    for k in picked:
        out[names[k]] = state[names[k]] + np.float32(1e-3)
    return out


def du(directory):
    return sum(os.path.getsize(os.path.join(directory, f)) for f in os.listdir(directory))


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def one_round(label, scratch, rng, round_no):
    count, elements = STATES[label]
    state = make_state(count, elements, rng)
    full_bytes = sum(v.nbytes for v in state.values())
    plain = os.path.join(scratch, "plain.quillstore")
    run_dir = os.path.join(scratch, "run")
    shutil.rmtree(run_dir, ignore_errors=True)
    run = Series(run_dir, keep=KEEP)
    full_time, _ = timed(lambda: quillstore.save(plain, state))
    first_time, _ = timed(lambda: run.save(0, state))
    delta_times, delta_bytes = [], []
    for step in range(1, STEPS):
        state = change(state, rng)
        t, _ = timed(lambda: run.save(step, state))
        delta_times.append(t)
        delta_bytes.append(run.describe()[-1]["new_bytes"])
    stored = du(run_dir)
    quillstore.save(plain, state)  # the ordinary file of the latest state
    loads = {}
    order = ["series", "file"] if round_no % 2 == 0 else ["file", "series"]
    for _ in range(3):
        for which in order:
            fn = run.load if which == "series" else (lambda: quillstore.load(plain))
            t, got = timed(fn)
            loads.setdefault(which, []).append(t)
            del got
    return {
        "full save s": full_time, "first step s": first_time,
        "delta step s": statistics.median(delta_times),
        "delta bytes %": 100 * statistics.median(delta_bytes) / full_bytes,
        "delta time %": 100 * statistics.median(delta_times) / full_time,
        "stored x state": stored / full_bytes,
        "load series s": statistics.median(loads["series"]),
        "load file s": statistics.median(loads["file"]),
        "load ratio": statistics.median(loads["file"]) / statistics.median(loads["series"]),
    }


TARGETS = {"delta bytes %": ("<=", 6.0), "delta time %": ("<=", 15.0),
           "stored x state": ("<=", 1.5), "load ratio": (">=", 0.95)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--only", choices=list(STATES), default=None)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    scratch = tempfile.mkdtemp(prefix="bench-series-", dir=args.dir)
    try:
        for label in ([args.only] if args.only else list(STATES)):
            rows = [one_round(label, scratch, rng, r) for r in range(args.rounds)]
            count, elements = STATES[label]
            print(f"\n{label}: {count} x {elements * 4 / MIB:g} MiB, {args.rounds} rounds "
                  f"(median; worst of the rounds)")
            print("| measure | median | worst | target |\n|---|---|---|---|")
            for key in rows[0]:
                values = [r[key] for r in rows]
                target = TARGETS.get(key)
                if target is None:
                    worst = max(values)
                    print(f"| {key} | {statistics.median(values):.3f} | {worst:.3f} | - |")
                    continue
                op, limit = target
                worst = max(values) if op == "<=" else min(values)
                ok = worst <= limit if op == "<=" else worst >= limit
                print(f"| {key} | {statistics.median(values):.3f} | {worst:.3f} | "
                      f"{op} {limit} {'ok' if ok else 'MISSED'} |")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
