"""Durable, atomic small-file writes and the file-name checks that keep a
checkpoint's index from reaching outside its directory."""
import os

from _quillstore import QuillStoreError


def fsync_directory(directory):
    """Makes renames and removals inside `directory` survive a crash."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomic(path, data):
    """Replaces `path` by `data`: written beside it, flushed to disk, renamed
    over it, and the rename made durable. A crash leaves the old file or the
    new one, never a mix."""
    path = os.fspath(path)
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


def plain_name(name, source):
    """Returns `name` when it is a plain file name inside the checkpoint's
    directory; anything that could point elsewhere is refused."""
    if (not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\\" in name
            or "\0" in name or os.path.isabs(name)):
        raise QuillStoreError(
            f"quillstore: {source} names {name!r}, which is not a plain file name "
            f"inside the checkpoint's directory")
    return name
