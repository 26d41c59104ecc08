"""quillstore against its peers, side by side in one run.

Builds three workloads in a scratch directory:
  (a) about 1 GiB in about 200 tensors of mixed dtypes and sizes, with one
      64 MiB tensor;
  (b) 20,000 and 200,000 small tensors, each with its own metadata (folded
      into the peer file's metadata, so both headers carry the same facts);
  (c) about 1 GiB that zstd level 3 compresses about 3:1.
Every operation runs in a fresh process, quillstore and its peers in turn,
for several rounds; the table shows medians and ratio = peer time / our time
(> 1: we are faster). Cold rows first evict the files from the page cache
(posix_fadvise DONTNEED). Peak is the process's peak resident memory during
the operation beyond what it held before (the caller's data), from VmHWM
after resetting it; file pages mapped by a reader count as well.

Peers come from PyPI in the bench environment:

    .venv/bin/python -m pip install safetensors zstandard numpy
    .venv/bin/python bench/run.py [--rounds 5] [--gib 1] [--dir DIR] [--only LABEL ...]
                                  [--baseline OTHER_VENV/bin/python]

The scratch directory needs about 6 GiB per GiB of workload; it is removed
at the end.
"""
import argparse
import hashlib
import json
import mmap
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import _quillstore as qs

MIB = 1 << 20
NP_TYPES = {"F32": np.float32, "F16": np.float16, "F64": np.float64, "I32": np.int32,
            "I64": np.int64, "U8": np.uint8}
BIG = "big.weight"
# Tensor counts of workload (b). safetensors refuses headers past 100 MB, so the
# largest has no peer file.
HEADER_COUNTS = (20_000, 200_000, 1_000_000)
ST_MAX_TENSORS = 200_000


# --- workloads -------------------------------------------------------------------

def layout_mixed(total, rng):
    """~200 tensors of mixed types whose sizes are log-uniform, plus one of 64 MiB."""
    types = list(NP_TYPES)
    sizes = np.exp(rng.uniform(np.log(4096), np.log(24 * MIB), 199))
    sizes *= (total - 64 * MIB) / sizes.sum()
    tensors, offset = [], 0
    for i, size in enumerate([64 * MIB] + [int(s) for s in sizes]):
        dtype = types[i % len(types)] if i else "F32"
        item = np.dtype(NP_TYPES[dtype]).itemsize
        n = max(1, int(size) // item)
        name = BIG if i == 0 else f"layer{i:03d}.{dtype.lower()}"
        tensors.append({"name": name, "dtype": dtype, "shape": [n], "begin": offset,
                        "end": offset + n * item})
        offset += n * item
    return tensors


def write_raw(path, tensors, fill):
    with open(path, "wb") as f:
        for t in tensors:
            f.write(fill(t["end"] - t["begin"]))


def build(d, gib, rng):
    total = int(gib * (1 << 30))
    a = layout_mixed(total, rng)
    write_raw(os.path.join(d, "a.raw"), a, lambda n: rng.integers(0, 256, n, np.uint8).tobytes())
    c = layout_mixed(total, rng)
    # Bytes drawn from an exponential distribution: about 3:1 at zstd level 3.
    write_raw(os.path.join(d, "c.raw"), c,
              lambda n: rng.exponential(1.5, n).astype(np.uint8).tobytes())
    for name, tensors in (("a", a), ("c", c)):
        with open(os.path.join(d, name + ".json"), "w") as f:
            json.dump(tensors, f)

    data = load_bytes(d, "a")
    qs.save_file(os.path.join(d, "a.qs"), tuples(data))
    qs.save_file(os.path.join(d, "a_sum.qs"), tuples(data), checksum=True)
    st_save(os.path.join(d, "a.safetensors"), arrays_of(data))
    np.savez(os.path.join(d, "a.npz"), **arrays_of(data))
    data = load_bytes(d, "c")
    qs.save_file(os.path.join(d, "c.qs"), tuples(data), compress=True, compress_level=3)
    blob = b"".join(b for _, _, b in data)
    with open(os.path.join(d, "c.zst"), "wb") as f:
        f.write(zstd().ZstdCompressor(level=3).compress(blob))
    del data, blob

    from safetensors.numpy import save_file
    for n in HEADER_COUNTS:
        values = rng.standard_normal((n, 16), dtype=np.float32)
        tensors = [(f"blocks.{i}.weight", "F32", [16], values[i].tobytes(),
                    {"layer": str(i), "role": "weight", "init": "normal(0, 1)"})
                   for i in range(n)]
        qs.save_file(os.path.join(d, f"b{n}.qs"), tensors)
        if n > ST_MAX_TENSORS:
            continue
        meta = {f"{name}.{k}": v for name, _, _, _, md in tensors for k, v in md.items()}
        save_file({name: values[i] for i, (name, *_) in enumerate(tensors)},
                  os.path.join(d, f"b{n}.safetensors"), metadata=meta)


# --- the caller's data, as each side takes it --------------------------------

def load_bytes(d, name):
    """[(tensor record, numpy type, bytes)] read from the raw workload."""
    with open(os.path.join(d, name + ".json")) as f:
        tensors = json.load(f)
    out = []
    with open(os.path.join(d, name + ".raw"), "rb") as f:
        for t in tensors:
            out.append((t, NP_TYPES[t["dtype"]], f.read(t["end"] - t["begin"])))
    return out


def tuples(data, as_buffer=lambda b: b):
    return [(t["name"], t["dtype"], t["shape"], as_buffer(b), {}) for t, _, b in data]


def arrays_of(data):
    return {t["name"]: np.frombuffer(b, dt).reshape(t["shape"]) for t, dt, b in data}


def zstd():
    import zstandard
    return zstandard


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def st_save(path, arrays):
    from safetensors.numpy import save_file
    save_file(arrays, path)
    fsync_path(path)


def warm(path):
    with open(path, "rb", buffering=0) as f:
        buf = bytearray(16 * MIB)
        while f.readinto(buf):
            pass


# --- operations, each run in a fresh process ---------------------------------

def parallel_preadv(path, block=64 * MIB, threads=2):
    """The limit of a copying load: the whole file read by `threads` threads with
    os.preadv in `block`-byte pieces into one array allocated beforehand (its pages
    are first touched by the reads, as a load's are, and come as a load's do: an
    anonymous mapping without NumPy's huge-page advice)."""
    import mmap
    from concurrent.futures import ThreadPoolExecutor
    size = os.path.getsize(path)
    out = np.frombuffer(mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE), np.uint8)

    def run():
        fd = os.open(path, os.O_RDONLY)
        try:
            def one(start):
                view = memoryview(out)[start:start + block]
                done = 0
                while done < len(view):
                    n = os.preadv(fd, [view[done:]], start + done)
                    if n <= 0:
                        raise OSError("short read")
                    done += n
            with ThreadPoolExecutor(threads) as pool:
                list(pool.map(one, range(0, size, block)))
        finally:
            os.close(fd)
        return out
    return run


def prepare(op, d):
    """Returns the timed callable; everything it needs is built here."""
    p = lambda name: os.path.join(d, name)
    out = p("out.bin")
    if op in ("qs_save_bytes", "st_save", "npz_save"):
        data = load_bytes(d, "a")
        if op == "qs_save_bytes":
            items = tuples(data)
            return lambda: qs.save_file(out, items)
        arrays = arrays_of(data)
        if op == "st_save":
            return lambda: st_save(out, arrays)
        return lambda: (np.savez(out + ".npz", **arrays), fsync_path(out + ".npz"))
    if op == "qs_save_numpy":
        data = load_bytes(d, "a")
        arrays = arrays_of(data)
        items = [(t["name"], t["dtype"], t["shape"], memoryview(arrays[t["name"]]).cast("B"), {})
                 for t, _, _ in data]
        return lambda: qs.save_file(out, items)
    if op in ("qs_read_warm", "qs_read_cold"):
        if op.endswith("warm"):
            warm(p("a.qs"))
        return lambda: qs.QsFile(p("a.qs")).get_all_bytes()
    if op in ("pkg_load_warm", "pkg_load_cold"):
        import quillstore
        if op.endswith("warm"):
            warm(p("a.qs"))
        return lambda: quillstore.load(p("a.qs"))
    if op == "preadv_warm":
        warm(p("a.qs"))
        return parallel_preadv(p("a.qs"))
    if op == "disk_cold":
        # The disk alone: one byte of every page of the evicted file, through a mapping
        # (the kernel's read-ahead for mappings beat plain reads here), nothing copied.
        # The peer's own file: where a file's blocks lie changes what the disk gives.
        def run():
            with open(p("a.safetensors"), "rb") as f, mmap.mmap(f.fileno(), 0,
                                                       prot=mmap.PROT_READ) as m:
                pages = np.frombuffer(m, np.uint8)[::mmap.PAGESIZE]
                total = int(pages.sum())
                del pages
                return total
        return run
    if op in ("st_read_warm", "st_read_cold"):
        from safetensors.numpy import load_file
        if op.endswith("warm"):
            warm(p("a.safetensors"))
        return lambda: load_file(p("a.safetensors"))
    if op in ("npz_read_warm", "npz_read_cold"):
        if op.endswith("warm"):
            warm(p("a.npz"))
        return lambda: dict(np.load(p("a.npz")))
    if op == "qs_big_cold":
        return lambda: qs.QsFile(p("a.qs")).get_bytes(BIG)
    if op == "st_big_cold":
        from safetensors import safe_open

        def run():
            with safe_open(p("a.safetensors"), framework="np") as f:
                return f.get_tensor(BIG)
        return run
    if op == "qs_csave":
        items = tuples(load_bytes(d, "c"))
        return lambda: qs.save_file(out, items, compress=True, compress_level=3)
    if op == "zstd_csave":
        blob = b"".join(b for _, _, b in load_bytes(d, "c"))

        def run():
            packed = zstd().ZstdCompressor(level=3).compress(blob)
            with open(out, "wb") as f:
                f.write(packed)
            fsync_path(out)
        return run
    if op == "qs_cread":
        warm(p("c.qs"))
        return lambda: qs.QsFile(p("c.qs")).get_all_bytes()
    if op == "zstd_cread":
        warm(p("c.zst"))
        with open(p("c.json")) as f:
            ranges = [(t["name"], t["begin"], t["end"]) for t in json.load(f)]

        def run():
            with open(p("c.zst"), "rb") as f:
                blob = zstd().ZstdDecompressor().decompress(f.read())
            return {name: blob[b:e] for name, b, e in ranges}
        return run
    if op == "qs_append":
        warm(p("a_append.qs"))
        extra = [(f"extra.{time.time_ns()}", "U8", [4096], os.urandom(4096), {})]
        return lambda: qs.append_file(p("a_append.qs"), extra)
    if op == "qs_resave":
        # What an append spares its caller: saving every tensor again, the new one
        # with them, over the same file (whose old pages are dropped at the rename,
        # as an append drops those of the file it replaces).
        items = tuples(load_bytes(d, "a")) + [("extra", "U8", [4096], os.urandom(4096), {})]
        warm(p("a_resave.qs"))
        return lambda: qs.save_file(p("a_resave.qs"), items)
    if op in ("copy_fsync", "fsync_only"):
        # What any append must do on a file system without shared extents (ext4):
        # the old data region copied into a new file, which is flushed and renamed
        # over the old one. "fsync_only" leaves out the copy (done before the clock
        # starts), so the two rows give the disk's share and the copy's.
        src = p("a_append.qs")
        warm(src)
        tmp, target = p("limit.bin.tmp"), p("limit.bin")

        def copy():
            fd_in = os.open(src, os.O_RDONLY)
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            size, done = os.path.getsize(src), 0
            while done < size:
                done += os.copy_file_range(fd_in, fd, min(8 * MIB, size - done), done)
            os.close(fd_in)
            return fd

        def commit(fd):
            os.fsync(fd)
            os.close(fd)
            os.rename(tmp, target)
            dfd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(dfd)
            os.close(dfd)

        if op == "copy_fsync":
            return lambda: commit(copy())
        fd = copy()
        return lambda: commit(fd)
    if op.startswith(("qs_keys", "st_keys")):
        n = op.rsplit("_", 1)[1]
        if op.startswith("qs"):
            warm(p(f"b{n}.qs"))
            return lambda: qs.QsFile(p(f"b{n}.qs")).keys()
        from safetensors import safe_open
        warm(p(f"b{n}.safetensors"))

        def run():
            with safe_open(p(f"b{n}.safetensors"), framework="np") as f:
                return f.keys()
        return run
    if op == "qs_verify":
        warm(p("a_sum.qs"))
        f = qs.QsFile(p("a_sum.qs"))
        return f.verify
    if op == "sha_verify":
        warm(p("a_sum.qs"))
        fd = os.open(p("a_sum.qs"), os.O_RDONLY)
        m = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
        view = memoryview(m)[24:-32]
        return lambda: hashlib.sha256(view).digest()
    raise SystemExit(f"unknown operation {op}")


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child(op, d):
    run = prepare(op, d)
    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    t = time.perf_counter()
    result = run()
    seconds = time.perf_counter() - t
    peak = status_kib("VmHWM") - before
    del result
    print(json.dumps({"seconds": seconds, "peak_mib": peak / 1024}))


def evict(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


COLD = {"qs_read_cold": "a.qs", "pkg_load_cold": "a.qs", "disk_cold": "a.safetensors", "st_read_cold": "a.safetensors", "npz_read_cold": "a.npz",
        "qs_big_cold": "a.qs", "st_big_cold": "a.safetensors"}


def measure(op, d, python=sys.executable):
    if op in COLD:
        evict([os.path.join(d, COLD[op])])
    r = subprocess.run([python, __file__, "--child", op, "--dir", d],
                       check=True, capture_output=True, text=True)
    return json.loads(r.stdout.splitlines()[-1])


# Table rows: label, our operation, peer label, peer operation, target.
ROWS = [
    ("save (a) from bytes", "qs_save_bytes", "safetensors", "st_save", ">= 1.2x; peak <= 64 MiB"),
    ("save (a) from NumPy arrays", "qs_save_numpy", "safetensors", "st_save",
     ">= 1.2x; peak <= 64 MiB"),
    ("save (a) from bytes", "qs_save_bytes", "numpy savez", "npz_save", "-"),
    ("open + read all (a), warm", "qs_read_warm", "safetensors", "st_read_warm", ">= 1.0x"),
    ("open + read all (a), warm", "qs_read_warm", "numpy load", "npz_read_warm", "-"),
    ("open + read all (a), cold", "qs_read_cold", "safetensors", "st_read_cold", ">= 0.9x"),
    ("one 64 MiB tensor, cold", "qs_big_cold", "safetensors", "st_big_cold", ">= 0.8x"),
    ("package load (a), copying, warm", "pkg_load_warm", "safetensors", "st_read_warm",
     ">= 2.0x"),
    ("package load (a), copying, warm", "pkg_load_warm", "raw parallel preadv",
     "preadv_warm", ">= 0.85x"),
    ("package load (a), copying, cold", "pkg_load_cold", "safetensors", "st_read_cold",
     ">= 1.3x"),
    # What this machine allows the two rows above: the raw reads into fresh memory, and
    # the disk's own rate, each against the peer.
    ("package load (a) limit: raw parallel preadv, warm", "preadv_warm", "safetensors",
     "st_read_warm", "-"),
    ("package load (a) limit: the disk, pages faulted in, cold", "disk_cold", "safetensors",
     "st_read_cold", "-"),
    ("compressed save (c), level 3", "qs_csave", "zstandard", "zstd_csave",
     ">= 1.0x; peak <= 64 MiB"),
    ("compressed open + read all (c)", "qs_cread", "zstandard", "zstd_cread", ">= 1.0x"),
    ("append 4 KiB to (a)", "qs_append", "our save (a)", "qs_save_bytes",
     ">= 1.5x; peak <= 64 MiB"),
    ("append 4 KiB to (a)", "qs_append", "our save (a) + 4 KiB over (a)", "qs_resave",
     ">= 1.5x; peak <= 64 MiB"),
    # What ext4 allows an append: the kernel's copy of the old data plus the flush,
    # and the flush alone, each against a save.
    ("append limit: kernel copy + fsync of (a)", "copy_fsync", "our save (a)",
     "qs_save_bytes", "-"),
    ("append limit: fsync + rename of (a) alone", "fsync_only", "our save (a)",
     "qs_save_bytes", "-"),
    ("open + keys() (b) 20k", "qs_keys_20000", "safetensors", "st_keys_20000",
     ">= 2.5x; >= 800 MB/s"),
    ("open + keys() (b) 200k", "qs_keys_200000", "safetensors", "st_keys_200000", "-"),
    ("open + keys() (b) 1M", "qs_keys_1000000", None, None, ">= 640 MB/s"),
    ("verify (a) with footer", "qs_verify", "hashlib sha256", "sha_verify", ">= 0.9x"),
]


def stats_rows(rounds):
    """stats() against NumPy for each element type (bench_stats, 20 million elements)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import warnings
    import bench_stats as bs
    warnings.simplefilter("ignore", RuntimeWarning)
    rows, n, rng = [], 20_000_000, np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "s.qs")
        for dtype in bs.TYPES:
            x = bs.make_data(dtype, n, rng)
            qs.save_file(path, [("t", dtype, [n], memoryview(x).cast("B"), {})])
            f = qs.QsFile(path)
            ours = bs.best_time(lambda: f.stats("t"), rounds)
            ref = bs.bf16_to_f32(x) if dtype == "BF16" else x
            theirs = bs.best_time(lambda: bs.numpy_figures(ref), rounds)
            rows.append((f"stats {dtype} (20M elements, best of {rounds})", ours, theirs))
            del f, x, ref
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5, help="rounds of every operation")
    ap.add_argument("--gib", type=float, default=1.0, help="size of workloads (a) and (c)")
    ap.add_argument("--dir", default=None, help="scratch directory (default: a temporary one)")
    ap.add_argument("--only", action="append", default=[],
                    help="run only the rows whose label contains this (repeatable)")
    ap.add_argument("--baseline", default=None, metavar="PYTHON",
                    help="also run our operations with this interpreter's quillstore (another "
                         "build), in the same rounds: its times and ratios are shown beside")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.dir)
    try:
        import safetensors  # noqa: F401
        import zstandard  # noqa: F401
    except ImportError as exc:
        raise SystemExit(f"{exc}: install the peers with "
                         "'.venv/bin/python -m pip install safetensors zstandard numpy'")

    d = tempfile.mkdtemp(prefix="quillstore-bench-", dir=args.dir)
    try:
        print(f"building workloads in {d} ...", file=sys.stderr)
        build(d, args.gib, np.random.default_rng(0))
        for copy in ("a_append.qs", "a_resave.qs"):
            shutil.copyfile(os.path.join(d, "a.qs"), os.path.join(d, copy))
        rows = [row for row in ROWS if not args.only or any(o in row[0] for o in args.only)]
        ops = list(dict.fromkeys((op, sys.executable) for _, ours, _, peer, _ in rows
                                 for op in (ours, peer) if op))
        if args.baseline:
            ops += list(dict.fromkeys((ours, args.baseline) for _, ours, *_ in rows))
        results = {key: [] for key in ops}
        for r in range(args.rounds):
            print(f"round {r + 1}/{args.rounds}", file=sys.stderr)
            # Alternate the order so neither side always runs after the other.
            for op, python in (ops if r % 2 == 0 else ops[::-1]):
                results[op, python].append(measure(op, d, python))
        header_mib = {}
        for n in HEADER_COUNTS:
            with open(os.path.join(d, f"b{n}.qs"), "rb") as f:
                header_mib[n] = int.from_bytes(f.read(24)[16:], "little") / 1e6

        med = {key: (statistics.median(x["seconds"] for x in v),
                     statistics.median(x["peak_mib"] for x in v)) for key, v in results.items()}
        print(f"\nquillstore {qs.__version__}; {args.gib:g} GiB workloads; median of "
              f"{args.rounds} rounds; ratio = peer time / our time\n")
        base = " baseline | baseline ratio |" if args.baseline else ""
        print(f"| Operation | quillstore | peak | peer | peer time | peer peak | ratio |{base} "
              "target |")
        print("|---|---|---|---|---|---|---|" + "---|---|" * bool(args.baseline) + "---|")

        def rate(op, t):
            if not op.startswith("qs_keys"):
                return ""
            return f" ({header_mib[int(op.rsplit('_', 1)[1])] / t:.0f} MB/s header)"

        for label, ours, peer_label, peer, target in rows:
            t, m = med[ours, sys.executable]
            pt = med[peer, sys.executable][0] if peer else None
            theirs = "- | - | - | -"
            if peer:
                theirs = (f"{peer_label} | {pt:.3f} s | {med[peer, sys.executable][1]:.0f} MiB | "
                          f"{pt / t:.2f}x")
            if args.baseline:
                bt = med[ours, args.baseline][0]
                theirs += f" | {bt:.3f} s{rate(ours, bt)} | " + (f"{pt / bt:.2f}x" if peer else "-")
            print(f"| {label} | {t:.3f} s{rate(ours, t)} | {m:.0f} MiB | {theirs} | {target} |")
        run_stats = not args.only or any(o in "stats" for o in args.only)
        for label, ours, theirs in stats_rows(args.rounds) if run_stats else []:
            print(f"| {label} | {ours:.4f} s | - | numpy | {theirs:.4f} s | - | "
                  f"{theirs / ours:.2f}x |" + " - | - |" * bool(args.baseline) + " >= 1.0x |")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
