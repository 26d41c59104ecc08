"""Two ranks save a model whose weights are split between them; the checkpoint
then loads into one process and becomes a sharded checkpoint of full tensors.

    .venv/bin/python examples/dcp_two_ranks.py [DIRECTORY]
"""
import os
import socket
import sys
import tempfile

import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
import torch.multiprocessing as mp

import quillstore.sharded
from quillstore.dcp import QuillstoreReader, QuillstoreWriter, consolidate


def model_state():
    torch.manual_seed(0)
    return {"embed.weight": torch.randn(1000, 64), "head.weight": torch.randn(10, 64)}


def rank_main(rank, port, directory):
    from torch.distributed.device_mesh import init_device_mesh
    from torch.distributed.tensor import Shard, distribute_tensor
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port))
    dist.init_process_group("gloo", rank=rank, world_size=2)
    mesh = init_device_mesh("cpu", (2,))
    # Each rank holds half of the rows of every weight.
    model = {k: distribute_tensor(v, mesh, [Shard(0)]) for k, v in model_state().items()}
    dcp.save({"model": model, "step": 1200}, storage_writer=QuillstoreWriter(directory))
    dist.destroy_process_group()


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp()
    ckpt = os.path.join(directory, "ckpt")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    mp.spawn(rank_main, args=(port, ckpt), nprocs=2)
    print("distributed checkpoint:", sorted(os.listdir(ckpt)))

    # One process, full tensors: the two ranks' halves land in place.
    state = {"model": {k: torch.zeros_like(v) for k, v in model_state().items()}, "step": 0}
    dcp.load(state, storage_reader=QuillstoreReader(ckpt, verify=True), no_dist=True)
    same = all(torch.equal(state["model"][k], v) for k, v in model_state().items())
    print("loaded into one process:", same, "step", state["step"])

    full = os.path.join(directory, "full")
    consolidate(ckpt, full, max_shard_size="200KB")
    print("consolidated:", sorted(os.listdir(full)))
    weights = quillstore.sharded.load_sharded(full, framework="torch", verify=True)
    print({k: tuple(v.shape) for k, v in weights.items()})


if __name__ == "__main__":
    main()
