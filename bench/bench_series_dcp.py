"""A checkpoint series' delta step across 2 ranks against torch's distributed
checkpoint saving the same step in full with its default FileSystemWriter.

State: 1 GiB of float32 (64 tensors of 16 MiB, rows split across two gloo ranks on
127.0.0.1); 5% of the tensors change before the timed step. Per round, in fresh
directories: the series' first step (untimed; it writes everything), then the
state changes and both save it, the order alternating by round: the series' next
step (`Series.writer`, writing only the changed items) and torch's
`FileSystemWriter` (everything). Both end with their files synced to disk. The
table gives medians over rounds; ratio = torch time / series time (target >= 5x).

    .venv/bin/python bench/bench_series_dcp.py [--rounds 3] [--gib 1] [--dir DIR]
"""
import argparse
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

ROWS, COLS, CHANGING = 4096, 1024, 0.05
SERIES, TORCH = "series delta step", "torch FileSystemWriter, full"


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


def make_state(mesh, gib):
    from torch.distributed.tensor import Shard, distribute_tensor
    count = max(1, int(gib * (1 << 30)) // (ROWS * COLS * 4))
    g = torch.Generator().manual_seed(1)
    return {f"layers.{i}.weight": distribute_tensor(torch.rand(ROWS, COLS, generator=g), mesh,
                                                    [Shard(0)]) for i in range(count)}


def change(model, round_no):
    """5% of the tensors get new values (in place, as an optimizer step would)."""
    names = list(model)
    for k in range(max(1, round(len(names) * CHANGING))):
        model[names[(k * 7 + round_no) % len(names)]].to_local().add_(1e-3)


def timed(fn):
    dist.barrier()
    t0 = time.perf_counter()
    fn()
    dist.barrier()
    return time.perf_counter() - t0


def worker(rank, world, port, args, out):
    from torch.distributed.checkpoint import FileSystemWriter

    from quillstore.series import Series
    mesh = init(rank, world, port)
    model = make_state(mesh, args.gib)
    times = {SERIES: [], TORCH: []}
    new_bytes, full_bytes = [], []
    for r in range(args.rounds):
        run_dir = os.path.join(args.dir, f"run-{r}")
        torch_dir = os.path.join(args.dir, f"torch-{r}")
        dcp.save({"model": model}, storage_writer=Series(run_dir).writer(1))
        change(model, r)
        jobs = {SERIES: lambda: dcp.save({"model": model},
                                         storage_writer=Series(run_dir).writer(2)),
                TORCH: lambda: dcp.save({"model": model},
                                        storage_writer=FileSystemWriter(torch_dir))}
        order = [SERIES, TORCH] if r % 2 == 0 else [TORCH, SERIES]
        for name in order:
            times[name].append(timed(jobs[name]))
        if rank == 0:
            rows = {s["step"]: s for s in Series(run_dir).describe()}
            new_bytes.append(rows[2]["new_bytes"])
            full_bytes.append(sum(os.path.getsize(os.path.join(torch_dir, f))
                                  for f in os.listdir(torch_dir)))
            shutil.rmtree(run_dir)
            shutil.rmtree(torch_dir)
        dist.barrier()
    if rank == 0:
        out.put((times, new_bytes, full_bytes))
    dist.destroy_process_group()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    scratch = args.dir is None
    args.dir = args.dir or tempfile.mkdtemp(prefix="bench-series-dcp-", dir="/var/tmp")
    try:
        ctx = mp.get_context("spawn")
        out = ctx.SimpleQueue()
        mp.start_processes(worker, args=(2, free_port(), args, out), nprocs=2,
                           start_method="spawn")
        times, new_bytes, full_bytes = out.get()
    finally:
        if scratch:
            shutil.rmtree(args.dir, ignore_errors=True)
    ours, peer = statistics.median(times[SERIES]), statistics.median(times[TORCH])
    print(f"{args.gib:g} GiB over 2 ranks, {CHANGING:.0%} of the tensors changed, "
          f"{args.rounds} rounds (medians)")
    print(f"{'':32s} {'time s':>8s} {'written MiB':>12s}")
    print(f"{SERIES:32s} {ours:8.3f} {statistics.median(new_bytes) / (1 << 20):12.1f}")
    print(f"{TORCH:32s} {peer:8.3f} {statistics.median(full_bytes) / (1 << 20):12.1f}")
    print(f"ratio (torch / series): {peer / ours:.1f}x (target >= 5x)")
    print("all series times:", " ".join(f"{t:.3f}" for t in times[SERIES]))
    print("all torch times: ", " ".join(f"{t:.3f}" for t in times[TORCH]))


if __name__ == "__main__":
    main()
