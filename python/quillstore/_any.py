"""Any checkpoint, opened by what is there: one file (quillstore or safetensors, or a
directory holding one model.safetensors), a sharded checkpoint (its directory or index,
ours or a safetensors checkpoint's) or a distributed one (its directory or metadata),
local or at a URL, as tensors made of pieces stored in opened files. Every command and
the report look at checkpoints through `open_any`.

A plain file's or a shard's tensor is one piece; a distributed checkpoint's is one
piece per chunk, each a box of the full tensor at its offsets, so no tensor is ever
assembled to be looked at. Only a distributed checkpoint needs torch (its metadata
names torch types)."""
from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from . import _logical
from ._errors import QuillStoreError
from ._index import read_index
from ._location import Location, location
from ._names import (INDEX_NAMES, METADATA_NAME, SERIES_NAME, directory_entry,
                     found, single_file)
from ._reader import Reader
from ._shards import readers

if TYPE_CHECKING:
    from .series import Series

__all__ = ["Contents", "Piece", "Tensor", "kind_of", "open_any", "file_contents",
           "series_contents"]

FILE, SHARDED, DISTRIBUTED, SERIES = "file", "sharded", "distributed", "series"


@dataclass(frozen=True)
class Piece:
    file: Reader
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
class Contents:
    path: str
    kind: str  # FILE, SHARDED, DISTRIBUTED or SERIES
    tensors: dict[str, Tensor]
    metadata: dict[str, str]
    files: int  # how many files hold the tensors
    closers: list[Any] = field(default_factory=list, repr=False)

    def close(self) -> None:
        for c in self.closers:
            c.close()

    def __enter__(self) -> Contents:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def kind_of(where: Location) -> str:
    """What is at `where`: a sharded or distributed checkpoint (its directory, or its
    index or metadata document), or else one file. A URL names a checkpoint by its
    document (a metadata document by its name, an index by its ending in .json) or by
    its directory, a URL ending in '/'.

    A local directory is a distributed checkpoint when it holds metadata; else what
    `directory_entry` finds decides (our index, a safetensors checkpoint's, then a
    single safetensors file, which is one file), a series ranking before that file. A
    remote one is asked for those first (a request each), then for metadata, then for a
    series document; holding nothing known, it is a sharded one whose missing index the
    error names."""
    if where.is_directory():
        local = where.is_local
        if local and found(where.joined(METADATA_NAME)):
            return DISTRIBUTED
        entry = directory_entry(where)
        if entry is not None and entry.basename() in INDEX_NAMES:
            return SHARDED
        if local and found(where.joined(SERIES_NAME)):
            return SERIES
        if not local and entry is None:
            if found(where.joined(METADATA_NAME)):
                return DISTRIBUTED
            if found(where.joined(SERIES_NAME)):
                return SERIES
        return FILE if entry is not None or local else SHARDED
    name = where.basename()
    if name == METADATA_NAME:
        return DISTRIBUTED
    if name == SERIES_NAME:
        return SERIES
    if name.endswith(".index.json") or (not where.is_local and name.endswith(".json")):
        return SHARDED
    return FILE


def _whole(name: str, f: Reader, item: str) -> Tensor:
    # The logical dtype and shape of an FP8 or FP4 tensor, which it is measured as.
    info = f.info(item)
    shape = info["shape"]
    return Tensor(name, info["dtype"], shape, info["nbytes"],
                  [Piece(f, item, (0,) * len(shape), tuple(shape))])


def _file(where: Location) -> Contents:
    where = single_file(where)
    if where.is_local and os.path.isdir(where.local_path):
        raise QuillStoreError(f"quillstore: '{where}' is a directory but neither a sharded "
                              f"nor a distributed checkpoint")
    return file_contents(Reader(where))


def file_contents(r: Reader) -> Contents:
    """The contents of one opened file, which they close."""
    return Contents(str(r.location), FILE, {n: _whole(n, r, n) for n in r.keys()},
                    r.metadata(), 1, [r])


def _sharded(where: Location) -> Contents:
    index = read_index(where)
    shards = readers(index, verify=False)
    tensors = {name: _whole(name, shards.holding(name), name) for name in index.weight_map}
    return Contents(str(where), SHARDED, tensors,
                    index.metadata(lambda shard: shards.open(shard).metadata()),
                    len(index.files()), [index])


def _box(logical: _logical.Logical | None, values: Any) -> tuple[int, ...]:
    """A chunk's sizes or offsets in the tensor's logical shape: F4's torch type packs
    two elements a byte along the last axis, as it is stored."""
    return tuple(_logical.shape_of(logical, list(values)) if logical and len(values)
                 else values)


def _distributed(where: Location) -> Contents:
    from torch.distributed.checkpoint.metadata import TensorStorageMetadata

    from ._dtypes import canonical_of_torch
    from .dcp._consolidate import check_cover
    from .dcp._metadata import Checkpoint

    ckpt = Checkpoint(where)
    md = ckpt.metadata
    opened: dict[str, Reader] = {}
    locs: dict[tuple[str, tuple[int, ...]], dict[str, str]] = {
        (index.fqn, tuple(index.offset or ())): loc for index, loc in md.storage_data.items()}
    tensors = {}
    for fqn, sm in md.state_dict_metadata.items():
        if not isinstance(sm, TensorStorageMetadata):
            continue  # a pickled object, not values
        check_cover(fqn, sm)
        logical = _logical.of_torch(sm.properties.dtype)
        dtype = logical.name if logical else canonical_of_torch(sm.properties.dtype)
        t = Tensor(fqn, dtype or str(sm.properties.dtype), list(_box(logical, sm.size)),
                   sm.size.numel() * sm.properties.dtype.itemsize)
        if dtype is None:
            t.opaque = f"{sm.properties.dtype} is stored as raw bytes"
        for chunk in sm.chunks:
            loc = locs.get((fqn, tuple(chunk.offsets)))
            if loc is None:
                raise QuillStoreError(f"quillstore: checkpoint metadata has no item for chunk "
                                      f"{list(chunk.offsets)} of '{fqn}'")
            f = opened.get(loc["file"])
            if f is None:
                f = opened[loc["file"]] = ckpt.open(loc["file"], mapping=True)
            if loc["name"] not in f:
                raise QuillStoreError(f"quillstore: checkpoint file '{loc['file']}' has no "
                                      f"tensor '{loc['name']}'")
            t.pieces.append(Piece(f, loc["name"], _box(logical, chunk.offsets),
                                  _box(logical, chunk.sizes)))
        tensors[fqn] = t
    return Contents(str(where), DISTRIBUTED, tensors, {}, len(ckpt.files),
                    [*opened.values(), ckpt])


def _series(where: Location) -> Contents:
    from .series import run_at  # a run is read as its latest step

    return series_contents(run_at(where))


def series_contents(run: Series, step: int | None = None) -> Contents:
    """Step `step` of a run (the latest by default)."""
    opened = run.open(step)
    try:
        tensors = {name: _whole(name, *opened.reader_of(name)) for name in opened.keys()}
    except BaseException:
        opened.close()
        raise
    return Contents(f"{run.name} (step {opened.step})", SERIES, tensors,
                    opened.metadata() or {}, len(opened.files()), [opened])


_OPENERS = {FILE: _file, SHARDED: _sharded, DISTRIBUTED: _distributed, SERIES: _series}


def open_any(path_or_url: str | os.PathLike[str] | Location, storage_options: Mapping[str, Any] | None = None,
             *, filesystem: Any = None) -> Contents:
    """The checkpoint at `path_or_url`: a quillstore file, or the directory (or
    document) of a sharded or distributed checkpoint (see `kind_of`), read with
    `storage_options` where it is a URL."""
    where = location(path_or_url, storage_options, filesystem)
    return _OPENERS[kind_of(where)](where)
