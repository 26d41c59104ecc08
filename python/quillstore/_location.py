"""Where a file or a checkpoint's directory is: a local path, a URL (s3://, gs://,
http(s)://, hf://, any fsspec URL), or a path inside an fsspec file system or obstore
store the caller opened; with the storage options that reach the store and the read
settings that stay here. `location()` is the one place a user's argument becomes a
Location; everything above asks the Location, never the text, where a file lives.

Storage options follow fsspec's names (`key`, `secret`, `token`, `endpoint_url`, `anon`,
`client_kwargs`, `headers` for HTTP); credentials missing from them come from the usual
environment (`AWS_*`, `GOOGLE_*`). Five keys are quillstore's own and never reach the
store: `block_size` (bytes per request, an int or a text like "16MiB"), `concurrency`
(requests in flight), `timeout` (seconds any connect or wait for data may take) and
`sweep_grace` (seconds a checkpoint save in an object store spares what it did not
write) and `conditional_writes` (False for a store that ignores preconditions on
writes: checkpoints there commit by the weaker protocol of `quillstore._checkpoint`).
Without them each kind of source reads with its measured defaults (`quillstore.sources`).
A file written to an object store takes `block_size` as its part size and `concurrency`
as its parts in flight (`quillstore.destinations`).
"""
from __future__ import annotations

import os
import posixpath
import re
import urllib.parse
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

from . import _local_files
from ._args import parse_size
from . import _documents
from ._documents import Recorded, document_too_large, parse_document
from ._redact import redact_options, redact_url
from .sources import Source, fetch_grown, open_source
from .sources._http import DEFAULT_TIMEOUT

_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
# Keys of storage options that set how quillstore reads, not how the store connects.
READ_KEYS = ("block_size", "concurrency", "timeout", "sweep_grace", "conditional_writes")
# A remote document up to this size is read in the request that opens it.
DOCUMENT_HEAD = 4 << 20


def is_url(target: Any) -> bool:
    """Whether `target` names a file by a URL (scheme://...) rather than a local path."""
    return isinstance(target, str) and _URL.match(target) is not None


@dataclass(frozen=True)
class Location:
    """One file or directory. `target` is a local path or a URL, or the path inside
    `filesystem`."""

    target: str
    filesystem: Any = None
    options: Mapping[str, Any] = field(default_factory=dict)
    block_size: int | None = None
    concurrency: int | None = None
    timeout: float = DEFAULT_TIMEOUT
    # Seconds a checkpoint's leftovers in an object store are spared (None: the default).
    sweep_grace: float | None = None
    # False for a store that ignores If-Match / If-None-Match on writes.
    conditional_writes: bool = True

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

    def __str__(self) -> str:
        """The target as messages show it: a URL's credentials hidden (`_redact`)."""
        return redact_url(self.target) if self.is_url else self.target

    def __repr__(self) -> str:
        fs = "" if self.filesystem is None else f", filesystem={type(self.filesystem).__name__}"
        options = f", options={redact_options(self.options)}" if self.options else ""
        return f"Location({str(self)!r}{fs}{options})"

    # -- reading ------------------------------------------------------------------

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

    def local_only(self, what: str) -> str:
        """The local path of this file, for `what` that only reads local files."""
        if not self.is_local:
            raise ValueError(f"quillstore: {what} are read from local paths only, not "
                             f"'{self}'")
        return self.local_path

    def is_directory(self) -> bool:
        """A local directory. A remote directory cannot be looked into without a
        request, so a URL counts as one only when it ends in '/'."""
        if self.is_local:
            return os.path.isdir(self.local_path)
        if self.is_url:
            return urllib.parse.urlsplit(self.target).path.endswith("/")
        return self.target.endswith("/")

    def exists(self) -> bool:
        """Whether a local file or directory is there (a remote one is assumed to be:
        reading it tells)."""
        return not self.is_local or os.path.exists(self.local_path)

    def document(self, name: str) -> Location:
        """This location as a checkpoint's committed document: itself when it names one
        (a local file, a URL ending in .json), else the document `name` inside it."""
        if self.is_local and os.path.isdir(self.local_path):
            return self.joined(name)
        if self.basename().endswith(".json") or (self.is_local
                                                 and os.path.isfile(self.local_path)):
            return self
        return self.joined(name)

    def make_directory(self) -> None:
        """Creates this local directory (and its parents) if it is not there."""
        os.makedirs(self.local_only("checkpoint directories"), exist_ok=True)

    def names(self) -> set[str]:
        """The names of the files in this local directory."""
        return set(os.listdir(self.local_only("checkpoint directories")))

    # -- places beside --------------------------------------------------------------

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

    def parent(self) -> Location:
        """The directory (or prefix) this file is in. A URL's query stays: a token or
        signature given with a checkpoint's document is what reaches the files beside
        it (`joined` keeps it for them)."""
        if self.is_local and not self.is_url:
            return self._at(os.path.dirname(self.target) or ".")
        if self.is_url:
            parts = urllib.parse.urlsplit(self.target)
            path = posixpath.dirname(parts.path).rstrip("/") + "/"
            return self._at(urllib.parse.urlunsplit(parts._replace(path=path, fragment="")))
        return self._at(posixpath.dirname(self.target))

    def basename(self) -> str:
        if self.is_url:
            return posixpath.basename(urllib.parse.urlsplit(self.target).path)
        return os.path.basename(self.target.rstrip("/").rstrip(os.sep))

    def _at(self, target: str) -> Location:
        return Location(target, self.filesystem, self.options, self.block_size,
                        self.concurrency, self.timeout, self.sweep_grace,
                        self.conditional_writes)

    # -- documents and generations ----------------------------------------------------

    def read_document(self, what: str) -> dict[str, Any]:
        """The JSON object of an index or metadata document at this location."""
        with self.open_document(what) as doc:
            return doc.parse()

    def open_document(self, what: str) -> Document:
        """The document at this location, read; a local one stays open, so whether a
        commit replaced it since can be told (`Document.current`)."""
        if self.is_local:
            path = self.local_path
            fd = _local_files.open_document(path, what)
            try:
                return Document(self, what, _local_files.read_document(fd, path, what), fd)
            except BaseException:
                os.close(fd)
                raise
        # One request for a document of usual size: a commit replacing it between two
        # requests would make the second refuse the changed object.
        with self.open(head=DOCUMENT_HEAD) as source:
            if source.size > _documents.MAX_DOCUMENT_BYTES:
                raise document_too_large(str(self), what)
            if len(source.head) == source.size:
                return Document(self, what, bytes(source.head))
            # Held as it arrives: the size is only what the server says.
            raw = fetch_grown(source, 0, source.size)
        return Document(self, what, bytes(raw))

    def hold(self, names: Iterable[str], what: str, document: str) -> Held:
        """The files `names` of this directory as one generation: local ones held
        open, so a later commit cannot take them from a reader."""
        if self.is_local:
            return Held(self, _local_files.hold(self.local_path, names, what, document))
        return Held(self, {})


class Document:
    """A document's bytes as read, and (for a local one) the descriptor it was read
    through, kept until close()."""

    def __init__(self, where: Location, what: str, raw: bytes, fd: int | None = None) -> None:
        self.where, self.what, self.raw, self._fd = where, what, raw, fd

    def parse(self) -> dict[str, Any]:
        return parse_document(self.raw, str(self.where), self.what)

    def current(self) -> bool:
        """Whether the location still names the document read (a remote one is taken
        to: an object cannot be held, and every file a reader opens is checked
        against what the document records)."""
        return self._fd is None or _local_files.still_committed(self.where.local_path,
                                                                self._fd)

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> Document:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Held:
    """The files of one committed generation of a directory. A later commit may
    remove their names, but on Linux an open descriptor keeps a removed file
    readable and /proc/self/fd/N opens it again: `target(name)` leads there, so
    readers read this generation's files whatever is committed meanwhile. A name
    whose file was not there when the generation was read keeps its place in the
    directory, so reading it fails as it would without holding."""

    def __init__(self, directory: Location, fds: dict[str, int]) -> None:
        self.directory = directory
        self.fds = fds

    def target(self, name: str) -> Location:
        fd = self.fds.get(name)
        return self.directory.joined(name) if fd is None else \
            self.directory._at(f"/proc/self/fd/{fd}")

    def label(self, name: str) -> str:
        """Where file `name` is, as messages show it."""
        fd = self.fds.get(name)
        return str(self.directory.joined(name) if fd is None else self.target(name))

    def precheck(self, name: str, recorded: Recorded, *, digest: bool = False) -> None:
        """Refuses a local file that cannot be read, is not a regular file, or whose
        size (and with `digest`, SHA-256) differs from its record, before it is opened.
        A remote file is held against its record while it is read."""
        if self.directory.is_local:
            _local_files.check_recorded(str(self.target(name)), recorded.label,
                                        recorded.recorder, recorded.size,
                                        recorded.sha256 if digest else None)

    def close(self) -> None:
        _local_files.close_all(self.fds)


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
    if filesystem is None and _URL.match(text):
        try:
            urllib.parse.urlsplit(text)
        except ValueError as exc:
            raise ValueError(f"quillstore: malformed URL '{redact_url(text)}': {exc}") from None
    options = dict(storage_options or {})
    read = {k: options.pop(k) for k in READ_KEYS if k in options}
    if filesystem is None and options and not _URL.match(text):
        raise ValueError(f"quillstore: storage options {sorted(options)} apply to URLs, "
                         f"not to the local path '{redact_url(text)}'")
    return Location(text, filesystem, options, **_read_settings(read))


def argument(text: str, storage_options: Mapping[str, Any] | None = None) -> Location:
    """The Location of a path or URL a command was given: `storage_options` apply to
    URLs only, so one command reads a URL and a local file alike."""
    return location(text, storage_options if is_url(text) else None)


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
    if "sweep_grace" in read:
        value = read["sweep_grace"]
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise TypeError(f"quillstore: sweep_grace is a number of seconds, not "
                            f"{type(value).__name__}")
        if not value >= 0:
            raise ValueError(f"quillstore: sweep_grace must be at least 0, got {value}")
        out["sweep_grace"] = float(value)
    if "conditional_writes" in read:
        value = read["conditional_writes"]
        if not isinstance(value, bool):
            raise TypeError(f"quillstore: conditional_writes is a bool, not "
                            f"{type(value).__name__}")
        out["conditional_writes"] = value
    return out
