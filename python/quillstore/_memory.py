"""Files that live in memory: the bytes a file would hold, and a file opened
from such bytes, with every check that opening a file runs.

Both go through an anonymous memory file (`memfd_create`): it has no name in
any directory, so nothing is left behind on disk or in a tmpfs, whatever
happens. The engine writes a new file's bytes straight into it, with no
temporary file or rename; bytes to read are copied into one and opened as a
file through /proc/self/fd. Where the system has no memory files an unnamed
temporary file stands in (on disk, but never under a name others can see).
"""
from __future__ import annotations

import mmap
import os
import tempfile
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, cast

from _qsengine import save_to

from . import _convert
from ._errors import core_errors
from ._reader import Reader

if TYPE_CHECKING:
    from _qsengine import _Input


# The most bytes Linux reads or writes in one call.
_MAX_READ = 0x7FFFF000


@contextmanager
def _memory_file() -> Iterator[int]:
    """A descriptor of a new empty file that lives in memory, closed on leaving."""
    if hasattr(os, "memfd_create"):
        fd = os.memfd_create("quillstore", os.MFD_CLOEXEC)
        try:
            yield fd
        finally:
            os.close(fd)
    else:
        with tempfile.TemporaryFile() as f:
            yield f.fileno()


def save_bytes(tensors: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
               tensor_metadata: Mapping[str, Mapping[str, str]] | None = None,
               checksum: bool = False, compress: bool = False, compress_level: int = 3) -> bytes:
    """The bytes `quillstore.save` would write for the same arguments."""
    records = _convert.encode(tensors, tensor_metadata)
    with _memory_file() as fd:
        with core_errors():
            # encode() hands every tensor's data over as a buffer.
            save_to(fd, cast("list[_Input]", records), None if metadata is None else dict(metadata),
                    bool(checksum), bool(compress), compress_level)
        size = os.fstat(fd).st_size
        if size <= _MAX_READ:
            data = os.pread(fd, size, 0)  # one copy, without faulting in a mapping
            if len(data) == size:
                return data
        with mmap.mmap(fd, size, access=mmap.ACCESS_READ) as m:
            return m[:]


def open_bytes(data: Any, *, verify: bool = False) -> Reader:
    """A reader of the file whose bytes are `data` (any bytes-like object); its
    arrays may view a private mapping of a copy of them."""
    if isinstance(data, str):
        raise TypeError("quillstore: load takes the bytes of a file, not a str "
                        "(load_file takes a file name)")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"quillstore: load takes a bytes-like object, not "
                        f"{type(data).__name__}") from None
    view = (view if view.c_contiguous else memoryview(view.tobytes())).cast("B")
    with _memory_file() as fd:
        written = 0
        while written < view.nbytes:  # write() takes at most _MAX_READ bytes at once
            written += os.write(fd, view[written:written + _MAX_READ])
        proc = f"/proc/self/fd/{fd}"
        if os.path.exists(proc):
            return Reader(proc, verify)
        # Without /proc a file is opened by name: one that lives only while it is opened.
        with tempfile.NamedTemporaryFile() as f:
            f.write(view)
            f.flush()
            return Reader(f.name, verify)
