"""An open file whose tensors come out as NumPy arrays or torch tensors.

Uncompressed files are also mapped privately (copy-on-write), so arrays can view the
file without copying, stay writable, and never write back to it.
"""
from __future__ import annotations

import mmap
import os
from typing import Any

from _quillstore import QsFile

from . import _convert
from ._errors import QuillStoreError, os_error

PREFIX_SIZE = 24        # magic, version, flags, header length
HEADER_LENGTH_AT = 16   # offset of the little-endian u64 header length in the prefix
DATA_ALIGNMENT = 8      # the blob starts at the next multiple of this after the header
FOOTER_SIZE = 32        # the SHA-256 digest that ends a checksummed file


def fspath(path: Any) -> str:
    """Paths may be str, bytes or os.PathLike; the extension takes str."""
    return os.fsdecode(path)


class Reader:
    def __init__(self, path: Any, verify: bool = False) -> None:
        path = fspath(path)
        try:
            # Non-blocking, so a FIFO at the path is refused rather than waited on.
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        except OSError as e:
            # Reported with the extension's own message for the failure.
            try:
                QsFile(path, verify)
            except QuillStoreError as core:
                raise os_error(e.errno, str(core)) from None
            raise
        try:
            # Open the very file behind `fd`, so the mapping below is the file that
            # was checked even if the path is replaced meanwhile.
            proc = f"/proc/self/fd/{fd}"
            self.file = QsFile(proc if os.path.exists(proc) else path, verify)
            self.file_size = os.fstat(fd).st_size
            prefix = os.pread(fd, PREFIX_SIZE, 0)
            self.header_length = int.from_bytes(prefix[HEADER_LENGTH_AT:PREFIX_SIZE], "little")
            self.data_start = (-(-(PREFIX_SIZE + self.header_length) // DATA_ALIGNMENT)
                               * DATA_ALIGNMENT)
            self._map: mmap.mmap | None = None
            if not self.file.is_compressed():
                self._map = mmap.mmap(fd, 0, access=mmap.ACCESS_COPY)
        finally:
            os.close(fd)

    @property
    def is_compressed(self) -> bool:
        return bool(self.file.is_compressed())

    @property
    def has_checksum(self) -> bool:
        return bool(self.file.has_checksum())

    @property
    def stored_blob(self) -> int:
        """Bytes the data blob takes in the file (compressed size for a compressed file)."""
        footer = FOOTER_SIZE if self.file.has_checksum() else 0
        return self.file_size - self.data_start - footer

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and name in self.file

    def keys(self) -> list[str]:
        return self.file.keys()

    def metadata(self) -> dict[str, str]:
        return self.file.metadata()

    def info(self, name: str) -> dict[str, Any]:
        """dtype, shape, data_offsets, nbytes and metadata of one tensor."""
        return dict(self.file.info(name))

    def stats(self, name: str) -> dict[str, Any]:
        """Statistics of one tensor, computed from its bytes."""
        return dict(self.file.stats(name))

    def _source(self, name: str) -> tuple[Any, dict[str, Any], int]:
        """(buffer, info, byte offset) of a tensor, viewed in place when mapped."""
        info: dict[str, Any] = dict(self.file.info(name))
        if self._map is None:
            return self.file.get_bytes(name), info, 0
        return self._map, info, self.data_start + info["data_offsets"][0]

    def raw(self, name: str) -> memoryview:
        """The tensor's bytes: a view of the mapping, or a copy for a compressed file."""
        buf, info, offset = self._source(name)
        return memoryview(buf)[offset:offset + info["nbytes"]]

    @property
    def mapped(self) -> bool:
        return self._map is not None

    def array(self, name: str, *, copy: bool) -> Any:
        """A NumPy array of the tensor: a copy, or a view (of the mapping when `mapped`,
        else of read-only decompressed bytes)."""
        buf, info, offset = self._source(name)
        arr = _convert.numpy_view(buf, info["dtype"], info["shape"], offset)
        return arr.copy() if copy else arr

    def tensor(self, name: str, *, copy: bool, device: str = "cpu") -> Any:
        """A torch tensor of the tensor: a view of the mapping unless `copy`."""
        buf, info, offset = self._source(name)
        if self._map is None:
            buf = bytearray(buf)  # torch wants a writable buffer
        t = _convert.torch_view(buf, info["dtype"], info["shape"], offset)
        if copy and self._map is not None:
            t = t.clone()
        return t if device == "cpu" else t.to(device)
