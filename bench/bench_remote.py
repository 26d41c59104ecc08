"""Reading one object over the network into preallocated NumPy memory: quillstore's
planner (`quillstore.sources.fetch`) against obstore's `get_ranges` with the same block
size (its own buffers, no copy: the ceiling for a library that returns buffers) and
against downloading the object to a local file and reading that. Memory: the peak
resident size of the reading process and how much of it is beyond the object's size
and the memory in use before the read (buffers of the method's own).

The object is served by nginx and by the S3-compatible test server, both on loopback
(started here, stopped at the end). Every read runs in a fresh process, which reports
its time and peak resident memory; the methods are interleaved round by round and the
medians are shown, with GB/s and the ratio to the planner.

The S3 test server reads the whole object for every range request, so its figures
measure the server; keep its object small (--s3-mib) and compare methods only.

    .venv/bin/python bench/bench_remote.py [--mib 1024] [--s3-mib 128] [--rounds 3]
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
BLOCK = 8 * MiB
CONCURRENCY = 10  # get_ranges' own fixed parallelism
ROOT = Path(__file__).resolve().parent.parent


def store_for(target, s3):
    from obstore.store import HTTPStore, S3Store
    if target.startswith("s3://"):
        bucket, key = target[5:].split("/", 1)
        return S3Store(bucket, endpoint=s3["url"], access_key_id=s3["key"],
                       secret_access_key=s3["secret"], region=s3["region"],
                       client_options={"allow_http": True}), key
    base, key = target.rsplit("/", 1)
    return HTTPStore.from_url(base, client_options={"allow_http": True}), key


def vm_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child(method, target, size, s3):
    import numpy as np
    import obstore  # noqa: F401  (imported before the baseline, like everything else)
    from quillstore.sources import Piece, fetch, open_source
    before = vm_kib("VmRSS")
    options = None
    if target.startswith("s3://"):
        options = {"key": s3["key"], "secret": s3["secret"], "endpoint_url": s3["url"],
                   "client_kwargs": {"region_name": s3["region"]}}
    start = time.perf_counter()
    if method == "planner (defaults)":
        out = np.empty(size, np.uint8)
        with open_source(target, options) as src:
            fetch(src, [Piece(0, size, out)])
    elif method == "planner (8 MiB x 10)":
        out = np.empty(size, np.uint8)
        with open_source(target, options) as src:
            fetch(src, [Piece(0, size, out)], block_size=BLOCK, concurrency=CONCURRENCY)
    elif method == "obstore.get_ranges":
        import obstore
        store, key = store_for(target, s3)
        starts = list(range(0, size, BLOCK))
        out = obstore.get_ranges(store, key, starts=starts,
                                 lengths=[min(BLOCK, size - s) for s in starts])
    elif method == "download, then read":
        import obstore
        store, key = store_for(target, s3)
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "object"
            with open(path, "wb") as f:
                for chunk in obstore.get(store, key).stream(min_chunk_size=BLOCK):
                    f.write(chunk)
            out = np.empty(size, np.uint8)
            with open_source(path) as src:
                fetch(src, [Piece(0, size, out)])
    else:
        raise SystemExit(f"unknown method {method}")
    elapsed = time.perf_counter() - start
    # VmHWM is the process's own high-water mark (not the parent's, unlike ru_maxrss).
    peak = vm_kib("VmHWM")
    print(json.dumps({"seconds": elapsed, "peak": peak * 1024,
                      "extra": (peak - before) * 1024 - size}))


METHODS = ["planner (defaults)", "planner (8 MiB x 10)", "obstore.get_ranges",
           "download, then read"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--s3-mib", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", nargs=3)
    ap.add_argument("--s3")
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]), json.loads(args.s3 or "{}"))
        return
    sys.path.insert(0, str(ROOT / "tests"))
    import numpy as np
    from servers import Nginx, S3Server

    with tempfile.TemporaryDirectory() as d:
        base = Path(d)
        (base / "root").mkdir()
        size, s3_size = args.mib * MiB, args.s3_mib * MiB
        rng = np.random.default_rng(0)
        with open(base / "root" / "object", "wb") as f:
            for _ in range(0, size, 64 * MiB):
                f.write(rng.integers(0, 256, min(64 * MiB, size), dtype=np.uint8).tobytes())
        os.truncate(base / "root" / "object", size)
        with open(base / "root" / "object", "rb") as f:
            (base / "s3-object").write_bytes(f.read(s3_size))
        nginx = Nginx(base / "root", base / "run", workers=2)
        s3 = S3Server()
        try:
            s3_url = s3.put("bench", "object", base / "s3-object")
            s3_info = json.dumps({"url": s3.url, "key": s3.key, "secret": s3.secret,
                                  "region": s3.region})
            targets = {"nginx": (f"{nginx.url}/object", size), "S3 server": (s3_url, s3_size)}
            results = {(t, m): [] for t in targets for m in METHODS}
            for _ in range(args.rounds):
                for t, (target, n) in targets.items():
                    for m in METHODS:
                        proc = subprocess.run([sys.executable, __file__, "--child", m, target,
                                               str(n), "--s3", s3_info],
                                              capture_output=True, text=True, timeout=900)
                        if proc.returncode:
                            raise SystemExit(f"{t} {m} failed:\n{proc.stderr[-3000:]}")
                        results[(t, m)].append(json.loads(proc.stdout.splitlines()[-1]))
        finally:
            nginx.stop()
            s3.stop()
    print(f"{args.rounds} interleaved rounds, medians; nginx object {args.mib} MiB, "
          f"S3 server object {args.s3_mib} MiB; ratio = method time / planner (defaults)")
    print(f"{'server':10} {'method':22} {'seconds':>8} {'GB/s':>6} {'ratio':>6} {'peak MiB':>9} "
          f"{'beyond the object':>18}")
    for t, (_, n) in targets.items():
        ref = statistics.median(r["seconds"] for r in results[(t, METHODS[0])])
        for m in METHODS:
            secs = statistics.median(r["seconds"] for r in results[(t, m)])
            peak = statistics.median(r["peak"] for r in results[(t, m)]) / MiB
            extra = statistics.median(r["extra"] for r in results[(t, m)]) / MiB
            print(f"{t:10} {m:22} {secs:8.3f} {n / secs / 1e9:6.2f} {secs / ref:6.2f} "
                  f"{peak:9.0f} {extra:18.0f}")


if __name__ == "__main__":
    main()
