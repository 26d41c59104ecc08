"""Distributed checkpoint save and load across 2 ranks: quillstore's backend
against torch's default file-system backend and its safetensors-format backend.

Part 1 times save and load of a state dict of ~1 GiB split by rows across two
ranks (gloo on 127.0.0.1), the backends interleaved, medians over the rounds,
ratios = peer time / quillstore time (> 1: quillstore is faster). Part 2
measures each operation's peak memory in fresh processes, sampled from
outside (anonymous memory beyond the state dict, and everything resident
including mapped file pages). Part 3 measures how long a training loop in the
saving process stalls during `async_save` with the thread-based and the
process-based checkpointer.

    .venv/bin/python bench/bench_dcp.py [--gib 1] [--rounds 3] [--dir DIR] [--only-async]
"""
import argparse
import os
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


def backends():
    from torch.distributed.checkpoint import FileSystemReader, FileSystemWriter
    from torch.distributed.checkpoint.hf_storage import (HuggingFaceStorageReader,
                                                         HuggingFaceStorageWriter)

    from quillstore.dcp import QuillstoreReader, QuillstoreWriter
    return {
        "quillstore": (QuillstoreWriter, QuillstoreReader),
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


def rss():
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value
    return int(fields["RssAnon"].split()[0]) * 1024


def timing_worker(rank, world, port, args, out):
    mesh = init(rank, world, port)
    sd = {"model": state(mesh, args.gib, True)}
    targets = {"model": state(mesh, args.gib, False)}
    names = list(backends())
    times = {(n, op): [] for n in names for op in ("save", "load")}
    for r in range(args.rounds):
        for n in names[r % len(names):] + names[:r % len(names)]:
            writer, reader = backends()[n]
            path = os.path.join(args.dir, n.replace(" ", "_"))
            dist.barrier()
            t0 = time.perf_counter()
            dcp.save(sd, storage_writer=writer(path))
            dist.barrier()
            times[(n, "save")].append(time.perf_counter() - t0)
            for t in targets["model"].values():
                t.to_local().zero_()
            dist.barrier()
            t0 = time.perf_counter()
            dcp.load(targets, storage_reader=reader(path))
            dist.barrier()
            times[(n, "load")].append(time.perf_counter() - t0)
            for k, v in sd["model"].items():
                assert torch.equal(v.to_local(), targets["model"][k].to_local()), (n, k)
    if rank == 0:
        out.put(times)
    dist.destroy_process_group()


def memory_worker(rank, world, port, args, name, op, out):
    mesh = init(rank, world, port)
    writer, reader = backends()[name]
    path = os.path.join(args.dir, name.replace(" ", "_"))
    sd = {"model": state(mesh, args.gib, op == "save")}
    dist.barrier()
    out.put((rank, rss()))
    dist.barrier()
    if op == "save":
        dcp.save(sd, storage_writer=writer(path))
    else:
        dcp.load(sd, storage_reader=reader(path))
    dist.barrier()
    dist.destroy_process_group()


def status_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f)
    except (OSError, ValueError):
        return None
    kib = lambda k: int(fields.get(k, "0 kB").split()[0]) * 1024  # noqa: E731
    return kib("RssAnon"), kib("RssAnon") + kib("RssFile") + kib("RssShmem")


def peak_memory(args, name, op):
    out = mp.get_context("spawn").SimpleQueue()
    ctx = mp.start_processes(memory_worker, args=(2, free_port(), args, name, op, out), nprocs=2,
                             join=False, start_method="spawn")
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


def async_worker(rank, world, port, args, out):
    from quillstore.dcp import async_save
    mesh = init(rank, world, port)
    # One thread for the loop's steps, as a rank that drives one accelerator would have.
    torch.set_num_threads(1)
    sd = {"model": state(mesh, args.gib / 2, True)}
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gib", type=float, default=1.0, help="size of the whole state dict")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=None, help="where to write (default: a temporary directory)")
    ap.add_argument("--only-async", action="store_true", help="run only the async stall part")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        args.dir = d
        out = mp.get_context("spawn").SimpleQueue()
        if not args.only_async:
            compare(args, out)
        mp.start_processes(async_worker, args=(1, free_port(), args, out), nprocs=1,
                           start_method="spawn")
        base, rows = out.get()
        print(f"\nasync_save of {args.gib / 2:g} GiB from one rank, training steps of "
              f"{base * 1e3:.1f} ms (median) running meanwhile:")
        print(f"{'checkpointer':12} {'call blocks':>12} {'longest step':>13} "
              f"{'steps done':>11} {'save took':>10}")
        for kind, (blocked, longest, n, total) in rows.items():
            print(f"{kind:12} {blocked * 1e3:9.0f} ms {longest * 1e3:10.0f} ms {n:11d} "
                  f"{total:8.2f} s")


def compare(args, out):
    """Times (interleaved rounds) and peak memory (fresh processes) of each backend."""
    mp.start_processes(timing_worker, args=(2, free_port(), args, out), nprocs=2,
                       start_method="spawn")
    times = out.get()
    print(f"state dict: {args.gib:g} GiB float32 over 2 ranks (rows split), "
          f"{args.rounds} rounds, medians; ratio = peer time / quillstore time")
    print(f"{'backend':20} {'save s':>8} {'ratio':>6} {'load s':>8} {'ratio':>6}"
          f" {'save peak anon':>15} {'load peak anon':>15} {'load peak resident':>19}")
    ours = {op: statistics.median(times[("quillstore", op)]) for op in ("save", "load")}
    mib = 1 << 20
    for n in backends():
        s, ld = (statistics.median(times[(n, op)]) for op in ("save", "load"))
        save_anon, _ = peak_memory(args, n, "save")
        load_anon, load_res = peak_memory(args, n, "load")
        print(f"{n:20} {s:8.3f} {s / ours['save']:6.2f} {ld:8.3f} {ld / ours['load']:6.2f}"
              f" {save_anon / mib:11.0f} MiB {load_anon / mib:11.0f} MiB"
              f" {load_res / mib:15.0f} MiB")

if __name__ == "__main__":
    main()
