"""The checkpoint metadata as plain JSON (no pickle), both ways, and the
committed checkpoint of a directory read and checked like any input."""
from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from typing import Any

import torch
from torch.distributed.checkpoint.metadata import (BytesStorageMetadata, ChunkStorageMetadata,
                                                   Metadata, MetadataIndex, StorageMeta,
                                                   TensorProperties, TensorStorageMetadata)

from .._checkpoint import read_generation
from .._documents import Recorded, malformed
from .._errors import QuillStoreError
from .._location import Location, location
from .._names import METADATA_NAME, plain_name
from .._reader import Reader
from ._items import CHECKSUM_KINDS, HEAD_XXH3_64, torch_dtype_named

FORMAT = "quillstore-distributed-checkpoint"
# 2: items carry the XXH3-64 the writer computes ("xxh3_64"); 1: a CRC-32
# ("crc32"). Both load; a reader that knows only 1 refuses 2 by its version.
FORMAT_VERSION = 2
READABLE_VERSIONS = (1, 2)


def _encode_value(v: Any) -> Any:
    """Planner data as JSON, keeping tuples and non-text keys apart."""
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, list):
        return [_encode_value(x) for x in v]
    if isinstance(v, tuple):
        return {"tuple": [_encode_value(x) for x in v]}
    if isinstance(v, dict):
        return {"dict": [[_encode_value(k), _encode_value(x)] for k, x in v.items()]}
    raise QuillStoreError(f"quillstore: the planner's data holds a {type(v).__name__}, which "
                          f"a checkpoint stores only as JSON values, lists, tuples and dicts")


def _decode_value(v: Any) -> Any:
    if isinstance(v, list):
        return [_decode_value(x) for x in v]
    if isinstance(v, dict):
        if set(v) == {"tuple"}:
            return tuple(_decode_value(x) for x in v["tuple"])
        if set(v) == {"dict"}:
            return {_hashable(_decode_value(k)): _decode_value(x) for k, x in v["dict"]}
        raise ValueError("unexpected object in planner data")
    return v


def _hashable(k: Any) -> Any:
    if isinstance(k, list):
        raise ValueError("a list as a dict key in planner data")
    return k


def encode(md: Metadata, file_size: Callable[[str], int],
           heads: Mapping[str, str] | None = None) -> dict[str, Any]:
    """The JSON document of `md`; `file_size(name)` gives each rank file's size,
    `heads` the XXH3-64 of its head where known."""
    entries: dict[str, dict[str, Any]] = {}
    for fqn, sm in md.state_dict_metadata.items():
        if isinstance(sm, BytesStorageMetadata):
            entries[fqn] = {"kind": "bytes"}
            continue
        p = sm.properties
        entries[fqn] = {
            "kind": "tensor", "dtype": str(p.dtype), "size": list(sm.size),
            "chunks": [{"offsets": list(c.offsets), "sizes": list(c.sizes)} for c in sm.chunks],
            "requires_grad": p.requires_grad, "pin_memory": p.pin_memory,
            "layout": str(p.layout), "memory_format": str(p.memory_format)}
    items: list[dict[str, Any]] = []
    files: dict[str, Any] = {}
    for index, loc in md.storage_data.items():
        items.append({"fqn": index.fqn,
                      "offset": None if index.offset is None else list(index.offset),
                      **loc})
        files.setdefault(loc["file"], None)
    for name in files:
        files[name] = {"size": file_size(name)}
        if heads and name in heads:
            files[name][HEAD_XXH3_64] = heads[name]
    meta = md.storage_meta
    return {"format": FORMAT, "format_version": FORMAT_VERSION, "version": md.version,
            "storage_meta": None if meta is None else {
                "checkpoint_id": None if meta.checkpoint_id is None else str(meta.checkpoint_id),
                "save_id": meta.save_id, "modules": list(meta.modules)},
            "state_dict": entries, "planner_data": _encode_value(md.planner_data),
            "files": files, "items": items}


def _torch_attr(name: str) -> Any:
    value = getattr(torch, str(name).removeprefix("torch."), None)
    if not isinstance(value, (torch.layout, torch.memory_format)):
        raise ValueError(f"unknown tensor property '{name}'")
    return value


def decode(doc: dict[str, Any], files: dict[str, int]) -> Metadata:
    """The torch Metadata of a document whose rank files are `files`.
    Raises KeyError, TypeError or ValueError for a malformed document."""
    sd: dict[str, TensorStorageMetadata | BytesStorageMetadata] = {}
    for fqn, e in doc["state_dict"].items():
        if e["kind"] == "bytes":
            sd[fqn] = BytesStorageMetadata()
            continue
        props = TensorProperties(
            dtype=torch_dtype_named(e["dtype"]), layout=_torch_attr(e["layout"]),
            requires_grad=bool(e["requires_grad"]),
            memory_format=_torch_attr(e["memory_format"]), pin_memory=bool(e["pin_memory"]))
        sd[fqn] = TensorStorageMetadata(
            properties=props, size=torch.Size(e["size"]),
            chunks=[ChunkStorageMetadata(offsets=torch.Size(c["offsets"]),
                                         sizes=torch.Size(c["sizes"])) for c in e["chunks"]])
    storage: dict[MetadataIndex, dict[str, str]] = {}
    for item in doc["items"]:
        if item["file"] not in files:
            raise ValueError(f"item '{item['name']}' is in an unlisted file")
        index = MetadataIndex(item["fqn"], item["offset"])
        kind = next((k for k in CHECKSUM_KINDS if k in item), None)
        if kind is None:
            raise ValueError(f"item '{item['name']}' has no checksum")
        storage[index] = {"file": item["file"], "name": str(item["name"]),
                          kind: str(item[kind])}
    # Every chunk has its stored item, so no reader meets a gap.
    for fqn, entry in sd.items():
        chunks = entry.chunks if isinstance(entry, TensorStorageMetadata) else [None]
        for c in chunks:
            offsets = None if c is None else c.offsets
            if MetadataIndex(fqn, offsets) not in storage:
                raise ValueError(f"'{fqn}' has no stored item at {list(offsets or ())}")
    sm = doc.get("storage_meta")
    return Metadata(
        state_dict_metadata=sd, planner_data=_decode_value(doc["planner_data"]),
        storage_data=storage, version=doc.get("version"),
        storage_meta=StorageMeta() if sm is None else StorageMeta(
            checkpoint_id=sm.get("checkpoint_id"), save_id=sm.get("save_id"),
            modules=list(sm.get("modules", []))))


class Checkpoint:
    """A directory's committed checkpoint: its rank files with their recorded
    sizes and head digests, and its metadata, read as one generation (see
    `quillstore._checkpoint.read_generation`): `open(name)` reads this checkpoint's
    file even after a newer save has replaced it; close() (or dropping the object)
    lets go of them. `path` is the directory or the metadata document, local or a
    URL or a path in `filesystem`, read with `storage_options`."""

    def __init__(self, path: str | os.PathLike[str] | Location,
                 storage_options: Mapping[str, Any] | None = None, filesystem: Any = None) -> None:
        document = location(path, storage_options, filesystem).document(METADATA_NAME)
        self.directory = str(document.parent())
        what = "distributed checkpoint metadata"
        (self.files, self.heads, self.metadata), self._generation = read_generation(
            document, what, lambda doc: _parse(doc, str(document)), lambda parsed: parsed[0])

    def path(self, name: str) -> str:
        """Where rank file `name` is, as messages show it."""
        return self._generation.path(name)

    def open(self, name: str, *, mapping: bool = False) -> Reader:
        """Rank file `name`, held against its recorded size; mapped (for measures in
        place) only with `mapping`."""
        return self._generation.open(name, Recorded(
            f"checkpoint file '{name}'", "the checkpoint metadata", self.files[name]),
            mapping=mapping)

    def close(self) -> None:
        self._generation.close()

    def __enter__(self) -> Checkpoint:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _parse(doc: dict[str, Any], path: str) -> tuple[dict[str, int], dict[str, str], Metadata]:
    """(rank file sizes, their head digests, the torch metadata) of a document."""
    try:
        if doc.get("format") != FORMAT or doc.get("format_version") not in READABLE_VERSIONS:
            raise ValueError("not a quillstore distributed checkpoint of a known version")
        files = {plain_name(f, f"checkpoint metadata '{path}'"): int(v["size"])
                 for f, v in doc["files"].items()}
        # Recorded since rank files may go without a footer (version 2).
        heads = {f: str(v[HEAD_XXH3_64]) for f, v in doc["files"].items()
                 if doc["format_version"] >= 2}
        md = decode(doc, files)
        return files, heads, md
    except QuillStoreError:
        raise
    except (KeyError, TypeError, ValueError, AttributeError, OverflowError, RecursionError) as e:
        raise malformed(f"quillstore: checkpoint metadata '{path}' is malformed: {e}") from None


class AtDirectory:
    """The checkpoint directory, given at construction or by the engine's reset()."""

    path: str | None = None

    def _use(self, path: str | os.PathLike[str] | None) -> None:
        if path is not None:
            self.path = os.fspath(path)

    @property
    def checkpoint_id(self) -> str | None:
        return self.path

    def _directory(self) -> str:
        if self.path is None:
            raise ValueError("quillstore: no checkpoint directory given "
                             "(pass a path or a checkpoint_id)")
        return self.path
