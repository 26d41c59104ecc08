"""Where a file is read from: a local path, a URL (s3://, gs://, http(s)://, hf://, any
fsspec URL), or a path inside an fsspec file system or obstore store the caller opened;
with the storage options that reach the store and the read settings that stay here.

Storage options follow fsspec's names (`key`, `secret`, `token`, `endpoint_url`, `anon`,
`client_kwargs`, `headers` for HTTP); credentials missing from them come from the usual
environment (`AWS_*`, `GOOGLE_*`). Three keys are quillstore's own and never reach the
store: `block_size` (bytes per request, an int or a text like "16MiB"), `concurrency`
(requests in flight) and `timeout` (seconds any connect or wait for data may take).
Without them each kind of source reads with its measured defaults (`quillstore.sources`).
"""
from __future__ import annotations

import os
import posixpath
import re
import urllib.parse
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from . import _checkpoint
from ._args import parse_size
from .sources import Piece, Source, fetch, open_source
from .sources._http import DEFAULT_TIMEOUT

_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
# Keys of storage options that set how quillstore reads, not how the store connects.
READ_KEYS = ("block_size", "concurrency", "timeout")


def is_url(target: Any) -> bool:
    """Whether `target` names a file by a URL (scheme://...) rather than a local path."""
    return isinstance(target, str) and _URL.match(target) is not None


@dataclass(frozen=True)
class Location:
    """One file. `target` is a local path or a URL, or the path inside `filesystem`."""

    target: str
    filesystem: Any = None
    options: Mapping[str, Any] = field(default_factory=dict)
    block_size: int | None = None
    concurrency: int | None = None
    timeout: float = DEFAULT_TIMEOUT

    @property
    def is_url(self) -> bool:
        return self.filesystem is None and is_url(self.target)

    @property
    def is_local(self) -> bool:
        """A path of this machine's file systems (a file:// URL too)."""
        return self.filesystem is None and (not self.is_url
                                            or self.target.lower().startswith("file://"))

    @property
    def local_path(self) -> str:
        if self.target.lower().startswith("file://"):
            return urllib.parse.unquote(urllib.parse.urlsplit(self.target).path)
        return self.target

    def open(self, *, head: int = 0) -> Source:
        """The source for this file, with this location's read settings."""
        if self.filesystem is not None:
            source = open_source(self.filesystem, path=self.target, timeout=self.timeout,
                                 head=head)
        else:
            source = open_source(self.target, self.options or None, timeout=self.timeout,
                                 head=head)
        if self.block_size is not None:
            source.block_size = self.block_size
        if self.concurrency is not None:
            source.concurrency = self.concurrency
        return source

    def joined(self, name: str) -> Location:
        """The file `name` inside this location taken as a directory (or prefix)."""
        if self.is_local and not self.is_url:
            target = os.path.join(self.target, name)
        elif self.is_url:
            parts = urllib.parse.urlsplit(self.target)
            path = parts.path.rstrip("/") + "/" + urllib.parse.quote(name, safe="")
            target = urllib.parse.urlunsplit(parts._replace(path=path))
        else:
            target = posixpath.join(self.target, name)
        return self._at(target)

    def _at(self, target: str) -> Location:
        return Location(target, self.filesystem, self.options, self.block_size,
                        self.concurrency, self.timeout)

    def sibling(self, name: str) -> Location:
        """The file `name` in the same directory (or prefix) as this one."""
        if self.is_local and not self.is_url:
            target = os.path.join(os.path.dirname(self.target), name)
        elif self.is_url:
            parts = urllib.parse.urlsplit(self.target)
            path = posixpath.join(posixpath.dirname(parts.path),
                                  urllib.parse.quote(name, safe=""))
            target = urllib.parse.urlunsplit(parts._replace(path=path, query="",
                                                            fragment=""))
        else:
            target = posixpath.join(posixpath.dirname(self.target), name)
        return self._at(target)

    def __str__(self) -> str:
        return self.target


def location(target: Any, storage_options: Mapping[str, Any] | None = None,
             filesystem: Any = None) -> Location:
    """The Location an entry point was given: `target` (a path, a URL, or with
    `filesystem` the path inside it) and its storage options."""
    if isinstance(target, Location):
        if storage_options is not None or filesystem is not None:
            raise TypeError("quillstore: a Location carries its own storage options")
        return target
    if not isinstance(target, (str, bytes, os.PathLike)):
        raise TypeError(f"quillstore: a file is named by a str, bytes or os.PathLike, "
                        f"not {type(target).__name__}")
    text = os.fsdecode(target)
    if storage_options is not None and not isinstance(storage_options, Mapping):
        raise TypeError(f"quillstore: storage_options is a dict, not "
                        f"{type(storage_options).__name__}")
    options = dict(storage_options or {})
    read = {k: options.pop(k) for k in READ_KEYS if k in options}
    if filesystem is None and options and not _URL.match(text):
        raise ValueError(f"quillstore: storage options {sorted(options)} apply to URLs, "
                         f"not to the local path '{text}'")
    return Location(text, filesystem, options, **_read_settings(read))


def read_document(where: Location, what: str) -> dict[str, Any]:
    """The JSON object of an index or metadata document, wherever it is, refused as
    `_checkpoint.read_document` refuses a local one."""
    if where.is_local and not where.is_url:
        return _checkpoint.read_document(where.target, what)
    with where.open() as source:
        if source.size > _checkpoint.MAX_DOCUMENT_BYTES:
            raise _checkpoint.document_too_large(str(where), what)
        raw = bytearray(source.size)
        fetch(source, [Piece(0, source.size, raw)])
    return _checkpoint.parse_document(bytes(raw), str(where), what)


def _read_settings(read: Mapping[str, Any]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    if "block_size" in read:
        out["block_size"] = parse_size(read["block_size"], "block_size")
    if "concurrency" in read:
        value = read["concurrency"]
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"quillstore: concurrency is an int, not {type(value).__name__}")
        if value < 1:
            raise ValueError(f"quillstore: concurrency must be at least 1, got {value}")
        out["concurrency"] = value
    if "timeout" in read:
        value = read["timeout"]
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise TypeError(f"quillstore: timeout is a number of seconds, not "
                            f"{type(value).__name__}")
        if not value > 0:
            raise ValueError(f"quillstore: timeout must be positive, got {value}")
        out["timeout"] = float(value)
    return out
