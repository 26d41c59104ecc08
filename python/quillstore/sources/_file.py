"""A binary file object the caller opened (`open(path, "rb")`, an fsspec file, an
`io.BytesIO`), read through its own `seek` and `readinto` (or `read`).

A file object has one position, so its reads take turns under a lock: one request at
a time, in 8 MiB blocks. The object stays the caller's: closing the source leaves it
open, and its position is wherever the last read left it. The version is None: a file
object shows nothing that would tell a replaced file.
"""
from __future__ import annotations

import errno
import io
import os
import threading
from collections.abc import Sequence
from typing import Any

from ._base import MiB, ReadFault, Request, Source, buffer_bytes


def is_file_object(target: Any) -> bool:
    """Whether `target` reads like an open file: `read` and `seek` methods."""
    return callable(getattr(target, "read", None)) and callable(getattr(target, "seek", None))


class FileObjectSource(Source):
    block_size = 8 * MiB
    concurrency = 1
    gap = 1 * MiB
    files_at_once = 1

    def __init__(self, file: Any, name: str | None = None) -> None:
        if isinstance(file, io.TextIOBase):
            raise TypeError("quillstore: the file object is opened in text mode; open it "
                            "with 'rb'")
        self._file = file
        self._lock = threading.Lock()
        self.name = name or _name_of(file)
        try:
            size = getattr(file, "size", None)
            self.size = int(size) if isinstance(size, int) else int(file.seek(0, os.SEEK_END))
        except (OSError, ValueError) as exc:
            raise ReadFault(f"cannot find the size of {self.name}: {exc}", transient=False,
                            errno=getattr(exc, "errno", None) or errno.EIO) from None

    def read_into(self, requests: Sequence[Request]) -> str | None:
        with self._lock:
            for offset, buffers in requests:
                length = buffer_bytes(buffers)
                if not length:
                    continue
                try:
                    self._file.seek(offset)
                    for buf in buffers:
                        self._fill(buf)
                except (OSError, ValueError) as exc:
                    raise ReadFault(f"{type(exc).__name__}: {exc}", transient=False,
                                    errno=getattr(exc, "errno", None) or errno.EIO) from None
        return None

    def _fill(self, buf: memoryview) -> None:
        readinto = getattr(self._file, "readinto", None)
        done = 0
        while done < buf.nbytes:
            if readinto is not None:
                n = readinto(buf[done:])
            else:
                data = self._file.read(buf.nbytes - done)
                n = len(data)
                buf[done:done + n] = data
            if not n:
                raise ReadFault(f"the file ended {buf.nbytes - done} bytes early",
                                transient=False)
            done += n

    def close(self) -> None:
        """Leaves the caller's file object open."""


def _name_of(file: Any) -> str:
    name = getattr(file, "path", None) or getattr(file, "name", None)
    if isinstance(name, (str, bytes, os.PathLike)):
        return os.fsdecode(name)
    return f"<{type(file).__name__}>"
