"""A local file read with positional reads (`os.preadv`), which release the interpreter
lock, so several threads read one descriptor at once.

Defaults, measured on the shared 2-core machine with a warm 1 GiB file read into one
preallocated NumPy array (medians of 3 and 5 rounds, noisy): 64 MiB blocks reached
3.8-5.4 GB/s against 2.2-3.8 for 8-16 MiB ones, and two threads did as well as or better
than one, three no better than two. Ranges are joined only when they touch: a gap costs
a copy and no request is saved.

A range the page cache does not hold is read around it (O_DIRECT, through a second
descriptor of the same file, by `_qsengine.read_direct`): the disk's bytes land once in
a small aligned buffer and are copied out, with no cache pages to allocate, reclaim and
copy from, which on the shared machine cost most of a cold read's time. A cold 1 GiB
load into a model, 5 interleaved rounds with the machine loaded (load 6-12): through
the cache 2.0-2.5 s, direct 0.54-0.73 s, the device's own rate (dd iflag=direct) about
2 GB/s. Ranges the cache holds (all but a few pages) and short ones are read through it
as before; a file system that refuses direct reads is read through the cache.
"""
from __future__ import annotations

import errno
import mmap
import os
import stat
import threading
import weakref
from collections.abc import Sequence

import _qsengine

from .._errors import QuillStoreError, with_kind
from ._base import MiB, Request, Source, io_error, short_read_error

# preadv takes at most this many buffers per call.
_IOV_MAX = os.sysconf("SC_IOV_MAX") if hasattr(os, "sysconf") else 1024
# Requests from this size on may be read around the page cache; shorter ones (headers,
# small tensors) are not worth a residency check.
_DIRECT_FROM = 4 * MiB
_O_DIRECT = getattr(os, "O_DIRECT", 0)
# Points of a mapped load's ranges checked for residency, and the flag that makes a read
# fail rather than wait for the disk.
_SAMPLES = 16
_NOWAIT = getattr(os, "RWF_NOWAIT", 0)


class LocalSource(Source):
    block_size = 64 * MiB
    concurrency = 2
    gap = 0
    # Each file's reads already run on this source's threads; on 2 cores more files
    # at once did not read faster.
    files_at_once = 1
    remote = False

    def __init__(self, path: str | os.PathLike[str], *, head: int = 0) -> None:
        self.name = os.fsdecode(path)
        if "\0" in self.name:  # the core's refusal, word for word
            raise with_kind("Io", "quillstore: io error: file name contained an unexpected "
                                  "NUL byte")
        self._fd: int | None = _open(self.name)
        # A source dropped without close() still gives its descriptors back.
        self._direct: list[int] = []  # the O_DIRECT descriptor, once opened
        self._direct_tried = self._direct_refused = False
        self._direct_lock = threading.Lock()
        self._release = weakref.finalize(self, _close, self._fd, self._direct)
        st = os.fstat(self._fd)
        if stat.S_ISDIR(st.st_mode):
            self.close()
            raise io_error(errno.EISDIR)
        # As the core opens a file: its size is what fstat says, so a FIFO or a device
        # is an empty object, which readers refuse as such.
        self.size = st.st_size if stat.S_ISREG(st.st_mode) else 0
        self.version = f"{st.st_ino}-{st.st_mtime_ns}"
        if head and self.size:
            try:
                self.head = os.pread(self._fd, min(head, self.size), 0)
            except OSError as exc:
                self.close()
                raise io_error(exc.errno or errno.EIO) from None

    @property
    def fd_path(self) -> str:
        """A path that opens this very file again, whatever its name leads to now."""
        if self._fd is None:
            raise io_error(errno.EBADF)
        return f"/proc/self/fd/{self._fd}"

    def map(self) -> mmap.mmap:
        """A private copy-on-write mapping of the file's first `size` bytes: writes to
        it never reach the file. A file that shrank below `size` is an EIO error."""
        if self._fd is None:
            raise io_error(errno.EBADF)
        try:
            return mmap.mmap(self._fd, self.size, access=mmap.ACCESS_COPY)
        except ValueError:  # the file is now shorter than the mapping would be
            raise short_read_error() from None
        except OSError as exc:
            raise io_error(exc.errno or errno.EIO) from None

    def read_into(self, requests: Sequence[Request]) -> str | None:
        fd = self._fd
        if fd is None:
            raise io_error(errno.EBADF)
        for offset, buffers in requests:
            pending = [b for b in buffers if b.nbytes]
            if sum(b.nbytes for b in pending) >= _DIRECT_FROM \
                    and self._read_direct(fd, offset, pending):
                continue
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

    def _direct_fd(self) -> int | None:
        """The file opened again with O_DIRECT (through /proc, so the very file whatever
        its name leads to now), once; None where that is refused."""
        with self._direct_lock:
            if not self._direct_tried:
                self._direct_tried = True
                if _O_DIRECT and self._fd is not None:
                    try:
                        self._direct.append(os.open(self.fd_path,
                                                    os.O_RDONLY | os.O_CLOEXEC | _O_DIRECT))
                    except OSError:
                        pass
            return self._direct[0] if self._direct and not self._direct_refused else None

    def _read_direct(self, fd: int, offset: int, buffers: list[memoryview]) -> bool:
        """Reads the range around the page cache unless the cache holds it; False when
        it is left to a read through the cache."""
        direct = self._direct_fd()
        if direct is None:
            return False
        try:
            return _qsengine.read_direct(fd, direct, offset, buffers)
        except QuillStoreError as exc:
            code = getattr(exc, "errno", None)
            if code == errno.EINVAL:  # a file system without direct reads
                self._direct_refused = True  # closed with the source: others may use it
                return False
            raise io_error(code or errno.EIO) from None

    def resident(self, ranges: list[tuple[int, int]]) -> bool:
        """Whether the page cache holds a byte at each of `_SAMPLES` points spread over
        the ranges ([begin, end) pairs). A point it lacks starts the kernel's read-ahead
        there, as the advice that follows would. Views of a warm 1 GiB file touched
        page by page: 0.009-0.099 s without the advice, 0.022-0.31 s with it."""
        total = sum(end - begin for begin, end in ranges if end > begin)
        if self._fd is None or not total or not _NOWAIT:
            return False
        step = max(1, total // _SAMPLES)
        probe = bytearray(1)
        targets = iter(range(0, total, step))
        want: int | None = next(targets)
        seen = 0
        for begin, end in ranges:
            while want is not None and want < seen + max(end - begin, 0):
                try:
                    if not os.preadv(self._fd, [probe], begin + want - seen, _NOWAIT):
                        return False
                except OSError:  # EAGAIN: not cached
                    return False
                want = next(targets, None)
            seen += max(end - begin, 0)
        return True

    def will_need(self, offset: int, length: int) -> None:
        """Starts the kernel reading the range into the page cache: a file not cached
        is then read with the disk's queue full, where a positional read alone asks for
        little more than itself (a cold 1 GiB file: 0.75-0.89 s against 1.6-8.4 s).
        Not where ranges not cached are read around the cache: they would be read
        twice."""
        if self._fd is not None and length and self._direct_fd() is None:
            try:
                os.posix_fadvise(self._fd, offset, length, os.POSIX_FADV_WILLNEED)
            except OSError:
                pass  # only a hint

    def close(self) -> None:
        self._fd = None
        self._release()


def _close(fd: int, direct: list[int]) -> None:
    for each in (fd, *direct):
        os.close(each)


def _open(name: str) -> int:
    """A read-only descriptor of `name`, opened non-blocking so that a FIFO is refused
    rather than waited on; a file under another program's write lease refuses that
    with EWOULDBLOCK, and is then opened blocking, as any plain reader would."""
    flags = os.O_RDONLY | os.O_CLOEXEC
    try:
        try:
            return os.open(name, flags | os.O_NONBLOCK)
        except BlockingIOError:
            return os.open(name, flags)
    except OSError as exc:
        raise io_error(exc.errno or errno.EIO) from None
