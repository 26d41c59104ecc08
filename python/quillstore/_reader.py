"""An open file whose tensors come out as NumPy arrays or torch tensors.

The core opens and checks the file (through `_qsengine`); copies are read
from it by positional reads, without the interpreter lock. Uncompressed files
are also mapped privately (copy-on-write), so arrays can view the file without
copying, stay writable, and never write back to it.
"""
from __future__ import annotations

import mmap
import os
from typing import Any

from _qsengine import File

from . import _convert, _dtypes
from ._deps import require
from ._errors import core_errors


def fspath(path: Any) -> str:
    """Paths may be str, bytes or os.PathLike; the extension takes str."""
    return os.fsdecode(path)


class Reader:
    def __init__(self, path: Any, verify: bool = False) -> None:
        path = fspath(path)
        with core_errors():
            try:
                # Non-blocking, so a FIFO at the path is refused rather than waited on.
                fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
            except OSError:
                File(path, verify)  # the core's own error for the failure
                raise
            try:
                # Open the very file behind `fd`, so the mapping below is the file that
                # was checked even if the path is replaced meanwhile.
                proc = f"/proc/self/fd/{fd}"
                self.file = File(proc if os.path.exists(proc) else path, verify)
                self._map: mmap.mmap | None = None
                if not self.file.is_compressed:
                    self._map = mmap.mmap(fd, 0, access=mmap.ACCESS_COPY)
            finally:
                os.close(fd)

    @property
    def file_size(self) -> int:
        return self.file.file_size

    @property
    def header_length(self) -> int:
        return self.file.header_length

    @property
    def data_start(self) -> int:
        return self.file.data_start

    @property
    def stored_blob(self) -> int:
        """Bytes the data blob takes in the file (compressed size for a compressed file)."""
        return self.file.stored_blob

    @property
    def is_compressed(self) -> bool:
        return self.file.is_compressed

    @property
    def has_checksum(self) -> bool:
        return self.file.has_checksum

    @property
    def mapped(self) -> bool:
        return self._map is not None

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and name in self.file

    def keys(self) -> list[str]:
        return self.file.keys()

    def metadata(self) -> dict[str, str]:
        return self.file.metadata()

    def info(self, name: str) -> dict[str, Any]:
        """dtype, shape, data_offsets, nbytes and metadata of one tensor."""
        dtype, shape, begin, end, metadata = self.file.info(name)
        return {"name": name, "dtype": dtype, "shape": list(shape), "data_offsets": (begin, end),
                "nbytes": end - begin, "metadata": metadata}

    def stats(self, name: str) -> dict[str, Any]:
        """Statistics of one tensor, computed from its bytes."""
        with core_errors():
            return dict(self.file.stats(name))

    def _read_into(self, name: str, flat: Any) -> None:
        """Fills `flat`, a writable one-dimensional uint8 NumPy array, with the tensor's bytes."""
        with core_errors():
            self.file.read_into(name, flat)

    def raw(self, name: str) -> memoryview:
        """The tensor's bytes: a view of the mapping, or a copy for a compressed file."""
        dtype, shape, begin, end, _ = self.file.info(name)
        if self._map is None:
            np = require("numpy", "reading tensors as NumPy arrays")
            flat = np.empty(end - begin, dtype=np.uint8)
            self._read_into(name, flat)
            return memoryview(flat)
        start = self.data_start + begin
        return memoryview(self._map)[start:start + end - begin]

    def array(self, name: str, *, copy: bool) -> Any:
        """A NumPy array of the tensor: a copy read from the file, or a view of the
        mapping (a compressed file's tensors are always copies)."""
        dtype, shape, begin, end, _ = self.file.info(name)
        if self._map is not None and not copy:
            return _convert.numpy_view(self._map, dtype, list(shape), self.data_start + begin)
        np = require("numpy", "reading tensors as NumPy arrays")
        out = np.empty(shape, dtype=_dtypes.numpy_dtype(dtype))
        self._read_into(name, out.reshape(-1).view(np.uint8))
        return out

    def tensor(self, name: str, *, copy: bool, device: str = "cpu") -> Any:
        """A torch tensor of the tensor: a view of the mapping unless `copy` (a
        compressed file's tensors are always copies)."""
        dtype, shape, begin, end, _ = self.file.info(name)
        if self._map is not None and not copy:
            t = _convert.torch_view(self._map, dtype, list(shape), self.data_start + begin)
        else:
            torch = require("torch", "reading tensors as torch tensors")
            t = torch.empty(shape, dtype=_dtypes.torch_dtype(dtype))
            if t.numel():
                self._read_into(name, t.reshape(-1).view(torch.uint8).numpy())
        return t if device == "cpu" else t.to(device)
