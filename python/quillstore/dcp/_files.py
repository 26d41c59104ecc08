"""The rank files of a committed checkpoint, each opened (and mapped) once."""
from __future__ import annotations

from collections.abc import Mapping

import torch

from .. import _checkpoint
from .._errors import QuillStoreError
from .._reader import Reader
from ._items import crc32
from ._metadata import Checkpoint


class RankFiles:
    """Each rank file opened once, on first need, after its size was checked
    against the metadata."""

    def __init__(self, checkpoint: Checkpoint) -> None:
        self._ckpt = checkpoint
        self._open: dict[str, Reader] = {}

    def get(self, name: str) -> Reader:
        f = self._open.get(name)
        if f is None:
            path = self._ckpt.path(name)
            _checkpoint.check_recorded(path, f"checkpoint file '{name}'",
                                       "the checkpoint metadata", self._ckpt.files[name])
            f = self._open[name] = Reader(path)
        return f

    def item(self, loc: Mapping[str, str], *, dtype: torch.dtype | None = None,
             shape: torch.Size | None = None, verify: bool = False) -> torch.Tensor:
        """The whole stored item as a tensor viewing the file's mapping where it can:
        narrowing it and copying the result touches only the bytes a read needs."""
        reader = self.get(loc["file"])
        if loc["name"] not in reader:
            raise QuillStoreError(f"quillstore: checkpoint file '{loc['file']}' has no tensor "
                                  f"'{loc['name']}'")
        t: torch.Tensor = reader.tensor(loc["name"], copy=False)
        if verify and crc32(t) != loc["crc32"]:
            raise QuillStoreError(f"quillstore: checkpoint file '{loc['file']}': tensor "
                                  f"'{loc['name']}' does not match its checksum")
        if dtype is not None and t.dtype != dtype:  # stored as raw bytes
            t = t.reshape(-1).view(dtype)
        return t if shape is None else t.reshape(shape)
