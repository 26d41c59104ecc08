"""Checkpoint files on this machine's file systems: documents read through a
descriptor with limits, files held open so a later commit cannot take them from a
reader, and a file's size and digest held against its record before it is read."""
from __future__ import annotations

import errno
import hashlib
import os
import resource
import stat
from collections.abc import Iterable

from . import _documents
from ._documents import digest_mismatch, document_too_large, size_mismatch
from ._errors import QuillStoreError, os_error


def open_document(path: str, what: str) -> int:
    try:
        # Non-blocking: a FIFO under the name must not hang the reader.
        return os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError as e:
        raise os_error(e.errno, f"quillstore: no {what} at '{path}'") from None
    except OSError as e:
        raise os_error(e.errno, f"quillstore: cannot read {what} '{path}': {e.strerror}") from None


def read_document(fd: int, path: str, what: str) -> bytes:
    """The bytes of the document open at `fd`, refused when it is not a regular file
    or larger than MAX_DOCUMENT_BYTES."""
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        if not stat.S_ISREG(mode):
            raise QuillStoreError(f"quillstore: {what} '{path}' is not a regular file")
        chunks: list[bytes] = []
        size = 0
        while size <= _documents.MAX_DOCUMENT_BYTES:
            chunk = os.read(fd, min(1 << 24, _documents.MAX_DOCUMENT_BYTES + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError as e:
        raise os_error(e.errno, f"quillstore: cannot read {what} '{path}': {e.strerror}") from None
    if size > _documents.MAX_DOCUMENT_BYTES:
        raise document_too_large(path, what)
    return b"".join(chunks)


def still_committed(path: str, fd: int) -> bool:
    """Whether `path` still names the file open at `fd`."""
    try:
        now = os.stat(path)
    except OSError:
        return False
    read = os.fstat(fd)
    return (now.st_dev, now.st_ino) == (read.st_dev, read.st_ino)


def hold(directory: str, names: Iterable[str], what: str, path: str) -> dict[str, int]:
    """A descriptor of each regular file among `names` in `directory`; a missing or
    unreadable one is left out (reading it then meets the error by its name)."""
    held: dict[str, int] = {}
    try:
        for name in names:
            if name in held:
                continue
            try:
                # Non-blocking: a FIFO under the name must not hang the reader.
                fd = os.open(os.path.join(directory, name),
                             os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
            except OSError as e:
                if e.errno in (errno.EMFILE, errno.ENFILE):
                    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
                    raise os_error(e.errno, f"quillstore: cannot hold the files of {what} "
                                   f"'{path}' open: {e.strerror} (the limit is {limit})") from None
                continue
            if stat.S_ISREG(os.fstat(fd).st_mode):
                held[name] = fd
            else:
                os.close(fd)
    except BaseException:
        close_all(held)
        raise
    return held


def close_all(held: dict[str, int]) -> None:
    for fd in held.values():
        os.close(fd)
    held.clear()


def file_digest(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def check_recorded(path: str, label: str, recorder: str, size: int | None = None,
                   digest: str | None = None) -> None:
    """Refuses the file at `path` when it cannot be read, or when its size or
    SHA-256 digest differs from what `recorder` (the index, the metadata)
    recorded. `label` names the file in messages."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise os_error(e.errno, f"quillstore: {label} cannot be read: {e.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        raise QuillStoreError(f"quillstore: {label} is not a regular file")
    found = st.st_size
    if size is not None and found != size:
        raise size_mismatch(label, recorder, found, size)
    if digest is not None and file_digest(path) != digest:
        raise digest_mismatch(label, recorder)
