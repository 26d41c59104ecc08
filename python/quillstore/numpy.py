"""NumPy arrays in and out, with the signatures of safetensors' `numpy` module, so
that switching is a change of import (the README lists what differs on purpose).

`save`/`load` give and take the bytes of a quillstore file, held in memory.
"""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from . import _args
from ._api import save as _save
from ._memory import open_bytes, save_bytes
from ._reader import Reader

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["save", "save_file", "load", "load_file"]


def save(tensor_dict: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
         checksum: bool | None = None, compress: bool = False, compress_level: int = 3) -> bytes:
    """The bytes of a quillstore file holding `tensor_dict` (the bytes `save_file` writes)."""
    return save_bytes(tensor_dict, metadata, checksum=checksum, compress=compress,
                      compress_level=compress_level)


def save_file(tensor_dict: Mapping[str, Any], filename: str | os.PathLike[str],
              metadata: Mapping[str, str] | None = None, *, checksum: bool | None = None,
              compress: bool = False, compress_level: int = 3,
              storage_options: Mapping[str, Any] | None = None) -> None:
    """Write a mapping of names to NumPy arrays to `filename`, replacing it atomically
    (a local path, or an s3:// or gs:// URL with its `storage_options`: see
    `quillstore.save`)."""
    _save(filename, tensor_dict, metadata, checksum=checksum, compress=compress,
          compress_level=compress_level, storage_options=storage_options)


def load(data: bytes, *, verify: bool = False) -> "dict[str, NDArray[Any]]":
    """Every tensor of the quillstore file whose bytes are `data`, in file order."""
    reader = open_bytes(data, verify=verify)
    return reader.arrays(copy=not reader.mapped)


def load_file(filename: str | os.PathLike[str], *, backend: str = "mmap",
              verify: bool = False, storage_options: Mapping[str, Any] | None = None,
              filesystem: Any = None) -> "dict[str, NDArray[Any]]":
    """Every tensor of `filename` (a local path or a URL, see `quillstore.load`) as a
    NumPy array: copies, in file order, read in parallel."""
    _args.mapping(backend)  # copies either way: checked, never mapped
    reader = Reader(filename, verify, mapping=False, storage_options=storage_options,
                    filesystem=filesystem, verify_later=True)
    try:
        return reader.arrays(copy=True)
    finally:
        reader.close()
