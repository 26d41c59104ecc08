"""`QuillstoreWriter`: every rank writes its items into a file of its own; the
coordinator commits the checkpoint by writing its metadata last.

A rank file is written by the core straight from the tensors' memory (no copy
of a tensor that is contiguous on the CPU), without the interpreter lock, in
one pass over the bytes that writes them and computes the XXH3-64 of each item
and of the file's head, which the metadata records. With the file's size,
these cover every byte of the file, so rank files carry no SHA-256 footer by
default: on a rank's one core, SHA-256 took longer than writing the bytes
(see bench/bench_dcp.py --profile). footer=True adds it, for rank files that
`quillstore verify` checks on their own."""
from __future__ import annotations

import dataclasses
import io
import json
import os
import secrets
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, cast

import torch
from torch.distributed.checkpoint.metadata import Metadata, StorageMeta
from torch.distributed.checkpoint.planner import SavePlan, SavePlanner, WriteItemType
from torch.distributed.checkpoint.storage import StorageWriter, WriteResult
from torch.futures import Future

from .._checkpoint import CheckpointWriter
from .._convert import overlapping_pair, to_tuple
from .._errors import QuillStoreError
from .._location import Location, location
from .._names import DATA_RE, METADATA_NAME, data_names
from ..destinations import SaveOptions, open_destination
from . import _metadata
from ._items import FILE_SIZE, HEAD_XXH3_64, XXH3_64, item_name, stored_form, xxh3_text
from ._metadata import AtDirectory

if TYPE_CHECKING:
    from _qsengine import _Input


# What each item's result carries for its file, recorded once per file.
_PER_FILE = (HEAD_XXH3_64, FILE_SIZE)


class QuillstoreWriter(AtDirectory, StorageWriter):
    """`StorageWriter` that saves a distributed checkpoint into directory `path`, or
    to an s3:// or gs:// prefix (or a path in an obstore store, `filesystem`) with
    `storage_options`.

    In an object store each rank streams its file as a multipart upload; the
    coordinator takes the commit's precondition when the save begins (planning), so
    a checkpoint committed by another writer meanwhile makes this save fail rather
    than replace it, and writes the metadata last under it."""

    def __init__(self, path: str | os.PathLike[str] | None = None, *, compress: bool = False,
                 compress_level: int = 3, footer: bool = False,
                 storage_options: Mapping[str, Any] | None = None,
                 filesystem: Any = None) -> None:
        super().__init__()
        self._use(path)
        self.compress, self.compress_level, self.footer = compress, compress_level, footer
        self._storage_options = storage_options
        self._filesystem = filesystem
        self.rank, self.is_coordinator = 0, True
        self.save_id = secrets.token_hex(8)
        self._commit: CheckpointWriter | None = None
        self._old: set[str] = set()

    def reset(self, checkpoint_id: str | os.PathLike[str] | None = None) -> None:
        self._use(checkpoint_id)
        self.save_id = secrets.token_hex(8)
        self._commit, self._old = None, set()

    def _where(self) -> Location:
        return location(self._directory(), self._storage_options, self._filesystem)

    def set_up_storage_writer(self, is_coordinator: bool, *args: Any, **kwargs: Any) -> None:
        if not kwargs.get("use_collectives", True):
            raise ValueError("quillstore: QuillstoreWriter commits one checkpoint for all ranks "
                             "and needs use_collectives=True")
        self.is_coordinator = is_coordinator
        self.rank = kwargs.get("rank") or 0

    def storage_meta(self) -> StorageMeta:
        return StorageMeta(checkpoint_id=self.path, save_id=self.save_id)

    def prepare_local_plan(self, plan: SavePlan) -> SavePlan:
        where = self._where()
        if where.is_local:
            where.make_directory()
        return plan

    def prepare_global_plan(self, plans: list[SavePlan]) -> list[SavePlan]:
        where = self._where()
        if where.is_local:
            taken = where.names()
        else:
            # Before any rank writes: the precondition, then the files it replaces.
            self._commit = CheckpointWriter(where, METADATA_NAME, DATA_RE)
            self._old = taken = _committed_files(where, self._commit)
        # One fresh tag per save: new files never replace a file of the
        # committed checkpoint, whatever happens before the commit.
        names = data_names(len(plans), taken)
        return [dataclasses.replace(plan, storage_data=name) for plan, name in zip(plans, names)]

    def write_data(self, plan: SavePlan, planner: SavePlanner) -> Future[list[WriteResult]]:
        file_name = plan.storage_data
        names, tensors, records = encode_items(plan, planner)
        saved = open_destination(self._where().joined(file_name)).save(
            records, {"rank": str(self.rank), "save_id": self.save_id},
            SaveOptions(self.footer, self.compress, self.compress_level, digests=True))
        assert saved.head is not None and saved.digests is not None
        head = saved.head
        digest_of = dict(zip(tensors, saved.digests))
        # The file's size and head digest ride along with each item to the
        # coordinator, which records them once per file (see finish).
        results = [WriteResult(index=item.index, size_in_bytes=tensors[name].nbytes,
                               storage_data={"file": file_name, "name": name,
                                             XXH3_64: xxh3_text(digest_of[name]),
                                             HEAD_XXH3_64: xxh3_text(head),
                                             FILE_SIZE: str(saved.size)})
                   for item, name in zip(plan.items, names)]
        fut: Future[list[WriteResult]] = Future()
        fut.set_result(results)
        return fut

    def finish(self, metadata: Metadata, results: list[list[WriteResult]]) -> None:
        metadata.version = "1.0.0"
        files = {r.storage_data["file"]: r.storage_data for rank in results for r in rank}
        metadata.storage_data = {
            r.index: {k: v for k, v in r.storage_data.items() if k not in _PER_FILE}
            for rank in results for r in rank}
        metadata.storage_meta = self.storage_meta()
        doc = _metadata.encode(metadata, lambda name: int(files[name][FILE_SIZE]),
                               {name: data[HEAD_XXH3_64] for name, data in files.items()})
        writer = self._commit or CheckpointWriter(self._where(), METADATA_NAME, DATA_RE)
        self._commit = None
        # The ranks' files, removed should another writer have committed first.
        writer.written.extend(files)
        writer.commit(doc, indent=1, keep=doc["files"], old=self._old)

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: str | os.PathLike[str]) -> bool:
        try:
            open_destination(location(checkpoint_id))
        except (TypeError, ValueError, ImportError):
            return False
        return True


def encode_items(plan: SavePlan, planner: SavePlanner
                 ) -> tuple[list[str], dict[str, torch.Tensor], list[_Input]]:
    """A rank's items as they are stored: each item's name in the rank file (in the
    plan's order), its tensor by name, and the records the writer takes."""
    tensors: dict[str, torch.Tensor] = {}
    tensor_metadata: dict[str, dict[str, str]] = {}
    names: list[str] = []
    for item in plan.items:
        is_bytes = item.type == WriteItemType.BYTE_IO
        name = item_name(item.index, is_bytes)
        names.append(name)
        data = planner.resolve_data(item)
        md = {"fqn": item.index.fqn}
        if isinstance(data, io.BytesIO):
            raw = bytearray(data.getbuffer())
            tensor = (torch.frombuffer(raw, dtype=torch.uint8) if raw
                      else torch.empty(0, dtype=torch.uint8))
        else:
            chunk = item.tensor_data
            assert chunk is not None
            md["offsets"] = json.dumps(list(chunk.chunk.offsets))
            md["global_shape"] = json.dumps(list(chunk.size))
            # No copy of a tensor already contiguous on the CPU.
            tensor, raw_type = stored_form(data.detach().cpu().contiguous())
            if raw_type is not None:
                md["torch_dtype"] = raw_type
        tensors[name], tensor_metadata[name] = tensor, md
    # Tied weights and overlapping views are separate items: each gets its own bytes.
    while shared := overlapping_pair(tensors):
        tensors[shared[1]] = tensors[shared[1]].clone()
    records = [cast("_Input", to_tuple(name, tensor, tensor_metadata[name]))
               for name, tensor in tensors.items()]
    return names, tensors, records


def _committed_files(where: Location, writer: CheckpointWriter) -> set[str]:
    """The rank files the checkpoint's committed metadata names (none yet: empty)."""
    if writer.base is not None and writer.base.absent:
        return set()
    try:
        doc = where.joined(METADATA_NAME).read_document("checkpoint metadata")
    except FileNotFoundError:
        return set()
    files = doc.get("files")
    if not isinstance(files, dict):
        raise QuillStoreError(f"quillstore: checkpoint metadata '{where.joined(METADATA_NAME)}' "
                              f"has no files")
    # Only names of rank files are ever removed by the sweep.
    return {name for name in files if isinstance(name, str) and DATA_RE.fullmatch(name)}

