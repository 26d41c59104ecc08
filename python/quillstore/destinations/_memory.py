"""The bytes a file would hold, kept in memory: written by the core into an
anonymous memory file (`memfd_create`), which has no name in any directory, so
nothing is left behind on disk or in a tmpfs, whatever happens. Where the system has
no memory files an unnamed temporary file stands in (on disk, but never under a name
others can see)."""
from __future__ import annotations

import mmap
import os
import tempfile
from collections.abc import Buffer, Iterator, Sequence
from contextlib import contextmanager
from typing import TYPE_CHECKING

import _qsengine

from .._errors import core_errors
from ._base import Destination, Precondition, SaveOptions, Saved

if TYPE_CHECKING:
    from _qsengine import _Input

# The most bytes Linux reads or writes in one call.
MAX_IO = 0x7FFFF000


@contextmanager
def memory_file() -> Iterator[int]:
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


class MemoryDestination(Destination):
    """Holds the last file written to it in `data`."""

    name = "<memory>"

    def __init__(self) -> None:
        self.data = b""

    def save(self, records: Sequence[_Input], metadata: dict[str, str] | None,
             options: SaveOptions) -> Saved:
        with memory_file() as fd:
            with core_errors():
                _qsengine.save_to(fd, records, metadata, bool(options.checksum),
                                  bool(options.compress), options.compress_level)
            self.data = _read_all(fd)
        return Saved(len(self.data))

    def append(self, records: Sequence[_Input], metadata: dict[str, str] | None) -> None:
        raise ValueError("quillstore: files in memory are written whole, not appended to")

    def put(self, data: Buffer, precondition: Precondition | None = None) -> None:
        self.data = bytes(data)

    def remove(self) -> None:
        self.data = b""


def _read_all(fd: int) -> bytes:
    size = os.fstat(fd).st_size
    if size <= MAX_IO:
        data = os.pread(fd, size, 0)  # one copy, without faulting in a mapping
        if len(data) == size:
            return data
    with mmap.mmap(fd, size, access=mmap.ACCESS_READ) as m:
        return m[:]
