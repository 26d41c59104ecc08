"""An open file whose tensors come out as NumPy arrays or torch tensors.

The core opens and checks the file (through `_qsengine`); copies are read
from it by positional reads, without the interpreter lock. Uncompressed files
are also mapped privately (copy-on-write), so arrays can view the file without
copying, stay writable, and never write back to it; a reader made with
mapping=False never maps the file and hands out copies only.

Tensors of a logical type (FP8, FP4: see `_logical`) come out as that type,
and `info` and `stats` describe them as such.
"""
from __future__ import annotations

import mmap
import os
from typing import Any

from _qsengine import File

from . import _convert, _dtypes, _logical
from ._deps import require
from ._errors import core_errors


def fspath(path: Any) -> str:
    """Paths may be str, bytes or os.PathLike; the extension takes str."""
    return os.fsdecode(path)


class Reader:
    def __init__(self, path: Any, verify: bool = False, *, mapping: bool = True) -> None:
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
                if mapping and not self.file.is_compressed:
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

    def close(self) -> None:
        """Closes the file; later calls raise ValueError. Arrays and tensors already
        handed out stay valid: the mapping goes with the last of them (never unmapped
        here, since torch's views of it hold no buffer export that would stop that)."""
        self.file.close()
        self._map = None

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and name in self.file

    def keys(self) -> list[str]:
        return self.file.keys()

    def metadata(self) -> dict[str, str]:
        return self.file.metadata()

    def logical(self, name: str) -> _logical.Logical | None:
        """The logical type tensor `name` is stored for, if any."""
        dtype, shape, _, _, metadata = self.file.info(name)
        return _logical.recorded(name, dtype, list(shape), metadata)

    def info(self, name: str) -> dict[str, Any]:
        """dtype, shape (the logical ones), data_offsets, nbytes and metadata of one tensor."""
        dtype, shape, begin, end, metadata = self.file.info(name)
        t = _logical.recorded(name, dtype, list(shape), metadata)
        return {"name": name, "dtype": t.name if t else dtype,
                "shape": _logical.shape_of(t, list(shape)) if t else list(shape),
                "data_offsets": (begin, end), "nbytes": end - begin, "metadata": metadata}

    def stats(self, name: str) -> dict[str, Any]:
        """Statistics of one tensor, computed from its bytes (the decoded elements of a
        logical type)."""
        t = self.logical(name)
        if t is not None:
            return _logical.stats(t, self.storage(name, copy=False))
        with core_errors():
            return dict(self.file.stats(name))

    def _read_into(self, name: str, flat: Any, offset: int = 0) -> None:
        """Fills `flat`, a writable one-dimensional uint8 NumPy array, with the tensor's
        bytes from `offset` on."""
        with core_errors():
            self.file.read_into(name, flat, offset)

    def read_rows(self, name: str, start: int, stop: int) -> Any:
        """A copy of rows [start, stop) of the stored tensor (not a scalar), read
        without the mapping."""
        np = require("numpy", "reading tensors as NumPy arrays")
        dtype, shape, begin, end, _ = self.file.info(name)
        out = np.empty((stop - start, *shape[1:]), dtype=_dtypes.numpy_dtype(dtype))
        if out.size:
            self._read_into(name, out.reshape(-1).view(np.uint8), start * out[0].nbytes)
        return out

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

    def storage(self, name: str, *, copy: bool) -> Any:
        """A NumPy array of the tensor as stored: a copy read from the file, or a view
        of the mapping (a compressed file's tensors are always copies)."""
        dtype, shape, begin, end, _ = self.file.info(name)
        if self._map is not None and not copy:
            return _convert.numpy_view(self._map, dtype, list(shape), self.data_start + begin)
        np = require("numpy", "reading tensors as NumPy arrays")
        out = np.empty(shape, dtype=_dtypes.numpy_dtype(dtype))
        self._read_into(name, out.reshape(-1).view(np.uint8))
        return out

    def array(self, name: str, *, copy: bool) -> Any:
        """A NumPy array of the tensor, of its logical type: a copy read from the file,
        or a view of the mapping (a compressed file's tensors and NumPy's unpacked F4
        are always copies)."""
        out = self.storage(name, copy=copy)
        t = self.logical(name)
        return out if t is None else _logical.numpy_array(t, out)

    def tensor(self, name: str, *, copy: bool, device: str = "cpu") -> Any:
        """A torch tensor of the tensor, of its logical type: a view of the mapping
        unless `copy` (a compressed file's tensors are always copies)."""
        dtype, shape, begin, end, _ = self.file.info(name)
        if self._map is not None and not copy:
            t = _convert.torch_view(self._map, dtype, list(shape), self.data_start + begin)
        else:
            torch = require("torch", "reading tensors as torch tensors")
            t = torch.empty(shape, dtype=_dtypes.torch_dtype(dtype))
            if t.numel():
                self._read_into(name, t.reshape(-1).view(torch.uint8).numpy())
        logical = self.logical(name)
        if logical is not None:
            t = _logical.torch_tensor(name, logical, t)
        return t if device == "cpu" else t.to(device)
