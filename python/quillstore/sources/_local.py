"""A local file read with positional reads (`os.preadv`), which release the interpreter
lock, so several threads read one descriptor at once.

Defaults, measured on the shared 2-core machine with a warm 1 GiB file read into one
preallocated NumPy array (medians of 3 and 5 rounds, noisy): 64 MiB blocks reached
3.8-5.4 GB/s against 2.2-3.8 for 8-16 MiB ones, and two threads did as well as or better
than one, three no better than two. Ranges are joined only when they touch: a gap costs
a copy and no request is saved.
"""
from __future__ import annotations

import errno
import os
import stat
from collections.abc import Sequence

from ._base import MiB, Request, Source, io_error, short_read_error

# preadv takes at most this many buffers per call.
_IOV_MAX = os.sysconf("SC_IOV_MAX") if hasattr(os, "sysconf") else 1024


class LocalSource(Source):
    block_size = 64 * MiB
    concurrency = 2
    gap = 0
    remote = False

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.name = os.fsdecode(path)
        try:
            # Non-blocking, so a FIFO is refused rather than waited on.
            self._fd: int | None = os.open(self.name, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        except OSError as exc:
            raise io_error(exc.errno or errno.EIO) from None
        st = os.fstat(self._fd)
        if not stat.S_ISREG(st.st_mode):
            self.close()
            raise io_error(errno.EISDIR if stat.S_ISDIR(st.st_mode) else errno.ENXIO)
        self.size = st.st_size
        self.version = f"{st.st_ino}-{st.st_mtime_ns}"

    def read_into(self, requests: Sequence[Request]) -> str | None:
        fd = self._fd
        if fd is None:
            raise io_error(errno.EBADF)
        for offset, buffers in requests:
            pending = [b for b in buffers if b.nbytes]
            i = 0
            while i < len(pending):
                try:
                    n = os.preadv(fd, pending[i:i + _IOV_MAX], offset)
                except OSError as exc:
                    raise io_error(exc.errno or errno.EIO) from None
                if n == 0:
                    raise short_read_error()
                offset += n
                # Skip what was filled; a partly filled buffer continues after its part.
                while n:
                    head = pending[i]
                    if n >= head.nbytes:
                        n -= head.nbytes
                        i += 1
                    else:
                        pending[i] = head[n:]
                        n = 0
        return None

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
