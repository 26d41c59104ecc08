"""A checkpoint to look at, whatever its form: one file, a sharded checkpoint
or a distributed one, as tensors made of pieces stored in opened files.

A plain file's or a shard's tensor is one piece; a distributed checkpoint's
is one piece per chunk, each a box of the full tensor at its offsets. The
measures are sums over pieces, so no tensor is ever assembled to be looked
at. Only a distributed checkpoint needs torch (its metadata names torch
types).
"""
from __future__ import annotations

import os
from dataclasses import dataclass, field

from _qsengine import File

from .. import sharded
from .._errors import QuillStoreError, core_errors
from .._location import is_url
from ..formats import is_checkpoint, is_distributed

__all__ = ["Piece", "Tensor", "Source", "open_source"]


@dataclass(frozen=True)
class Piece:
    file: File
    item: str  # the tensor's name inside `file`
    offsets: tuple[int, ...]
    sizes: tuple[int, ...]


@dataclass
class Tensor:
    name: str
    dtype: str  # a canonical dtype, or the torch type of a chunk stored as raw bytes
    shape: list[int]
    nbytes: int
    pieces: list[Piece] = field(default_factory=list)
    # Why the values cannot be decoded (a type stored as raw bytes), or None.
    opaque: str | None = None


@dataclass
class Source:
    path: str
    kind: str  # "file", "sharded" or "distributed"
    tensors: dict[str, Tensor]
    metadata: dict[str, str]
    files: int  # how many files hold the tensors


def _open(path: str) -> File:
    with core_errors():
        return File(path)


def _whole(name: str, f: File, item: str) -> Tensor:
    dtype, shape, begin, end, _ = f.info(item)
    return Tensor(name, dtype, list(shape), end - begin,
                  [Piece(f, item, (0,) * len(shape), tuple(shape))])


def _file(path: str) -> Source:
    f = _open(path)
    return Source(path, "file", {n: _whole(n, f, n) for n in f.keys()}, f.metadata(), 1)


def _sharded(path: str) -> Source:
    shards = sharded.OpenShards(sharded.read_index(path), lambda p, shard: _open(p), File.keys)
    tensors = {}
    for name in shards.index.weight_map:
        tensors[name] = _whole(name, shards.holding(name), name)
    return Source(path, "sharded", tensors, dict(shards.index.global_metadata),
                  len(shards.index.files()))


def _distributed(path: str) -> Source:
    from torch.distributed.checkpoint.metadata import TensorStorageMetadata

    from .._dtypes import canonical_of_torch
    from ..dcp._consolidate import _check_cover
    from ..dcp._files import RankFiles
    from ..dcp._metadata import Checkpoint

    ckpt = Checkpoint(path)
    md = ckpt.metadata
    files = RankFiles(ckpt)
    locs: dict[tuple[str, tuple[int, ...]], dict[str, str]] = {
        (index.fqn, tuple(index.offset or ())): loc for index, loc in md.storage_data.items()}
    tensors = {}
    for fqn, sm in md.state_dict_metadata.items():
        if not isinstance(sm, TensorStorageMetadata):
            continue  # a pickled object, not values
        _check_cover(fqn, sm)
        dtype = canonical_of_torch(sm.properties.dtype)
        t = Tensor(fqn, dtype or str(sm.properties.dtype), list(sm.size),
                   sm.size.numel() * sm.properties.dtype.itemsize)
        if dtype is None:
            t.opaque = f"{sm.properties.dtype} is stored as raw bytes"
        for chunk in sm.chunks:
            loc = locs.get((fqn, tuple(chunk.offsets)))
            if loc is None:
                raise QuillStoreError(f"quillstore: checkpoint metadata has no item for chunk "
                                      f"{list(chunk.offsets)} of '{fqn}'")
            f = files.local(loc["file"])
            if loc["name"] not in f:
                raise QuillStoreError(f"quillstore: checkpoint file '{loc['file']}' has no "
                                      f"tensor '{loc['name']}'")
            t.pieces.append(Piece(f, loc["name"], tuple(chunk.offsets), tuple(chunk.sizes)))
        tensors[fqn] = t
    return Source(path, "distributed", tensors, {}, len(ckpt.files))


def open_source(path: str | os.PathLike[str]) -> Source:
    """The checkpoint at `path`: a quillstore file, or the directory (or index
    file) of a sharded or distributed checkpoint."""
    path = os.fspath(path)
    if is_url(path):
        # The core's histograms and comparisons read opened local files.
        raise QuillStoreError(f"quillstore: histograms, summaries and reports read local files "
                              f"and checkpoints, not URLs such as '{path}'")
    if is_distributed(path):
        return _distributed(path)
    if is_checkpoint(path):
        return _sharded(path)
    if os.path.isdir(path):
        raise QuillStoreError(f"quillstore: '{path}' is a directory but neither a sharded nor "
                              f"a distributed checkpoint")
    return _file(path)
