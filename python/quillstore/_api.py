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
         tensor_metadata: Mapping[str, Mapping[str, str]] | None = None, checksum: bool | None = None,
         compress: bool = False, compress_level: int = 3,
         storage_options: Mapping[str, Any] | None = None) -> None:
    """Write `tensors` (NumPy arrays or torch tensors, in the mapping's order) to `path`.

    Arrays that are not C-contiguous or not little-endian are converted first. The
    file is replaced atomically: a failed save leaves the old file as it was.

    `path` may be an s3:// or gs:// URL, with the store's `storage_options` (fsspec's
    names, as `load` takes them; `block_size` sets the part size and `concurrency` the
    parts uploading at once). The file is uploaded in parts while it is written, and
    the object appears only once complete; a failed save aborts the upload and leaves
    the old object as it was.
    """
    write_tensors(open_destination(location(path, storage_options)), tensors, metadata,
                  tensor_metadata=tensor_metadata,
                  options=SaveOptions.chosen(checksum, compress, compress_level))


def append(path: Any, tensors: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
           tensor_metadata: Mapping[str, Mapping[str, str]] | None = None,
           storage_options: Mapping[str, Any] | None = None) -> None:
    """Add `tensors` to an existing file and merge `metadata` into its global metadata.

    The file keeps its compression and checksum settings. Objects in a store are
    written whole: appending to one is refused (load it and save it again).
    """
    destination = open_destination(location(path, storage_options))
    records = _convert.encode(tensors, tensor_metadata)
    destination.append(records,  # type: ignore[arg-type]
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
