"""Durable, atomic small-file writes and the file-name checks that keep a
checkpoint's index from reaching outside its directory."""
from __future__ import annotations

import os
from typing import Any

from _quillstore import QuillStoreError


def fsync_directory(directory: str) -> None:
    """Makes renames and removals inside `directory` survive a crash."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomic(path: str, data: bytes) -> None:
    """Replaces `path` by `data`: written beside it, flushed to disk, renamed
    over it, and the rename made durable. A crash leaves the old file or the
    new one, never a mix."""
    temp = f"{path}.tmp.{os.getpid()}"
    # The temporary name is predictable; never follow a link planted there.
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC | os.O_NOFOLLOW, 0o666)
    try:
        with os.fdopen(fd, "wb", closefd=True) as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    fsync_directory(os.path.dirname(path) or ".")


def plain_name(name: Any, source: str) -> str:
    """Returns `name` when it is a plain file name inside the checkpoint's
    directory; anything that could point elsewhere is refused."""
    if (not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\\" in name
            or "\0" in name or os.path.isabs(name)):
        raise QuillStoreError(
            f"quillstore: {source} names {name!r}, which is not a plain file name "
            f"inside the checkpoint's directory")
    return name
