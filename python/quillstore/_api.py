"""Whole-file saving, appending and loading of NumPy arrays (and torch tensors)."""
from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from . import _convert
from ._location import location
from ._reader import Reader
from .destinations import SaveOptions, open_destination, write_tensors

if TYPE_CHECKING:
    from numpy.typing import NDArray


def save(path: Any, tensors: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
         tensor_metadata: Mapping[str, Mapping[str, str]] | None = None,
         checksum: bool | None = None,
         compress: bool = False, compress_level: int = 3) -> None:
    """Write `tensors` (NumPy arrays or torch tensors, in the mapping's order) to `path`.

    Arrays that are not C-contiguous or not little-endian are converted first. The
    file is replaced atomically: a failed save leaves the old file as it was.
    """
    write_tensors(open_destination(location(path)), tensors, metadata,
                  tensor_metadata=tensor_metadata,
                  options=SaveOptions.chosen(checksum, compress, compress_level))


def append(path: Any, tensors: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
           tensor_metadata: Mapping[str, Mapping[str, str]] | None = None) -> None:
    """Add `tensors` to an existing file and merge `metadata` into its global metadata.

    The file keeps its compression and checksum settings.
    """
    records = _convert.encode(tensors, tensor_metadata)
    open_destination(location(path)).append(records,  # type: ignore[arg-type]
                                        None if metadata is None else dict(metadata))


def load(path: Any, *, verify: bool = False, mmap: bool = False,
         storage_options: Mapping[str, Any] | None = None,
         filesystem: Any = None) -> "dict[str, NDArray[Any]]":
    """Read every tensor of `path` as a NumPy array, in file order.

    `path` is a local path or a URL (s3://, gs://, http(s)://, hf://, any fsspec URL),
    or with `filesystem` (an fsspec file system or an obstore store) the path inside
    it; `storage_options` are the store's options (fsspec's names) and quillstore's
    read settings (see `quillstore.sources`). Tensors are read in parallel straight
    into their arrays, and with verify=True the SHA-256 footer is checked in the same
    pass, before anything is returned.

    With mmap=True and an uncompressed local file the arrays view a private
    copy-on-write mapping of the file: nothing is copied, the arrays are writable, and
    writes never reach the file. A compressed or remote file loads normally.
    """
    with Reader(path, verify, mapping=mmap, storage_options=storage_options,
                filesystem=filesystem, verify_later=not mmap) as reader:
        # Views of decompressed bytes would be read-only: those are always copied.
        return reader.arrays(copy=not (mmap and reader.mapped))
