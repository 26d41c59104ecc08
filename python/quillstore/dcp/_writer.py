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
from typing import TYPE_CHECKING, Any, cast

import torch
from torch.distributed.checkpoint.metadata import Metadata, StorageMeta
from torch.distributed.checkpoint.planner import SavePlan, SavePlanner, WriteItemType
from torch.distributed.checkpoint.storage import StorageWriter, WriteResult
from torch.futures import Future

from _qsengine import save_tensors

from .. import _checkpoint
from .._checkpoint import DATA_RE, METADATA_NAME
from .._convert import overlapping_pair, to_tuple
from .._errors import core_errors
from . import _metadata
from ._items import HEAD_XXH3_64, XXH3_64, item_name, stored_form, xxh3_text
from ._metadata import AtDirectory

if TYPE_CHECKING:
    from _qsengine import _Input


class QuillstoreWriter(AtDirectory, StorageWriter):
    """`StorageWriter` that saves a distributed checkpoint into directory `path`."""

    def __init__(self, path: str | os.PathLike[str] | None = None, *, compress: bool = False,
                 compress_level: int = 3, footer: bool = False) -> None:
        super().__init__()
        self._use(path)
        self.compress, self.compress_level, self.footer = compress, compress_level, footer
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
        names = _checkpoint.data_names(len(plans), set(os.listdir(self._directory())))
        return [dataclasses.replace(plan, storage_data=name) for plan, name in zip(plans, names)]

    def write_data(self, plan: SavePlan, planner: SavePlanner) -> Future[list[WriteResult]]:
        file_name = plan.storage_data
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
        head, digests = save(os.path.join(self._directory(), file_name), tensors,
                             {"rank": str(self.rank), "save_id": self.save_id}, tensor_metadata,
                             footer=self.footer, compress=self.compress,
                             compress_level=self.compress_level)
        digest_of = dict(zip(tensors, digests))
        # The file's head digest rides along with each item to the coordinator,
        # which records it once per file (see finish).
        results = [WriteResult(index=item.index, size_in_bytes=tensors[name].nbytes,
                               storage_data={"file": file_name, "name": name,
                                             XXH3_64: xxh3_text(digest_of[name]),
                                             HEAD_XXH3_64: xxh3_text(head)})
                   for item, name in zip(plan.items, names)]
        fut: Future[list[WriteResult]] = Future()
        fut.set_result(results)
        return fut

    def finish(self, metadata: Metadata, results: list[list[WriteResult]]) -> None:
        directory = self._directory()
        metadata.version = "1.0.0"
        heads = {r.storage_data["file"]: r.storage_data[HEAD_XXH3_64]
                 for rank in results for r in rank}
        metadata.storage_data = {
            r.index: {k: v for k, v in r.storage_data.items() if k != HEAD_XXH3_64}
            for rank in results for r in rank}
        metadata.storage_meta = self.storage_meta()
        doc = _metadata.encode(metadata,
                               lambda name: os.stat(os.path.join(directory, name)).st_size,
                               heads)
        _checkpoint.commit(directory, METADATA_NAME, doc, indent=1, keep=doc["files"],
                           owned=DATA_RE)

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: str | os.PathLike[str]) -> bool:
        return "://" not in str(checkpoint_id)


def save(path: str, tensors: dict[str, torch.Tensor], metadata: dict[str, str],
         tensor_metadata: dict[str, dict[str, str]], *, footer: bool, compress: bool,
         compress_level: int) -> tuple[int, list[int]]:
    """Writes one rank file, replacing `path` atomically; returns the XXH3-64
    digests of its head and of each tensor, in the order of `tensors`."""
    records = [cast("_Input", to_tuple(name, tensor, tensor_metadata[name]))
               for name, tensor in tensors.items()]
    with core_errors():
        return save_tensors(path, records, metadata, footer, compress, compress_level)
