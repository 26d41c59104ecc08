"""Loading weights into a model that already exists: `quillstore.torch.load_model`
against `safetensors.torch.load_model`, and from an nginx URL against raw
`obstore.get_ranges` of the same bytes.

The model is `--layers` float32 Linear(4096, 4096) layers (64 MiB each, 1 GiB by
default), its parameters allocated and filled before the clock starts (pages touched).
Every load runs in a fresh process, which reports its time and the resident memory it
added beyond what it held before (the model included): the peak of VmHWM after
resetting it. Cold rows first evict the file's pages (posix_fadvise DONTNEED), warm rows
read it once beforehand. The methods are interleaved round by round; the table shows
medians and, over the rounds, the range.

    .venv/bin/python bench/bench_load_model.py [--layers 16] [--rounds 3] [--dir DIR]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MiB = 1 << 20
ROOT = Path(__file__).resolve().parent.parent
WIDTH = 4096


def model(layers):
    import torch
    seq = torch.nn.Sequential(*(torch.nn.utils.skip_init(torch.nn.Linear, WIDTH, WIDTH)
                                for _ in range(layers)))
    with torch.no_grad():
        for p in seq.parameters():
            p.fill_(0.25)  # every page touched
    return seq


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child(method, target, layers):
    import obstore  # noqa: F401  (imported before the baseline, like everything else)
    import quillstore.torch as qt
    import safetensors.torch as stt
    m = None if method == "obstore.get_ranges" else model(layers)
    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # VmHWM from here on
    start = time.perf_counter()
    if method.startswith("quillstore"):
        qt.load_model(m, target)
    elif method == "safetensors":
        stt.load_model(m, target)
    else:
        from obstore.store import HTTPStore
        base, key = target.rsplit("/", 1)
        store = HTTPStore.from_url(base, client_options={"allow_http": True})
        size = int(sys.argv[-1])
        from quillstore.sources._http import HttpSource
        block = HttpSource.block_size
        starts = list(range(0, size, block))
        out = obstore.get_ranges(store, key, starts=starts,
                                 lengths=[min(block, size - s) for s in starts])
        del out
    seconds = time.perf_counter() - start
    added = (status_kib("VmHWM") - before) / 1024
    if m is not None:  # what was loaded is the file's (every layer's first weight)
        assert float(m[0].weight[0, 0]) == 0.5, float(m[0].weight[0, 0])
    print(json.dumps({"seconds": seconds, "added_mib": added}))


def evict(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def warm(path):
    with open(path, "rb") as f:
        while f.read(64 * MiB):
            pass


def measure(method, target, layers, extra=()):
    proc = subprocess.run([sys.executable, __file__, "--child", method, target, str(layers),
                           *extra], capture_output=True, text=True, timeout=1800)
    if proc.returncode:
        raise SystemExit(f"{method} failed:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.splitlines()[-1])


ROWS = [  # (label, ours, peer, target)
    ("warm", "quillstore", "safetensors", ">= 1.0x; <= 64 MiB added"),
    ("cold", "quillstore", "safetensors", ">= 1.3x; <= 64 MiB added"),
    ("nginx", "quillstore (http)", "obstore.get_ranges", ">= 0.85x; <= 64 MiB added"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--layers", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args, rest = ap.parse_known_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]))
        return
    import torch
    import quillstore.torch as qt
    import safetensors.torch as stt
    sys.path.insert(0, str(ROOT / "tests"))
    from servers import Nginx

    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        base = Path(d)
        (base / "root").mkdir()
        print("building the files ...", file=sys.stderr)
        m = model(args.layers)
        with torch.no_grad():
            for p in m.parameters():
                p.fill_(0.5)
        ours, peer = base / "root" / "m.quillstore", base / "m.safetensors"
        qt.save_model(m, ours)
        stt.save_model(m, peer)
        del m
        size = os.path.getsize(ours)
        nginx = Nginx(base / "root", base / "run", workers=2)
        url = f"{nginx.url}/m.quillstore"
        results = {}
        try:
            for r in range(args.rounds):
                print(f"round {r + 1}/{args.rounds}", file=sys.stderr)
                for label, a, b, _ in ROWS:
                    for method in ((a, b) if r % 2 == 0 else (b, a)):
                        if label == "nginx":
                            warm(ours)
                            got = measure(method, url, args.layers, [str(size)])
                        else:
                            path = ours if method == "quillstore" else peer
                            (evict if label == "cold" else warm)(path)
                            got = measure(method, str(path), args.layers)
                        results.setdefault((label, method), []).append(got)
        finally:
            nginx.stop()

    print(f"\n{args.rounds} interleaved rounds, a model of {args.layers} x {WIDTH}x{WIDTH} "
          f"float32 ({size / MiB:.0f} MiB file); medians [range]; ratio = other's time / "
          "quillstore's\n")
    print("| case | method | seconds | added MiB | ratio | target |")
    print("|---|---|---|---|---|---|")

    def cell(xs):
        return f"{statistics.median(xs):.3f} [{min(xs):.3f}-{max(xs):.3f}]"
    for label, a, b, target in ROWS:
        ta = [x["seconds"] for x in results[(label, a)]]
        tb = [x["seconds"] for x in results[(label, b)]]
        ratios = [y / x for x, y in zip(ta, tb)]
        for method, times in ((a, ta), (b, tb)):
            added = [x["added_mib"] for x in results[(label, method)]]
            ratio = (f"{statistics.median(ratios):.2f}x [{min(ratios):.2f}-{max(ratios):.2f}]"
                     if method == a else "")
            print(f"| {label} | {method} | {cell(times)} | {max(added):.0f} | {ratio} | "
                  f"{target if method == a else ''} |")


if __name__ == "__main__":
    main()
