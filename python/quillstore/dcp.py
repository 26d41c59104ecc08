"""Storage for PyTorch distributed checkpointing (``torch.distributed.checkpoint``).

    import torch.distributed.checkpoint as dcp
    from quillstore.dcp import QuillstoreWriter, QuillstoreReader

    dcp.save(state_dict, storage_writer=QuillstoreWriter("ckpt"))
    dcp.load(state_dict, storage_reader=QuillstoreReader("ckpt"))

Every rank writes its items into one checksummed quillstore file of its own
(``data-0000r-<tag>.quillstore``, a fresh tag per save). The coordinator then
writes ``checkpoint.quillstore.json`` atomically and durably: that is the
commit point. The previous checkpoint's files are removed only afterwards, so
a save that dies at any moment leaves the previous checkpoint loadable.

The checkpoint metadata is plain JSON (no pickle): the tensors' types,
shapes and chunks, where each item lives with its CRC-32, and the planner's
key mapping.

For saving in the background use `async_save` below: it defaults to the
process-based checkpointer, because a write holds the interpreter lock for
its whole length and a saving thread would stall the training loop.
"""
from __future__ import annotations

import dataclasses
import io
import json
import mmap
import os
import secrets
import tempfile
import zlib
from collections.abc import Mapping
from typing import Any
import torch
from _quillstore import QuillStoreError
from torch.distributed._shard._utils import narrow_tensor_by_index
from torch.distributed.checkpoint.metadata import (BytesStorageMetadata, ChunkStorageMetadata,
                                                   Metadata, MetadataIndex, StorageMeta,
                                                   TensorProperties, TensorStorageMetadata)
from torch.distributed.checkpoint.planner import (LoadItemType, LoadPlan, LoadPlanner, SavePlan,
                                                  SavePlanner, WriteItemType)
from torch.distributed.checkpoint.state_dict_saver import AsyncCheckpointerType
from torch.distributed.checkpoint.state_dict_saver import async_save as _async_save
from torch.distributed.checkpoint.storage import StorageReader, StorageWriter, WriteResult
from torch.futures import Future

from . import sharded as _sharded
from ._api import save as _save
from ._convert import _overlaps
from ._checkpoint_names import DATA_RE, LEFTOVER_RE, METADATA_NAME
from ._durable import plain_name, write_atomic
from ._reader import Reader

__all__ = ["METADATA_NAME", "QuillstoreWriter", "QuillstoreReader", "async_save", "consolidate",
           "verify"]

_FORMAT = "quillstore-distributed-checkpoint"
# Element types a quillstore file holds natively; others are kept as raw bytes.
_NATIVE = {torch.bool, torch.uint8, torch.int8, torch.uint16, torch.int16, torch.float16,
           torch.bfloat16, torch.int32, torch.uint32, torch.float32, torch.int64, torch.uint64,
           torch.float64, torch.complex64, torch.complex128}


def _item_name(index: MetadataIndex, is_bytes: bool) -> str:
    # Unique within a rank's file: a tensor's name ends in "]", an object's in "@bytes".
    if is_bytes:
        return f"{index.fqn}@bytes"
    return f"{index.fqn}@[{','.join(map(str, index.offset or ()))}]"


def _crc32(tensor: torch.Tensor) -> str:
    flat = tensor.detach().reshape(-1)
    return f"{zlib.crc32(flat.view(torch.uint8).numpy()) if flat.numel() else 0:08x}"


def _from_torch_dtype(name: str) -> torch.dtype:
    dtype = getattr(torch, name.removeprefix("torch."), None)
    if not isinstance(dtype, torch.dtype):
        raise QuillStoreError(f"quillstore: unknown tensor type '{name}' in checkpoint metadata")
    return dtype


class _AtDirectory:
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


class QuillstoreWriter(_AtDirectory, StorageWriter):
    """`StorageWriter` that saves a distributed checkpoint into directory `path`."""

    def __init__(self, path: str | os.PathLike[str] | None = None, *, compress: bool = False,
                 compress_level: int = 3) -> None:
        super().__init__()
        self._use(path)
        self.compress, self.compress_level = compress, compress_level
        self.rank, self.is_coordinator = 0, True
        self.save_id = secrets.token_hex(8)

    def reset(self, checkpoint_id: str | os.PathLike[str] | None = None) -> None:
        self._use(checkpoint_id)
        self.save_id = secrets.token_hex(8)

    def set_up_storage_writer(self, is_coordinator: bool, *args: Any, **kwargs: Any) -> None:
        if not kwargs.get("use_collectives", True):
            raise ValueError("quillstore: QuillstoreWriter commits one checkpoint for all ranks "
                             "and needs use_collectives=True")
        self.is_coordinator = is_coordinator
        self.rank = kwargs.get("rank") or 0

    def storage_meta(self) -> StorageMeta:
        return StorageMeta(checkpoint_id=self.path, save_id=self.save_id)

    def prepare_local_plan(self, plan: SavePlan) -> SavePlan:
        os.makedirs(self._directory(), exist_ok=True)
        return plan

    def prepare_global_plan(self, plans: list[SavePlan]) -> list[SavePlan]:
        # One fresh tag per save: new files never replace a file of the
        # committed checkpoint, whatever happens before the commit.
        taken = set(os.listdir(self._directory()))
        while True:
            tag = secrets.token_hex(4)
            names = [f"data-{rank:05d}-{tag}.quillstore" for rank in range(len(plans))]
            if not taken.intersection(names):
                break
        return [dataclasses.replace(plan, storage_data=name) for plan, name in zip(plans, names)]

    def write_data(self, plan: SavePlan, planner: SavePlanner) -> Future[list[WriteResult]]:
        file_name = plan.storage_data
        directory = self._directory()
        tensors: dict[str, torch.Tensor] = {}
        tensor_metadata: dict[str, dict[str, str]] = {}
        results: list[WriteResult] = []
        for item in plan.items:
            is_bytes = item.type == WriteItemType.BYTE_IO
            name = _item_name(item.index, is_bytes)
            data = planner.resolve_data(item)
            md = {"fqn": item.index.fqn}
            if isinstance(data, io.BytesIO):
                raw = bytearray(data.getbuffer())
                tensor = torch.frombuffer(raw, dtype=torch.uint8) if raw else torch.empty(0, dtype=torch.uint8)
            else:
                tensor = data.detach().cpu().contiguous()
                chunk = item.tensor_data
                assert chunk is not None
                md["offsets"] = json.dumps(list(chunk.chunk.offsets))
                md["global_shape"] = json.dumps(list(chunk.size))
                if tensor.dtype not in _NATIVE:  # kept bit for bit; the metadata knows its type
                    md["torch_dtype"] = str(tensor.dtype)
                    tensor = tensor.reshape(-1).view(torch.uint8)
            crc = _crc32(tensor)
            md["crc32"] = crc
            tensors[name], tensor_metadata[name] = tensor, md
            results.append(WriteResult(index=item.index, size_in_bytes=tensor.nbytes,
                                       storage_data={"file": file_name, "name": name,
                                                     "crc32": crc}))
        # Tied weights and overlapping views are separate items: each gets its own bytes.
        while shared := _overlaps(tensors):
            tensors[shared[1]] = tensors[shared[1]].clone()
        _save(os.path.join(directory, file_name), tensors,
              {"rank": str(self.rank), "save_id": self.save_id},
              tensor_metadata=tensor_metadata, checksum=True, compress=self.compress,
              compress_level=self.compress_level)
        fut: Future[list[WriteResult]] = Future()
        fut.set_result(results)
        return fut

    def finish(self, metadata: Metadata, results: list[list[WriteResult]]) -> None:
        directory = self._directory()
        metadata.version = "1.0.0"
        metadata.storage_data = {r.index: r.storage_data for rank in results for r in rank}
        metadata.storage_meta = self.storage_meta()
        doc = _encode_metadata(metadata, directory)
        write_atomic(os.path.join(directory, METADATA_NAME),
                     json.dumps(doc, indent=1, ensure_ascii=False).encode() + b"\n")
        keep = set(doc["files"])
        for entry in os.listdir(directory):
            if entry not in keep and (DATA_RE.fullmatch(entry) or LEFTOVER_RE.fullmatch(entry)):
                try:
                    os.unlink(os.path.join(directory, entry))
                except FileNotFoundError:
                    pass

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: str | os.PathLike[str]) -> bool:
        return "://" not in str(checkpoint_id)


# -- the checkpoint metadata as JSON -------------------------------------------------------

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


def _encode_metadata(md: Metadata, directory: str) -> dict[str, Any]:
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
        files[name] = {"size": os.stat(os.path.join(directory, name)).st_size}
    meta = md.storage_meta
    return {"format": _FORMAT, "format_version": 1, "version": md.version,
            "storage_meta": None if meta is None else {
                "checkpoint_id": None if meta.checkpoint_id is None else str(meta.checkpoint_id),
                "save_id": meta.save_id, "modules": list(meta.modules)},
            "state_dict": entries, "planner_data": _encode_value(md.planner_data),
            "files": files, "items": items}


class _Checkpoint:
    """A committed checkpoint's metadata, read and checked like any input."""

    def __init__(self, directory: str | os.PathLike[str]) -> None:
        self.directory = os.fspath(directory)
        path = os.path.join(self.directory, METADATA_NAME)
        doc = _sharded._read_json(path, "distributed checkpoint metadata")
        try:
            if doc.get("format") != _FORMAT or doc.get("format_version") != 1:
                raise ValueError("not a quillstore distributed checkpoint of a known version")
            self.files = {plain_name(f, f"checkpoint metadata '{path}'"): int(v["size"])
                          for f, v in doc["files"].items()}
            self.metadata = self._metadata(doc)
        except QuillStoreError:
            raise
        except (KeyError, TypeError, ValueError, AttributeError) as e:
            raise QuillStoreError(f"quillstore: checkpoint metadata '{path}' is malformed: "
                                  f"{e}") from None

    def _metadata(self, doc: dict[str, Any]) -> Metadata:
        sd: dict[str, TensorStorageMetadata | BytesStorageMetadata] = {}
        for fqn, e in doc["state_dict"].items():
            if e["kind"] == "bytes":
                sd[fqn] = BytesStorageMetadata()
                continue
            props = TensorProperties(
                dtype=_from_torch_dtype(e["dtype"]), layout=_torch_attr(e["layout"]),
                requires_grad=bool(e["requires_grad"]),
                memory_format=_torch_attr(e["memory_format"]), pin_memory=bool(e["pin_memory"]))
            sd[fqn] = TensorStorageMetadata(
                properties=props, size=torch.Size(e["size"]),
                chunks=[ChunkStorageMetadata(offsets=torch.Size(c["offsets"]),
                                             sizes=torch.Size(c["sizes"])) for c in e["chunks"]])
        storage: dict[MetadataIndex, dict[str, str]] = {}
        for item in doc["items"]:
            if item["file"] not in self.files:
                raise ValueError(f"item '{item['name']}' is in an unlisted file")
            index = MetadataIndex(item["fqn"], item["offset"])
            storage[index] = {"file": item["file"], "name": str(item["name"]),
                              "crc32": str(item["crc32"])}
        sm = doc.get("storage_meta")
        return Metadata(
            state_dict_metadata=sd, planner_data=_decode_value(doc["planner_data"]),
            storage_data=storage, version=doc.get("version"),
            storage_meta=StorageMeta() if sm is None else StorageMeta(
                checkpoint_id=sm.get("checkpoint_id"), save_id=sm.get("save_id"),
                modules=list(sm.get("modules", []))))


def _torch_attr(name: str) -> Any:
    value = getattr(torch, str(name).removeprefix("torch."), None)
    if not isinstance(value, (torch.layout, torch.memory_format)):
        raise ValueError(f"unknown tensor property '{name}'")
    return value


class _Files:
    """Each rank file opened (and mapped) once, checked against the recorded size."""

    def __init__(self, checkpoint: _Checkpoint) -> None:
        self._ckpt = checkpoint
        self._open: dict[str, Reader] = {}

    def get(self, name: str) -> Reader:
        f = self._open.get(name)
        if f is None:
            path = os.path.join(self._ckpt.directory, name)
            try:
                size = os.stat(path).st_size
            except OSError as e:
                raise QuillStoreError(f"quillstore: checkpoint file '{name}' cannot be read: "
                                      f"{e.strerror}") from None
            if size != self._ckpt.files[name]:
                raise QuillStoreError(f"quillstore: checkpoint file '{name}' has {size} bytes, "
                                      f"the checkpoint metadata records {self._ckpt.files[name]}")
            f = self._open[name] = Reader(path)
        return f

    def item(self, loc: Mapping[str, str], *, dtype: torch.dtype | None = None,
             shape: torch.Size | None = None, verify: bool = False) -> torch.Tensor:
        """The whole stored item as a tensor viewing the file's mapping where it can:
        narrowing it and copying the result touches only the bytes a read needs."""
        reader = self.get(loc["file"])
        if loc["name"] not in reader.file:
            raise QuillStoreError(f"quillstore: checkpoint file '{loc['file']}' has no tensor "
                                  f"'{loc['name']}'")
        t: torch.Tensor = reader.tensor(loc["name"], copy=False)
        if verify and _crc32(t) != loc["crc32"]:
            raise QuillStoreError(f"quillstore: checkpoint file '{loc['file']}': tensor "
                                  f"'{loc['name']}' does not match its checksum")
        if dtype is not None and t.dtype != dtype:  # stored as raw bytes
            t = t.reshape(-1).view(dtype)
        return t if shape is None else t.reshape(shape)


class QuillstoreReader(_AtDirectory, StorageReader):
    """`StorageReader` for checkpoints saved by `QuillstoreWriter`.

    Each file is mapped once and only the byte ranges a read needs are copied.
    With verify=True every item read is checked against its CRC-32 first."""

    def __init__(self, path: str | os.PathLike[str] | None = None, *, verify: bool = False) -> None:
        super().__init__()
        self._use(path)
        self.verify = verify
        self.storage_data: dict[MetadataIndex, dict[str, str]] = {}
        self.load_id = secrets.token_hex(8)
        self._ckpt: _Checkpoint | None = None
        self._metadata: Metadata | None = None

    def reset(self, checkpoint_id: str | os.PathLike[str] | None = None) -> None:
        self._use(checkpoint_id)
        self.storage_data, self._ckpt = {}, None
        self.load_id = secrets.token_hex(8)

    def read_metadata(self, *args: Any, **kwargs: Any) -> Metadata:
        self._ckpt = _Checkpoint(self._directory())
        md = self._ckpt.metadata
        if md.storage_meta is not None:
            md.storage_meta.load_id = self.load_id
        return md

    def set_up_storage_reader(self, metadata: Metadata, is_coordinator: bool, *args: Any,
                              **kwargs: Any) -> None:
        self.storage_data = metadata.storage_data
        if self._ckpt is None:
            self._ckpt = _Checkpoint(self._directory())
        self._metadata = metadata

    def prepare_local_plan(self, plan: LoadPlan) -> LoadPlan:
        return plan

    def prepare_global_plan(self, plans: list[LoadPlan]) -> list[LoadPlan]:
        return plans

    def read_data(self, plan: LoadPlan, planner: LoadPlanner) -> Future[None]:
        if self._ckpt is None or self._metadata is None:
            raise QuillStoreError("quillstore: read_data before the checkpoint metadata was read")
        files = _Files(self._ckpt)
        sd = self._metadata.state_dict_metadata
        for req in plan.items:
            loc = self.storage_data[req.storage_index]
            if req.type == LoadItemType.BYTE_IO:
                raw = files.item(loc, verify=self.verify)
                planner.load_bytes(req, io.BytesIO(raw.numpy().tobytes()))
                continue
            tensor_md = sd[req.storage_index.fqn]
            if not isinstance(tensor_md, TensorStorageMetadata):
                raise QuillStoreError(f"quillstore: '{req.storage_index.fqn}' is not a tensor "
                                      f"in the checkpoint")
            chunk = _chunk_of(tensor_md, req.storage_index.offset)
            dtype = tensor_md.properties.dtype
            src = narrow_tensor_by_index(
                files.item(loc, dtype=dtype, shape=chunk.sizes, verify=self.verify),
                req.storage_offsets, req.lengths)
            target = planner.resolve_tensor(req).detach()
            if target.size() != src.size():
                raise QuillStoreError(f"quillstore: checkpoint item '{loc['name']}' gives shape "
                                      f"{list(src.size())} where {list(target.size())} is needed")
            target.copy_(src)
            planner.commit_tensor(req, target)
        fut: Future[None] = Future()
        fut.set_result(None)
        return fut

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: str | os.PathLike[str]) -> bool:
        return os.path.isfile(os.path.join(os.fspath(checkpoint_id), METADATA_NAME))


def _chunk_of(tensor_md: TensorStorageMetadata, offset: torch.Size | None) -> ChunkStorageMetadata:
    for c in tensor_md.chunks:
        if c.offsets == offset:
            return c
    raise QuillStoreError(f"quillstore: checkpoint metadata has no chunk at {list(offset or ())}")


def async_save(state_dict: dict[str, Any], checkpoint_id: str | os.PathLike[str], *,
               process_group: Any = None, checkpointer: str = "process",
               compress: bool = False) -> Any:
    """Saves in the background with `QuillstoreWriter`; returns a future.

    The default, checkpointer="process", writes from a separate process, so
    the training loop keeps running. "thread" writes from a thread of this
    process, which stalls the caller's Python code while each file is
    written (a write holds the interpreter lock)."""
    kinds = {"process": AsyncCheckpointerType.PROCESS,
             "thread": AsyncCheckpointerType.THREAD}
    if checkpointer not in kinds:
        raise ValueError(f"quillstore: checkpointer is 'process' or 'thread', "
                         f"not {checkpointer!r}")
    return _async_save(state_dict, storage_writer=QuillstoreWriter(checkpoint_id,
                                                                       compress=compress),
                           process_group=process_group, async_checkpointer_type=kinds[checkpointer])


def verify(path: str | os.PathLike[str]) -> list[str]:
    """Checks every file of a distributed checkpoint: its recorded size, every
    item's CRC-32 and the file's own SHA-256 footer. Returns a list of problems
    (empty when the checkpoint is sound), each naming the file and, for
    damaged data, the tensor."""
    ckpt = _Checkpoint(path)
    files, problems = _Files(ckpt), []
    by_file: dict[str, list[dict[str, str]]] = {}
    for loc in ckpt.metadata.storage_data.values():
        by_file.setdefault(loc["file"], []).append(loc)
    for name in ckpt.files:
        try:
            files.get(name)
            damaged = False
            for loc in by_file.get(name, []):
                try:
                    files.item(loc, verify=True)
                except QuillStoreError as e:
                    problems.append(str(e))
                    damaged = True
            if not damaged:
                Reader(os.path.join(ckpt.directory, name), verify=True)
        except QuillStoreError as e:
            problems.append(f"quillstore: checkpoint file '{name}': {e}")
    return problems


def _boxes_overlap(a: ChunkStorageMetadata, b: ChunkStorageMetadata) -> bool:
    return all(ao < bo + bs and bo < ao + as_
               for ao, as_, bo, bs in zip(a.offsets, a.sizes, b.offsets, b.sizes))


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
    ckpt = _Checkpoint(src)
    md = ckpt.metadata
    tensors = {fqn: sm for fqn, sm in md.state_dict_metadata.items()
               if isinstance(sm, TensorStorageMetadata)}
    skipped = [fqn for fqn in md.state_dict_metadata if fqn not in tensors]
    locs: dict[str, dict[tuple[int, ...], dict[str, str]]] = {}
    for index, loc in md.storage_data.items():
        locs.setdefault(index.fqn, {})[tuple(index.offset or ())] = loc
    for fqn, sm in tensors.items():
        _check_cover(fqn, sm)
    files = _Files(ckpt)
    nbytes = {fqn: sm.size.numel() * sm.properties.dtype.itemsize for fqn, sm in tensors.items()}
    groups = _sharded._group(list(nbytes.items()), _sharded.parse_size(max_shard_size))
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
                piece = files.item(locs[fqn][tuple(chunk.offsets)], dtype=dtype,
                                   shape=chunk.sizes, verify=verify)
                box = tuple(slice(o, o + n) for o, n in zip(chunk.offsets, chunk.sizes))
                full[box] = piece
            out[fqn] = full
        return out

    _sharded._commit_sharded(dst, groups, produce, {"source": "distributed checkpoint"}, None,
                             checksum=checksum, compress=compress, compress_level=compress_level)
    return skipped


def _check_cover(fqn: str, sm: TensorStorageMetadata) -> None:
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
