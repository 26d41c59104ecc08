"""A checkpoint to look at, whatever its form: one file, a sharded checkpoint
or a distributed one, local or at a URL, as tensors made of pieces stored in
opened files.

A plain file's or a shard's tensor is one piece; a distributed checkpoint's
is one piece per chunk, each a box of the full tensor at its offsets. The
measures are sums over pieces, so no tensor is ever assembled to be looked
at. Only a distributed checkpoint needs torch (its metadata names torch
types).

A local file is measured by the core where its bytes lie (`LocalFile`); a
remote one's tensors are fetched, one at a time per thread, and measured in
memory (`FetchedFile`).
"""
from __future__ import annotations

import os
import threading
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import _qsengine
from _qsengine import File

from .. import sharded
from .._errors import QuillStoreError, core_errors
from .._location import is_url
from .._reader import Reader
from .._shards import OpenShards, shard_reader
from ..formats import is_checkpoint, is_distributed

__all__ = ["Piece", "Tensor", "Source", "open_source", "LocalFile", "FetchedFile"]


class LocalFile:
    """A local file: the core measures its tensors where their bytes lie."""

    def __init__(self, file: File) -> None:
        self.file = file

    def __contains__(self, item: str) -> bool:
        return item in self.file

    def keys(self) -> list[str]:
        return self.file.keys()

    def row(self, item: str) -> tuple[str, list[int], int]:
        """(dtype, shape, bytes) of a tensor as stored."""
        dtype, shape, begin, end, _ = self.file.info(item)
        return dtype, list(shape), end - begin

    def stats(self, item: str) -> dict[str, Any]:
        with core_errors():
            return dict(self.file.stats(item))

    def histogram(self, item: str, edges: list[float]) -> dict[str, Any]:
        with core_errors():
            return dict(_qsengine.histogram(self.file, item, edges))

    def read_into(self, item: str, out: Any) -> None:
        with core_errors():
            self.file.read_into(item, out)

    def values(self, item: str) -> Any:
        out = bytearray(self.row(item)[2])
        self.read_into(item, out)
        return out


class FetchedFile:
    """A file read through the package's Reader (a URL). Summing up a tensor takes
    two passes (statistics, then the histogram over edges drawn from them), so each
    thread keeps the bytes it fetched last: one fetch per tensor, and at most one
    tensor per thread held."""

    def __init__(self, reader: Reader) -> None:
        self.reader = reader
        self._last = threading.local()

    def __contains__(self, item: str) -> bool:
        return item in self.reader

    def keys(self) -> list[str]:
        return self.reader.keys()

    def row(self, item: str) -> tuple[str, list[int], int]:
        dtype, shape, begin, end, _ = self.reader.row(item)
        return dtype, list(shape), end - begin

    def values(self, item: str) -> Any:
        last = getattr(self._last, "held", None)
        if last is not None and last[0] == item:
            return last[1]
        self._last.held = None  # the old bytes go before the new ones come
        data = self.reader.raw(item)
        self._last.held = (item, data)
        return data

    def stats(self, item: str) -> dict[str, Any]:
        return self.reader.stored_stats(item, self.values(item))

    def histogram(self, item: str, edges: list[float]) -> dict[str, Any]:
        with core_errors():
            return dict(_qsengine.histogram_values(self.row(item)[0], self.values(item), edges))

    def read_into(self, item: str, out: Any) -> None:
        self.reader.read_into(item, out)


Stored = LocalFile | FetchedFile


@dataclass(frozen=True)
class Piece:
    file: Stored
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


def _open(path: str) -> LocalFile:
    with core_errors():
        return LocalFile(File(path))


def _whole(name: str, f: Stored, item: str) -> Tensor:
    dtype, shape, nbytes = f.row(item)
    return Tensor(name, dtype, shape, nbytes, [Piece(f, item, (0,) * len(shape), tuple(shape))])


def _file(path: str, storage_options: Mapping[str, Any] | None) -> Source:
    if is_url(path):
        r = Reader(path, mapping=False, storage_options=storage_options)
        f: Stored = FetchedFile(r)
        metadata = r.metadata()
    else:
        f = _open(path)
        metadata = f.file.metadata()
    return Source(path, "file", {n: _whole(n, f, n) for n in f.keys()}, metadata, 1)


def _keys(f: Stored) -> list[str]:
    return f.keys()


def _sharded(path: str, storage_options: Mapping[str, Any] | None) -> Source:
    index = sharded.read_index(path, storage_options)
    if index.location is None:
        shards: OpenShards[Stored] = OpenShards(index, lambda p, shard: _open(p), _keys)
    else:
        shards = OpenShards(index, lambda p, shard: FetchedFile(shard_reader(
            index, shard, verify=False, mapping=False)), _keys)
    tensors = {}
    for name in index.weight_map:
        tensors[name] = _whole(name, shards.holding(name), name)
    return Source(path, "sharded", tensors, dict(index.global_metadata), len(index.files()))


def _distributed(path: str, storage_options: Mapping[str, Any] | None) -> Source:
    from torch.distributed.checkpoint.metadata import TensorStorageMetadata

    from .._dtypes import canonical_of_torch
    from ..dcp._consolidate import _check_cover
    from ..dcp._files import RankFiles
    from ..dcp._metadata import open_checkpoint

    ckpt = open_checkpoint(path, storage_options)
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
            opened = files.get(loc["file"])
            f = LocalFile(opened) if isinstance(opened, File) else FetchedFile(opened)
            if loc["name"] not in f:
                raise QuillStoreError(f"quillstore: checkpoint file '{loc['file']}' has no "
                                      f"tensor '{loc['name']}'")
            t.pieces.append(Piece(f, loc["name"], tuple(chunk.offsets), tuple(chunk.sizes)))
        tensors[fqn] = t
    return Source(path, "distributed", tensors, {}, len(ckpt.files))


def open_source(path: str | os.PathLike[str],
                storage_options: Mapping[str, Any] | None = None) -> Source:
    """The checkpoint at `path`: a quillstore file, or the directory (or index
    file) of a sharded or distributed checkpoint. A URL names a quillstore file, or a
    checkpoint by its index or metadata document (see `formats.is_checkpoint`), read
    with `storage_options`."""
    path = os.fspath(path)
    options = storage_options if is_url(path) else None
    if is_distributed(path):
        return _distributed(path, options)
    if is_checkpoint(path):
        return _sharded(path, options)
    if not is_url(path) and os.path.isdir(path):
        raise QuillStoreError(f"quillstore: '{path}' is a directory but neither a sharded nor "
                              f"a distributed checkpoint")
    return _file(path, options)
