"""A distributed checkpoint turned into a sharded checkpoint of full tensors."""
from __future__ import annotations

import mmap
import os
import tempfile
from typing import Any

import torch
from torch.distributed.checkpoint.metadata import ChunkStorageMetadata, TensorStorageMetadata

from .. import sharded
from .._args import parse_size
from .._errors import QuillStoreError
from ._files import RankFiles
from ._metadata import Checkpoint


def consolidate(src: str | os.PathLike[str], dst: str | os.PathLike[str],
                max_shard_size: int | str = "5GB", *, checksum: bool = True,
                compress: bool = False, compress_level: int = 3,
                verify: bool = False) -> list[str]:
    """Turns the distributed checkpoint in `src` into a sharded checkpoint of
    full tensors in `dst` (see `quillstore.sharded`), for inference.

    Works one output shard at a time and assembles it in a scratch file
    mapping that the kernel may page out, so the memory the process holds is
    about one tensor, not the model. Non-tensor objects are left out (they
    are pickles); their names are returned."""
    ckpt = Checkpoint(src)
    md = ckpt.metadata
    tensors = {fqn: sm for fqn, sm in md.state_dict_metadata.items()
               if isinstance(sm, TensorStorageMetadata)}
    skipped = [fqn for fqn in md.state_dict_metadata if fqn not in tensors]
    locs: dict[str, dict[tuple[int, ...], dict[str, str]]] = {}
    for index, loc in md.storage_data.items():
        locs.setdefault(index.fqn, {})[tuple(index.offset or ())] = loc
    for fqn, sm in tensors.items():
        check_cover(fqn, sm)
    files = RankFiles(ckpt, verify=verify)
    nbytes = {fqn: sm.size.numel() * sm.properties.dtype.itemsize for fqn, sm in tensors.items()}
    groups = sharded.group_by_size(nbytes.items(), parse_size(max_shard_size))
    os.makedirs(dst, exist_ok=True)

    def produce(group: list[str]) -> dict[str, Any]:
        # 64-byte aligned places for every tensor of the shard in one scratch mapping.
        places: dict[str, int] = {}
        end = 0
        for fqn in group:
            places[fqn] = end
            end += (nbytes[fqn] + 63) // 64 * 64
        scratch = _scratch(os.fspath(dst), end)
        out: dict[str, Any] = {}
        for fqn in group:
            sm = tensors[fqn]
            dtype = sm.properties.dtype
            full = (torch.frombuffer(scratch, dtype=dtype, count=sm.size.numel(),
                                     offset=places[fqn]).view(sm.size)
                    if nbytes[fqn] else torch.empty(sm.size, dtype=dtype))
            for chunk in sm.chunks:
                loc = locs[fqn][tuple(chunk.offsets)]
                if verify:
                    files.check(loc)
                box = tuple(slice(o, o + n) for o, n in zip(chunk.offsets, chunk.sizes))
                files.read_box(loc, dtype, chunk.sizes, [0] * len(chunk.sizes), chunk.sizes,
                               full[box])
            out[fqn] = full
        files.flush()
        return out

    sharded.write_shards(dst, groups, produce, {"source": "distributed checkpoint"},
                         checksum=checksum, compress=compress, compress_level=compress_level)
    return skipped


def _boxes_overlap(a: ChunkStorageMetadata, b: ChunkStorageMetadata) -> bool:
    return all(ao < bo + bs and bo < ao + as_
               for ao, as_, bo, bs in zip(a.offsets, a.sizes, b.offsets, b.sizes))


def check_cover(fqn: str, sm: TensorStorageMetadata) -> None:
    """The chunks must tile the tensor exactly: no gaps, no overlaps, in bounds."""
    total = 0
    for i, c in enumerate(sm.chunks):
        if len(c.offsets) != len(sm.size) or any(
                o < 0 or n < 0 or o + n > d for o, n, d in zip(c.offsets, c.sizes, sm.size)):
            raise QuillStoreError(f"quillstore: tensor '{fqn}' has a chunk outside its shape")
        if c.sizes.numel() and any(_boxes_overlap(c, d) for d in sm.chunks[:i]
                                   if d.sizes.numel()):
            raise QuillStoreError(f"quillstore: tensor '{fqn}' has overlapping chunks")
        total += c.sizes.numel()
    if total != sm.size.numel():
        raise QuillStoreError(f"quillstore: the chunks of tensor '{fqn}' do not cover it")


def _scratch(directory: str, size: int) -> Any:
    """Writable memory backed by an unlinked file in `directory`: pages the
    kernel can write out under pressure instead of holding them."""
    if size == 0:
        return bytearray()
    with tempfile.TemporaryFile(dir=directory) as f:
        f.truncate(size)
        return mmap.mmap(f.fileno(), size)
