"""`QuillstoreReader`: loads a checkpoint saved by `QuillstoreWriter`."""
from __future__ import annotations

import io
import os
from collections.abc import Mapping
import secrets
from typing import Any

import torch
from torch.distributed.checkpoint.metadata import (ChunkStorageMetadata, Metadata, MetadataIndex,
                                                   TensorStorageMetadata)
from torch.distributed.checkpoint.planner import LoadItemType, LoadPlan, LoadPlanner, ReadItem
from torch.distributed.checkpoint.storage import StorageReader
from torch.futures import Future

from .._names import METADATA_NAME
from .._errors import QuillStoreError
from ._files import RankFiles
from ._metadata import AtDirectory, Checkpoint


class QuillstoreReader(AtDirectory, StorageReader):
    """`StorageReader` for checkpoints saved by `QuillstoreWriter`.

    Each file is opened once and only the byte ranges a read needs are read, by
    positional reads straight into the tensors being loaded where they can take
    them (nothing is mapped in). `path` may also be a URL (s3://bucket/ckpt,
    https://...), read by range requests with `storage_options`, or a path in
    `filesystem` (an fsspec file system or obstore store). With verify=True every
    item read is checked against its recorded checksum first."""

    def __init__(self, path: str | os.PathLike[str] | None = None, *, verify: bool = False,
                 storage_options: Mapping[str, Any] | None = None,
                 filesystem: Any = None) -> None:
        super().__init__()
        self._use(path)
        self.verify = verify
        self._storage_options = storage_options
        self._filesystem = filesystem
        self.storage_data: dict[MetadataIndex, dict[str, str]] = {}
        self.load_id = secrets.token_hex(8)
        self._ckpt: Checkpoint | None = None
        self._metadata: Metadata | None = None

    def reset(self, checkpoint_id: str | os.PathLike[str] | None = None) -> None:
        self._use(checkpoint_id)
        self.storage_data, self._ckpt = {}, None
        self.load_id = secrets.token_hex(8)

    def _open_checkpoint(self) -> Checkpoint:
        """The checkpoint in a local directory, or at a URL or in a file system or
        store (then read by range requests, its rank files opened as needed)."""
        return Checkpoint(self._directory(), self._storage_options, self._filesystem)

    def read_metadata(self, *args: Any, **kwargs: Any) -> Metadata:
        self._ckpt = self._open_checkpoint()
        md = self._ckpt.metadata
        if md.storage_meta is not None:
            md.storage_meta.load_id = self.load_id
        return md

    def set_up_storage_reader(self, metadata: Metadata, is_coordinator: bool, *args: Any,
                              **kwargs: Any) -> None:
        self.storage_data = metadata.storage_data
        if self._ckpt is None:
            self._ckpt = self._open_checkpoint()
        self._metadata = metadata

    def prepare_local_plan(self, plan: LoadPlan) -> LoadPlan:
        return plan

    def prepare_global_plan(self, plans: list[LoadPlan]) -> list[LoadPlan]:
        return plans

    def read_data(self, plan: LoadPlan, planner: LoadPlanner) -> Future[None]:
        if self._ckpt is None or self._metadata is None:
            raise QuillStoreError("quillstore: read_data before the checkpoint metadata was read")
        files = RankFiles(self._ckpt, verify=self.verify)
        sd = self._metadata.state_dict_metadata
        checked: set[MetadataIndex] = set()
        loaded: list[tuple[ReadItem, torch.Tensor]] = []
        try:
            for req in plan.items:
                loc = self.storage_data[req.storage_index]
                if self.verify and req.storage_index not in checked:
                    files.check(loc)
                    checked.add(req.storage_index)
                if req.type == LoadItemType.BYTE_IO:
                    planner.load_bytes(req, io.BytesIO(files.raw(loc)))
                    continue
                tensor_md = sd[req.storage_index.fqn]
                if not isinstance(tensor_md, TensorStorageMetadata):
                    raise QuillStoreError(f"quillstore: '{req.storage_index.fqn}' is not a "
                                          f"tensor in the checkpoint")
                chunk = chunk_of(tensor_md, req.storage_index.offset)
                target = planner.resolve_tensor(req).detach()
                files.read_box(loc, tensor_md.properties.dtype, chunk.sizes, req.storage_offsets,
                               req.lengths, target)
                loaded.append((req, target))
            files.flush()
            for req, target in loaded:
                planner.commit_tensor(req, target)
        finally:
            files.close()
        fut: Future[None] = Future()
        fut.set_result(None)
        return fut

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: str | os.PathLike[str]) -> bool:
        return os.path.isfile(os.path.join(os.fspath(checkpoint_id), METADATA_NAME))


def chunk_of(tensor_md: TensorStorageMetadata, offset: torch.Size | None) -> ChunkStorageMetadata:
    for c in tensor_md.chunks:
        if c.offsets == offset:
            return c
    raise QuillStoreError(f"quillstore: checkpoint metadata has no chunk at {list(offset or ())}")
