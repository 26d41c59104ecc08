"""Reading a .safetensors file as it is: quillstore's loaders against the peer's own on
the same file, locally (warm and cold) and from nginx, and what one tensor of the remote
file costs.

The file (about --mib MiB: ~200 tensors of mixed dtypes and log-uniform sizes, one of
them --tensor-mib MiB) is written by the peer's safetensors.numpy.save_file. Every load
runs in a fresh process, the methods of a row in turn (the order alternates by round);
cold loads evict the file first (posix_fadvise DONTNEED). The tables give medians;
ratio = peer time / quillstore time, so above 1 quillstore is faster.

Rows:
  torch, mmap    quillstore.torch.load_file against safetensors.torch.load_file, both
                 with their default mapped backend (lazy on both sides), then one byte
                 of every page of every tensor read, so the data is in memory
  torch, pread   both with backend="pread": the tensors copied into memory of their own
  numpy          quillstore.numpy.load_file against safetensors.numpy.load_file (copies)
  nginx          quillstore.numpy.load_file(url) against obstore.get_ranges of the same
                 bytes in the same blocks (the transfer's limit: no arrays, no checks)
                 and against downloading the file then safetensors.numpy.load_file

    .venv/bin/python bench/bench_safetensors.py [--mib 1024] [--rounds 3] [--tensor-mib 16]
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
BIG = "big.weight"


def build(path, size, tensor_mib):
    """About `size` bytes in the peer's format: one tensor of `tensor_mib` MiB and ~200 of
    F32, F16, BF16, I64 and U8, log-uniform sizes from 4 KiB to 24 MiB, random bytes."""
    import ml_dtypes
    import numpy as np
    from safetensors.numpy import save_file
    rng = np.random.default_rng(0)
    rest = max(size - tensor_mib * MiB, MiB)
    sizes = np.exp(rng.uniform(np.log(4096), np.log(24 * MiB), 199))
    sizes = (sizes * rest / sizes.sum()).astype(int) // 8 * 8
    types = [np.float32, np.float16, ml_dtypes.bfloat16, np.int64, np.uint8]
    arrays = {BIG: rng.integers(0, 256, tensor_mib * MiB, np.uint8).view(np.float32)}
    for i, n in enumerate(sizes):
        raw = rng.integers(0, 256, max(int(n), 8), np.uint8)
        arrays[f"layer{i:03d}.weight"] = raw.view(types[i % len(types)])
    save_file(arrays, path, metadata={"format": "pt"})


def evict(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def touch(tensors):
    """One byte of every page of every torch tensor."""
    import torch
    total = 0
    for t in tensors.values():
        if t.numel():
            total += int(t.reshape(-1).view(torch.uint8)[::4096].sum())
    return total


def child(method, target, size, block, concurrency):
    import ml_dtypes  # noqa: F401  (names bfloat16 for the peer's numpy loader)
    import numpy as np  # noqa: F401  (imported before the clock starts, like the rest)
    import obstore
    import safetensors.numpy
    import safetensors.torch
    import torch  # noqa: F401

    import quillstore.numpy
    import quillstore.torch
    sys.path.insert(0, str(ROOT / "bench"))
    from bench_remote import store_for
    start = time.perf_counter()
    if method == "quillstore.torch mmap":
        touch(quillstore.torch.load_file(target))
    elif method == "safetensors.torch mmap":
        touch(safetensors.torch.load_file(target))
    elif method == "quillstore.torch pread":
        out = quillstore.torch.load_file(target, backend="pread")
    elif method == "safetensors.torch pread":
        out = safetensors.torch.load_file(target, backend="pread")
    elif method == "quillstore.numpy":
        out = quillstore.numpy.load_file(target, storage_options={
            "block_size": block, "concurrency": concurrency} if "://" in target else None)
    elif method == "safetensors.numpy":
        out = safetensors.numpy.load_file(target)
    elif method == "obstore.get_ranges":
        store, key = store_for(target, {})
        starts = list(range(0, size, block))
        out = obstore.get_ranges(store, key, starts=starts,
                                 lengths=[min(block, size - s) for s in starts])
    elif method == "download, then safetensors.numpy":
        store, key = store_for(target, {})
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "object.safetensors"
            with open(path, "wb") as f:
                for chunk in obstore.get(store, key).stream(min_chunk_size=block):
                    f.write(chunk)
            out = safetensors.numpy.load_file(path)
    else:
        raise SystemExit(f"unknown method {method}")
    elapsed = time.perf_counter() - start
    print(json.dumps({"seconds": elapsed}))


# (row, ours, peer, where, cold, target)
ROWS = [
    ("torch load_file + touch, warm", "quillstore.torch mmap", "safetensors.torch mmap", "file",
     False, ">= 1.0x"),
    ("torch load_file + touch, cold", "quillstore.torch mmap", "safetensors.torch mmap", "file",
     True, ">= 1.3x"),
    ("torch load_file pread, warm", "quillstore.torch pread", "safetensors.torch pread", "file",
     False, ">= 1.0x"),
    ("torch load_file pread, cold", "quillstore.torch pread", "safetensors.torch pread", "file",
     True, ">= 1.3x"),
    ("numpy load_file, warm", "quillstore.numpy", "safetensors.numpy", "file", False, ">= 1.0x"),
    ("numpy load_file, cold", "quillstore.numpy", "safetensors.numpy", "file", True, ">= 1.3x"),
    ("nginx: numpy load_file(url)", "quillstore.numpy", "obstore.get_ranges", "url", False,
     ">= 0.85x"),
    ("nginx: numpy load_file(url)", "quillstore.numpy", "download, then safetensors.numpy",
     "url", False, ">= 1.3x"),
]


def one_tensor(proxy_url):
    """Requests and bytes a proxy sees while one tensor of the remote file is read."""
    import quillstore
    with quillstore.safe_open(f"{proxy_url}/model.safetensors") as f:
        nbytes = f.get_tensor(BIG).nbytes
    return nbytes


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--tensor-mib", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        m, target, size, block, concurrency = args.child
        child(m, target, int(size), int(block), int(concurrency))
        return
    sys.path.insert(0, str(ROOT / "tests"))
    from servers import FaultProxy, Nginx

    from quillstore.sources._http import HttpSource
    block, concurrency = HttpSource.block_size, HttpSource.concurrency
    with tempfile.TemporaryDirectory() as d:
        base = Path(d)
        (base / "root").mkdir()
        path = base / "root" / "model.safetensors"
        print("building the file ...", file=sys.stderr)
        build(path, args.mib * MiB, args.tensor_mib)
        size = os.path.getsize(path)
        nginx = Nginx(base / "root", base / "run", workers=2)
        url = f"{nginx.url}/model.safetensors"
        results = {}
        try:
            methods = sorted({(m, where, cold) for _, ours, peer, where, cold, _ in ROWS
                              for m in (ours, peer)})
            for r in range(args.rounds):
                print(f"round {r + 1}/{args.rounds}", file=sys.stderr)
                for m, where, cold in (methods if r % 2 == 0 else methods[::-1]):
                    target = str(path) if where == "file" else url
                    if cold:
                        evict(path)
                    elif where == "file":
                        path.read_bytes()  # into the page cache
                    cmd = [sys.executable, __file__, "--child", m, target, str(size),
                           str(block), str(concurrency)]
                    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
                    if proc.returncode:
                        raise SystemExit(f"{m} failed:\n{proc.stderr[-3000:]}")
                    results.setdefault((m, where, cold), []).append(
                        json.loads(proc.stdout.splitlines()[-1])["seconds"])
            proxy = FaultProxy(nginx.url)
            try:
                nbytes = one_tensor(proxy.url)
                requests = len(proxy.requests)
                moved = 0
                for _, _, rng in proxy.requests:
                    if rng:  # a request without a range moves no body here (HEAD)
                        first, _, last = rng.removeprefix("bytes=").partition("-")
                        moved += int(last) - int(first) + 1
            finally:
                proxy.stop()
        finally:
            nginx.stop()

    print(f"\n{size / MiB:.0f} MiB file, {args.rounds} interleaved rounds, medians; "
          f"nginx read in {block // MiB} MiB blocks, {concurrency} in flight; "
          "ratio = peer time / quillstore time\n")
    print("| row | quillstore | peer | peer time | ratio | target |")
    print("|---|---|---|---|---|---|")
    for row, ours, peer, where, cold, target in ROWS:
        a = statistics.median(results[(ours, where, cold)])
        b = statistics.median(results[(peer, where, cold)])
        print(f"| {row} | {a:.3f} s | {peer} | {b:.3f} s | {b / a:.2f}x | {target} |")
    print(f"\nOne {args.tensor_mib} MiB tensor with safe_open(url).get_tensor: {requests} "
          f"requests, {moved:,} bytes ({(moved - nbytes) / 1024:.1f} KiB beyond the tensor; "
          "target <= 3 requests)")


if __name__ == "__main__":
    main()
