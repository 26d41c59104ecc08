"""Distributed checkpoint save and load across 2 ranks: quillstore's backend
against torch's default file-system backend, its safetensors-format backend,
and the limit (each rank writing the same bytes with plain write + fsync, and
reading them back with plain positional reads).

For each size (0.5 and 1 GiB of float32 by default, in 16 MiB tensors split
by rows across two ranks, gloo on 127.0.0.1) the backends run interleaved,
their order rotating by round; the table gives medians, and ratio = peer time /
quillstore time (> 1: quillstore is faster). Every save ends with fsync on
both sides; each goes into a fresh directory, as a training job's checkpoints
per step do (--overwrite saves into the same directory every round, which
adds the file system's freeing of the previous files to every backend). Peak
memory comes from fresh processes sampled from outside: anonymous memory
beyond the state dict, and everything resident (mapped file pages included).
Then the targets of the 1 GiB row (or the largest size run) are checked.

--profile instead times each step of a quillstore save per rank; --only-async
measures how long a training loop stalls during `async_save` with the thread-
and the process-based checkpointer.

    .venv/bin/python bench/bench_dcp.py [--gib 0.5 1] [--rounds 3] [--dir DIR]
        [--overwrite] [--profile] [--only-async]
"""
import argparse
import collections
import hashlib
import os
import shutil
import socket
import statistics
import tempfile
import time
import warnings

import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
import torch.multiprocessing as mp

COLS = 1024
MIB = 1 << 20
OURS, LIMIT = "quillstore", "limit"
LIMIT_LABEL = "limit: plain write + fsync / read"


def backends():
    from torch.distributed.checkpoint import FileSystemReader, FileSystemWriter
    from torch.distributed.checkpoint.hf_storage import (HuggingFaceStorageReader,
                                                         HuggingFaceStorageWriter)

    from quillstore.dcp import QuillstoreReader, QuillstoreWriter
    return {
        OURS: (QuillstoreWriter, QuillstoreReader),
        "torch default": (FileSystemWriter, FileSystemReader),
        "safetensors format": (lambda p: HuggingFaceStorageWriter(p, save_distributed=True),
                               HuggingFaceStorageReader),
    }


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def init(rank, world, port):
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port))
    warnings.filterwarnings("ignore")
    dist.init_process_group("gloo", rank=rank, world_size=world)
    from torch.distributed.device_mesh import init_device_mesh
    return init_device_mesh("cpu", (world,))


def state(mesh, gib, fill):
    """`gib` GiB of float32 in 16 MiB tensors, rows split across the ranks."""
    from torch.distributed.tensor import Shard, distribute_tensor
    rows = 4096
    count = max(1, int(gib * (1 << 30)) // (rows * COLS * 4))
    g = torch.Generator().manual_seed(1)
    out = {}
    for i in range(count):
        full = torch.rand(rows, COLS, generator=g) if fill else torch.zeros(rows, COLS)
        out[f"layers.{i}.weight"] = distribute_tensor(full, mesh, [Shard(0)])
    return out


def local_bytes(sd):
    """Each local shard's bytes, as a flat uint8 NumPy view."""
    return [t.to_local().reshape(-1).view(torch.uint8).numpy() for t in sd["model"].values()]


def plain_write(sd, directory):
    """The limit of a save: this rank's bytes written to one file, then fsync."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"rank{dist.get_rank()}.bin")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
    try:
        for buf in local_bytes(sd):
            view = memoryview(buf)
            while view:
                view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)


def plain_read(sd, directory):
    """The limit of a load: the same bytes read back into the tensors."""
    fd = os.open(os.path.join(directory, f"rank{dist.get_rank()}.bin"), os.O_RDONLY)
    try:
        offset = 0
        for buf in local_bytes(sd):
            view = memoryview(buf)
            while view:
                n = os.preadv(fd, [view], offset)
                offset += n
                view = view[n:]
    finally:
        os.close(fd)


def save_with(name, sd, path):
    if name == LIMIT:
        plain_write(sd, path)
    else:
        dcp.save(sd, storage_writer=backends()[name][0](path))


def load_with(name, sd, path):
    if name == LIMIT:
        plain_read(sd, path)
    else:
        dcp.load(sd, storage_reader=backends()[name][1](path))


def path_for(args, gib, name, r):
    tag = name.split(":")[0].replace(" ", "_")
    return os.path.join(args.dir, f"{gib:g}GiB", tag if args.overwrite else f"{tag}-{r}")


def timing_worker(rank, world, port, args, gib, out):
    mesh = init(rank, world, port)
    sd = {"model": state(mesh, gib, True)}
    targets = {"model": state(mesh, gib, False)}
    names = [*backends(), LIMIT]
    times = {(n, op): [] for n in names for op in ("save", "load")}
    for r in range(args.rounds):
        for n in names[r % len(names):] + names[:r % len(names)]:
            path = path_for(args, gib, n, r)
            dist.barrier()
            t0 = time.perf_counter()
            save_with(n, sd, path)
            dist.barrier()
            times[(n, "save")].append(time.perf_counter() - t0)
            for t in targets["model"].values():
                t.to_local().zero_()
            dist.barrier()
            t0 = time.perf_counter()
            load_with(n, targets, path)
            dist.barrier()
            times[(n, "load")].append(time.perf_counter() - t0)
            for k, v in sd["model"].items():
                assert torch.equal(v.to_local(), targets["model"][k].to_local()), (n, k)
            # The previous round's copy goes outside the timed part; the last
            # one stays for the memory runs.
            if rank == 0 and r and not args.overwrite:
                shutil.rmtree(path_for(args, gib, n, r - 1))
    if rank == 0:
        out.put(times)
    dist.destroy_process_group()


def anon_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def memory_worker(rank, world, port, args, gib, name, op, out):
    mesh = init(rank, world, port)
    path = path_for(args, gib, name, args.rounds - 1)
    sd = {"model": state(mesh, gib, op == "save")}
    if op == "save":
        path += "-memory"
    dist.barrier()
    out.put((rank, anon_bytes()))
    dist.barrier()
    if op == "save":
        save_with(name, sd, path)
    else:
        load_with(name, sd, path)
    dist.barrier()
    if op == "save" and rank == 0:
        shutil.rmtree(path)
    dist.destroy_process_group()


def status_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f)
    except (OSError, ValueError):
        return None
    kib = lambda k: int(fields.get(k, "0 kB").split()[0]) * 1024  # noqa: E731
    return kib("RssAnon"), kib("RssAnon") + kib("RssFile") + kib("RssShmem")


def peak_memory(args, gib, name, op):
    """(anonymous memory beyond the state dict, resident memory) at the peak of
    the rank that rose most."""
    out = mp.get_context("spawn").SimpleQueue()
    ctx = mp.start_processes(memory_worker, args=(2, free_port(), args, gib, name, op, out),
                             nprocs=2, join=False, start_method="spawn")
    pids = [p.pid for p in ctx.processes]
    peak = {pid: (0, 0) for pid in pids}
    while not ctx.join(timeout=0.002):
        for pid in pids:
            s = status_of(pid)
            if s:
                peak[pid] = (max(peak[pid][0], s[0]), max(peak[pid][1], s[1]))
    base = dict(out.get() for _ in pids)
    extra_anon = max(peak[pid][0] - base[rank] for rank, pid in enumerate(pids))
    resident = max(peak[pid][1] for pid in pids)
    return extra_anon, resident


def compare(args):
    """Times (interleaved rounds) and peak memory (fresh processes) of every
    backend at every size; prints the table and the targets."""
    rows = {}
    for gib in args.gib:
        out = mp.get_context("spawn").SimpleQueue()
        mp.start_processes(timing_worker, args=(2, free_port(), args, gib, out), nprocs=2,
                           start_method="spawn")
        times = out.get()
        for n in [*backends(), LIMIT]:
            med = {op: statistics.median(times[(n, op)]) for op in ("save", "load")}
            mem = ({op: peak_memory(args, gib, n, op) for op in ("save", "load")}
                   if n != LIMIT else None)
            rows[(gib, n)] = med, mem
    print(f"2 ranks (gloo), float32 state dict in 16 MiB tensors split by rows; "
          f"{args.rounds} rounds, backends interleaved, medians; every save fsyncs; "
          f"{'one directory overwritten' if args.overwrite else 'a fresh directory'} per save."
          f"\nratio = peer time / quillstore time (> 1: quillstore is faster); memory: peak "
          f"anonymous beyond the state dict / peak resident, of the rank that rose most\n")
    print("| state dict | backend | save | ratio | load | ratio | save peak anon | "
          "save peak resident | load peak anon | load peak resident |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (gib, n), (med, mem) in rows.items():
        ours = rows[(gib, OURS)][0]
        ratio = {op: med[op] / ours[op] for op in med}
        cells = (["-"] * 4 if mem is None else
                 [f"{mem[op][i] / MIB:,.0f} MiB" for op in ("save", "load") for i in (0, 1)])
        print(f"| {gib:g} GiB | {LIMIT_LABEL if n == LIMIT else n} | {med['save']:.3f} s | "
              f"{ratio['save']:.2f}x | {med['load']:.3f} s | {ratio['load']:.2f}x | "
              + " | ".join(cells) + " |")
    gib = 1.0 if 1.0 in args.gib else max(args.gib)
    ours = rows[(gib, OURS)]
    checks = [("save", "torch default", 1.05), ("save", "safetensors format", 1.2),
              ("save", LIMIT, 0.9), ("load", "torch default", 2.0),
              ("load", "safetensors format", 1.2)]
    print(f"\ntargets at {gib:g} GiB:")
    for op, peer, want in checks:
        got = rows[(gib, peer)][0][op] / ours[0][op]
        print(f"  {op} vs {peer}: {got:.2f}x (>= {want}x) {'ok' if got >= want else 'MISSED'}")
    for op, i in (("save", 0), ("load", 2)):
        anon = ours[1][op][0] / MIB
        print(f"  {op} peak anonymous beyond the state dict: {anon:,.0f} MiB (<= 64 MiB) "
              f"{'ok' if anon <= 64 else 'MISSED'}")


def profile_worker(rank, world, port, args, gib, out):
    """Each step of quillstore's save on this rank, then the same bytes hashed,
    written and synced alone."""
    import _qsengine

    import quillstore._checkpoint as ckpt
    import quillstore.dcp._writer as writer
    from quillstore.destinations import _local
    from torch.distributed.checkpoint.default_planner import DefaultSavePlanner
    mesh = init(rank, world, port)
    sd = {"model": state(mesh, gib, True)}
    steps = collections.defaultdict(list)
    spent = collections.defaultdict(float)

    def timed(owner, attr, key):
        fn = getattr(owner, attr)

        def wrapped(*a, **k):
            t0 = time.perf_counter()
            try:
                return fn(*a, **k)
            finally:
                spent[key] += time.perf_counter() - t0
        setattr(owner, attr, wrapped)

    timed(DefaultSavePlanner, "resolve_data", "resolve data")
    timed(writer, "to_tuple", "tensor records (copies: none)")
    timed(_local._qsengine, "save_tensors", "core write: XXH3 + write + fsync + rename")
    timed(_local.LocalDestination, "put", "metadata commit (write, fsync, rename)")
    timed(ckpt.CheckpointWriter, "sweep", "sweep of the previous files")
    # Saves with footer=True (SHA-256 as well) interleaved, for the cost of the footer.
    for r in range(args.rounds):
        for footer in (r % 2 == 1, r % 2 == 0):
            spent.clear()
            path = path_for(args, gib, f"profile{int(footer)}", 0 if args.overwrite else r)
            dist.barrier()
            t0 = time.perf_counter()
            dcp.save(sd, storage_writer=writer.QuillstoreWriter(path, footer=footer))
            total = time.perf_counter() - t0
            if footer:
                steps["with footer=True: core write + SHA-256"].append(
                    spent["core write: XXH3 + write + fsync + rename"])
                steps["with footer=True: dcp.save"].append(total)
            else:
                kept = path
                spent["planning, collectives, the rest"] = total - sum(spent.values())
                spent["dcp.save"] = total
                for k, v in spent.items():
                    steps[k].append(v)
            dist.barrier()
            if rank == 0 and not args.overwrite and (footer or r + 1 < args.rounds):
                shutil.rmtree(path)
    (mine,) = [n for n in os.listdir(kept) if n.startswith(f"data-{rank:05d}-")]
    saved = _qsengine.File(os.path.join(kept, mine))
    bufs = local_bytes(sd)
    alone = collections.defaultdict(list)
    for r in range(args.rounds):
        t0 = time.perf_counter()
        h = hashlib.sha256()
        for b in bufs:
            h.update(b)
        alone["SHA-256 of the bytes in memory (hashlib)"].append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        for name in saved.keys():
            saved.digest(name)
        alone["XXH3-64 of the items read back (File.digest, warm)"].append(
            time.perf_counter() - t0)
        directory = path_for(args, gib, "alone", r)
        os.makedirs(directory, exist_ok=True)
        dist.barrier()
        t0 = time.perf_counter()
        plain_write(sd, directory)
        alone["plain write + fsync of the bytes (both ranks at once)"].append(
            time.perf_counter() - t0)
        dist.barrier()
        if rank == 0:
            shutil.rmtree(directory)
    out.put((rank, dict(steps), dict(alone)))
    dist.destroy_process_group()


def profile(args):
    for gib in args.gib:
        out = mp.get_context("spawn").SimpleQueue()
        mp.start_processes(profile_worker, args=(2, free_port(), args, gib, out), nprocs=2,
                           start_method="spawn")
        got = sorted(out.get() for _ in range(2))
        print(f"\nquillstore save of {gib:g} GiB over 2 ranks, seconds per rank "
              f"(median of {args.rounds}):")
        print(f"| step | {' | '.join(f'rank {rank}' for rank, _, _ in got)} |")
        print("|---|" + "---|" * len(got))
        for part in (1, 2):
            for key in dict.fromkeys(k for g in got for k in g[part]):
                print(f"| {key} | " + " | ".join(
                    f"{statistics.median(g[part][key]):.3f}" if key in g[part] else "-"
                    for g in got) + " |")


def async_worker(rank, world, port, args, out):
    from quillstore.dcp import async_save
    mesh = init(rank, world, port)
    # One thread for the loop's steps, as a rank that drives one accelerator would have.
    torch.set_num_threads(1)
    sd = {"model": state(mesh, max(args.gib) / 2, True)}
    a = torch.rand(256, 256)

    def step():
        t0 = time.perf_counter()
        for _ in range(4):
            a.matmul(a)
        return time.perf_counter() - t0

    base = statistics.median(step() for _ in range(300))
    rows = {}
    for kind in ("thread", "process"):
        path = os.path.join(args.dir, f"async_{kind}")
        async_save(sd, path, checkpointer=kind).result()  # first call starts the machinery
        t0 = time.perf_counter()
        fut = async_save(sd, path, checkpointer=kind)
        blocked = time.perf_counter() - t0
        steps = []
        while not fut.done():
            steps.append(step())
        fut.result()
        total = time.perf_counter() - t0
        rows[kind] = (blocked, max(steps, default=0.0), len(steps), total)
    out.put((base, rows))
    dist.destroy_process_group()


def stall(args):
    out = mp.get_context("spawn").SimpleQueue()
    mp.start_processes(async_worker, args=(1, free_port(), args, out), nprocs=1,
                       start_method="spawn")
    base, rows = out.get()
    print(f"async_save of {max(args.gib) / 2:g} GiB from one rank, training steps of "
          f"{base * 1e3:.1f} ms (median) running meanwhile:")
    print(f"{'checkpointer':12} {'call blocks':>12} {'longest step':>13} "
          f"{'steps done':>11} {'save took':>10}")
    for kind, (blocked, longest, n, total) in rows.items():
        print(f"{kind:12} {blocked * 1e3:9.0f} ms {longest * 1e3:10.0f} ms {n:11d} "
              f"{total:8.2f} s")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gib", type=float, nargs="+", default=[0.5, 1.0],
                    help="sizes of the whole state dict (default: 0.5 1)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=None, help="where to write (default: a temporary directory)")
    ap.add_argument("--overwrite", action="store_true",
                    help="save into the same directory every round")
    ap.add_argument("--profile", action="store_true",
                    help="time each step of quillstore's save instead")
    ap.add_argument("--only-async", action="store_true", help="run only the async stall part")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        args.dir = d
        if args.only_async:
            stall(args)
        elif args.profile:
            profile(args)
        else:
            compare(args)


if __name__ == "__main__":
    main()
