"""What every destination is, and the one path tensors take to one."""
from __future__ import annotations

import threading
from abc import ABC, abstractmethod
from collections.abc import Buffer, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from .. import _convert

if TYPE_CHECKING:
    from _qsengine import _Input


@dataclass(frozen=True)
class SaveOptions:
    """How a file is written. `checksum`: the SHA-256 footer (see `chosen` for the
    package's default). `digests`: the XXH3-64 of the file's head and of each tensor,
    computed in the pass that writes the bytes (distributed checkpoints record them).
    `sha256`: the SHA-256 of the whole file as written (indexes record it).
    `fresh`: the name is new and no reader looks for it until a later commit names
    it; a local file is then written in place with its data flushed, and that
    commit's directory flush makes its name durable (one flush fewer per file)."""

    checksum: bool = False
    compress: bool = False
    compress_level: int = 3
    digests: bool = False
    sha256: bool = False
    fresh: bool = False

    @classmethod
    def chosen(cls, checksum: bool | None, compress: bool, compress_level: int = 3,
               **more: bool) -> SaveOptions:
        """The options of a save the caller asked for; `checksum=None` (not said) gives a
        compressed file its footer, since a zstd frame carries no checksum of its own
        and a flipped byte in it would otherwise load silently."""
        footer = bool(compress) if checksum is None else bool(checksum)
        return cls(footer, bool(compress), compress_level, **more)


@dataclass(frozen=True)
class Saved:
    """A written file: its size; with `SaveOptions.digests` the XXH3-64 of its head
    and of each tensor in the order given; with `SaveOptions.sha256` the hex SHA-256
    of all its bytes."""

    size: int
    head: int | None = None
    digests: list[int] | None = None
    sha256: str | None = None


@dataclass(frozen=True)
class Precondition:
    """What must hold at the destination for a commit to take effect: nothing there
    yet (`absent`), or the version (ETag) a writer read there (`version`). A commit
    whose precondition fails takes no effect and raises."""

    absent: bool = False
    version: str | None = None


class Destination(ABC):
    """Where one file is written; `name` (its path or URL) is shown in messages."""

    name: str
    # Set by a caller running several saves at once: a save streamed in parts checks it
    # between parts and, once set, stops with `Cancelled` (its upload aborted).
    cancel: threading.Event | None = None

    @abstractmethod
    def save(self, records: Sequence[_Input], metadata: dict[str, str] | None,
             options: SaveOptions) -> Saved:
        """Writes a file of `records` (name, dtype, shape, data, metadata); it becomes
        visible whole or not at all."""

    @abstractmethod
    def append(self, records: Sequence[_Input], metadata: dict[str, str] | None) -> None:
        """Adds `records` to the file there, keeping its compression and checksum."""

    @abstractmethod
    def put(self, data: Buffer, precondition: Precondition | None = None) -> str | None:
        """Replaces the file by `data` as one whole, durably: a document or a page.
        Returns the version (ETag) the store gave it, where there is one."""

    @abstractmethod
    def remove(self) -> None:
        """Removes a file written for a save that failed before its commit (nothing
        refers to it); a file already gone is no error."""

    def remove_if_abandoned(self) -> None:
        """Removes what an interrupted write left under this name when its writer is
        gone; what a live writer holds stays."""

    def precondition(self) -> Precondition | None:
        """What a commit replacing the file there now must find there: nothing
        (`absent`) or the version seen now. None where commits are ordered otherwise
        (a local directory has one writer at a time)."""
        return None


class Cancelled(Exception):
    """A save stopped because its destination's `cancel` was set."""


class Upload(ABC):
    """One file being received as parts, in order."""

    @abstractmethod
    def write(self, part: memoryview) -> None:
        """Takes the next part; the buffer may be reused once this returns."""

    @abstractmethod
    def commit(self, precondition: Precondition | None = None) -> str | None:
        """Makes the file visible under its name if `precondition` holds; returns the
        version the store gave it."""

    @abstractmethod
    def abort(self) -> None:
        """Drops everything written; the name keeps what it had."""


class StreamedDestination(Destination):
    """A destination that receives files as streams of parts (object stores)."""

    @abstractmethod
    def begin(self) -> Upload:
        """An upload for a new file under this destination's name."""


def write_tensors(destination: Destination, tensors: Mapping[str, Any],
                  metadata: Mapping[str, str] | None = None, *,
                  tensor_metadata: Mapping[str, Mapping[str, str]] | None = None,
                  options: SaveOptions = SaveOptions()) -> Saved:
    """Writes `tensors` (NumPy arrays or torch tensors, in the mapping's order) to
    `destination`; arrays that are not C-contiguous or not little-endian are
    converted first."""
    records = _convert.encode(tensors, tensor_metadata)
    return destination.save(records, None if metadata is None else dict(metadata),  # type: ignore[arg-type]
                            options)
