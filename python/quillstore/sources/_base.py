"""What every source is: an object of known size whose bytes can be read into buffers
the caller owns.

A source does one blocking read at a time per calling thread and checks only what its
transport shows (status, announced ranges, body length). Concurrency, blocks, retries,
version checks across requests and checksums are the planner's (`_fetch`), so every
kind of source gets the same ones.
"""
from __future__ import annotations

import errno
import os
from abc import ABC, abstractmethod
from collections.abc import Sequence
from typing import Any

from .._errors import QuillStoreOSError, os_error

MiB = 1 << 20

# One contiguous byte range of the object, starting at `offset`, scattered over the
# buffers in order (their lengths add up to the range's length).
Request = tuple[int, Sequence[memoryview]]


class ReadFault(Exception):
    """A read of one range failed; the planner names the object and range in the error,
    raised as the OSError class of `errno` (see `_errors`).

    `transient` faults (connection reset, 5xx, timeout, a body cut short) are tried
    again; the others (wrong range, extra bytes, a replaced object) are reported at once.
    `errno` says what kind of failure it was: ENOENT (no such object), EACCES (refused),
    ETIMEDOUT, ECONNRESET, ECONNREFUSED, and EIO for the rest.
    """

    def __init__(self, detail: str, *, transient: bool, errno: int = errno.EIO) -> None:
        super().__init__(detail)
        self.detail = detail
        self.transient = transient
        self.errno = errno


def io_error(code: int) -> QuillStoreOSError:
    """The core's text for an operating-system failure, so local reads say the same."""
    return os_error(code, f"quillstore: io error: {os.strerror(code)} (os error {code})")


def short_read_error() -> QuillStoreOSError:
    # A local file that ends before the range does: it shrank after it was opened.
    return io_error(errno.EIO)


class Source(ABC):
    """A readable object: `name` as shown in messages, `size` in bytes and `version`
    (ETag, generation or inode+mtime; None when the store has none).

    The planner reads a remote object in `block_size` blocks, `concurrency` at a time,
    and joins neighbouring ranges whose gap is at most `gap` bytes. These defaults are
    the remote ones (see `_http`); local files set their own (see `_local`).
    """

    name: str
    size: int
    version: str | None = None
    # The object's first bytes, as far as opening read them (see open_source's `head`).
    head: bytes = b""
    block_size: int = 8 * MiB
    concurrency: int = 8
    gap: int = 1 * MiB
    # Files of one checkpoint read at once by whole-checkpoint loads, each with its own
    # `concurrency` requests: a file's blocks fill the link only while its last blocks
    # are not yet the stragglers, and the next file's requests keep it full.
    files_at_once: int = 4
    remote: bool = True

    @abstractmethod
    def read_into(self, requests: Sequence[Request]) -> str | None:
        """Fill each request's buffers with the object's bytes from its offset on.

        Returns the version the store reported with these bytes, or None when it
        reports none with a read. Raises ReadFault, or an OSError (`io_error`) for
        failures that are final as they stand (local I/O errors).
        """

    def will_need(self, offset: int, length: int) -> None:
        """A hint that bytes [offset, offset + length) will be read soon: the planner
        gives it for the blocks just ahead of those it reads. Nothing by default."""

    def close(self) -> None:
        """Release connections and descriptors; reading afterwards is an error."""

    def __enter__(self) -> Source:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.name} ({self.size} bytes)>"


def buffer_bytes(buffers: Sequence[memoryview]) -> int:
    return sum(b.nbytes for b in buffers)
