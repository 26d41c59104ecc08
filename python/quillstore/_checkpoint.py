"""Checkpoint directories: the one crash-safe protocol that sharded and
distributed checkpoints share.

A checkpoint is a directory of data files plus one JSON document (an index or
metadata) that names them. Saving writes every data file under a name the
committed document does not use, then replaces the document atomically and
durably (the commit point), and only then removes what it no longer names. A
crash at any moment leaves the old checkpoint or the new one, complete.
Readers hold the files of the generation they read open (`read_generation`),
so the removal after a later commit never takes them from under a load.

Every file name of both kinds is built and recognised here, beside its pattern.
"""
from __future__ import annotations

import errno
import hashlib
import json
import os
import re
import resource
import secrets
import stat
import time
import weakref
from collections.abc import Callable, Iterable
from typing import Any, TypeVar

import _qsengine

from ._errors import QuillStoreError, core_errors, os_error

# Sharded checkpoints: the index, and shards with an optional generation tag.
INDEX_NAME = "model.quillstore.index.json"
# Distributed checkpoints: the metadata, and one data file per rank and save.
METADATA_NAME = "checkpoint.quillstore.json"

# Each kind of name as pieces: (pattern of the whole piece, pattern of a
# non-empty beginning of it). The beginnings let the sweep recognise the
# temporary names a writer shortens to a beginning of the name.
Pieces = tuple[tuple[str, str], ...]


def _literal(text: str) -> tuple[str, str]:
    beginning = ""
    for ch in reversed(text):
        beginning = re.escape(ch) + (f"(?:{beginning})?" if beginning else "")
    return re.escape(text), beginning


def _whole(pieces: Pieces) -> str:
    return "".join(whole for whole, _ in pieces)


def _beginnings(pieces: Pieces) -> str:
    return "|".join(_whole(pieces[:k]) + part for k, (_, part) in enumerate(pieces))


_NUMBER = (r"[0-9]{5,}", r"[0-9]+")
_SHARD: Pieces = (_literal("model-"), _NUMBER, _literal("-of-"), _NUMBER,
                  (r"(?:-[0-9a-f]{6})?", r"-[0-9a-f]{0,6}"), _literal(".quillstore"))
_DATA: Pieces = (_literal("data-"), _NUMBER, (r"-[0-9a-f]{8}", r"-[0-9a-f]{0,8}"),
                 _literal(".quillstore"))
_KINDS: tuple[Pieces, ...] = (_SHARD, _DATA, (_literal(INDEX_NAME),), (_literal(METADATA_NAME),))

SHARD_RE = re.compile(_whole(_SHARD))
DATA_RE = re.compile(_whole(_DATA))

# What an interrupted write of one of those files leaves beside it: the
# core's "{name}.qs.tmp.{pid}", or "{beginning}~{hash}.qs.tmp.{pid}" when
# that would be too long for the file system (see temp_name in
# src/writer/atomic_file.h).
_TEMP_TAIL = r"\.qs\.tmp\.[1-9][0-9]{0,17}"
LEFTOVER_RE = re.compile("(?:" + "|".join(_whole(k) for k in _KINDS) + ")" + _TEMP_TAIL + "|(?:"
                         + "|".join(_beginnings(k) for k in _KINDS) + ")~[0-9a-f]{8}" + _TEMP_TAIL)
# What earlier versions left of an interrupted document write: unlocked, so
# whether its writer lives cannot be told; no writer makes these names now.
UNLOCKED_LEFTOVER_RE = re.compile(
    "(?:" + re.escape(INDEX_NAME) + "|" + re.escape(METADATA_NAME) + r")\.tmp\.[0-9]+")

# An index or metadata document larger than this is refused unread: a
# million tensors take a few hundred MB.
MAX_DOCUMENT_BYTES = 1 << 30

# How often a reader reads the document again when a commit replaced it
# while the files it names were being opened.
GENERATION_ATTEMPTS = 20


def shard_names(count: int, taken: set[str]) -> list[str]:
    """Names for `count` shards, none of them in `taken`: the plain names
    when they are free, else names with a fresh generation tag."""
    def names(tag: str) -> list[str]:
        return [f"model-{k:05d}-of-{count:05d}{tag}.quillstore" for k in range(1, count + 1)]
    return _fresh(names, taken, plain_first=True, tag_bytes=3)


def data_names(count: int, taken: set[str]) -> list[str]:
    """One data file name per rank, tagged afresh for every save."""
    def names(tag: str) -> list[str]:
        return [f"data-{rank:05d}{tag}.quillstore" for rank in range(count)]
    return _fresh(names, taken, plain_first=False, tag_bytes=4)


def _fresh(names: Callable[[str], list[str]], taken: set[str], *, plain_first: bool,
           tag_bytes: int) -> list[str]:
    if plain_first and not taken.intersection(plain := names("")):
        return plain
    while True:  # a fresh tag keeps every file of the committed checkpoint untouched
        tagged = names("-" + secrets.token_hex(tag_bytes))
        if not taken.intersection(tagged):
            return tagged


def plain_name(name: Any, source: str) -> str:
    """Returns `name` when it is a plain file name inside the checkpoint's
    directory; anything that could point elsewhere is refused."""
    if (not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\\" in name
            or "\0" in name or os.path.isabs(name)):
        raise QuillStoreError(
            f"quillstore: {source} names {name!r}, which is not a plain file name "
            f"inside the checkpoint's directory")
    return name


def read_document(path: str, what: str) -> dict[str, Any]:
    """The JSON object at `path`, refused with a message naming `what` when
    it is missing, unreadable, not a regular file, too large, not JSON or not
    an object."""
    fd = _open_document(path, what)
    try:
        return _document(fd, path, what)
    finally:
        os.close(fd)


def _open_document(path: str, what: str) -> int:
    try:
        # Non-blocking: a FIFO under the name must not hang the reader.
        return os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError as e:
        raise os_error(e.errno, f"quillstore: no {what} at '{path}'") from None
    except OSError as e:
        raise os_error(e.errno, f"quillstore: cannot read {what} '{path}': {e.strerror}") from None


def _document(fd: int, path: str, what: str) -> dict[str, Any]:
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        if not stat.S_ISREG(mode):
            raise QuillStoreError(f"quillstore: {what} '{path}' is not a regular file")
        chunks: list[bytes] = []
        size = 0
        while size <= MAX_DOCUMENT_BYTES:
            chunk = os.read(fd, min(1 << 24, MAX_DOCUMENT_BYTES + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError as e:
        raise os_error(e.errno, f"quillstore: cannot read {what} '{path}': {e.strerror}") from None
    if size > MAX_DOCUMENT_BYTES:
        raise document_too_large(path, what)
    return parse_document(b"".join(chunks), path, what)


def document_too_large(path: str, what: str) -> QuillStoreError:
    return QuillStoreError(f"quillstore: {what} '{path}' is larger than "
                           f"{MAX_DOCUMENT_BYTES >> 20} MiB")


def parse_document(raw: bytes, path: str, what: str) -> dict[str, Any]:
    """The JSON object `raw` holds, refused with a message naming `what` at `path` when
    it is not JSON or not an object."""
    try:
        doc = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as e:
        raise QuillStoreError(f"quillstore: {what} '{path}' is not valid JSON: {e}") from None
    except RecursionError:
        raise QuillStoreError(f"quillstore: {what} '{path}' is nested too deeply") from None
    if not isinstance(doc, dict):
        raise QuillStoreError(f"quillstore: {what} '{path}' is not a JSON object")
    return doc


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


def size_mismatch(label: str, recorder: str, found: int, size: int) -> QuillStoreError:
    return QuillStoreError(f"quillstore: {label} has {found} bytes, {recorder} records {size}")


def digest_mismatch(label: str, recorder: str) -> QuillStoreError:
    return QuillStoreError(f"quillstore: {label} does not match the SHA-256 digest in {recorder}")


def write_atomic(path: str, data: bytes) -> None:
    """Replaces `path` by `data` through the core's atomic commit: written
    beside it under the writer's lock, flushed to disk, renamed over it, and
    the rename made durable. A crash leaves the old file or the new one,
    never a mix; the temporary file of a writer that died is removed by the
    next write of `path` or by the sweep."""
    with core_errors():
        _qsengine.write_atomic(path, data)


def commit(directory: str, document_name: str, document: dict[str, Any], *, indent: int,
           keep: Iterable[str], owned: re.Pattern[str], old: Iterable[str] = ()) -> None:
    """The commit point: writes `document` atomically and durably, then
    sweeps the files the new checkpoint no longer uses."""
    write_atomic(os.path.join(directory, document_name),
                 json.dumps(document, indent=indent, ensure_ascii=False).encode() + b"\n")
    sweep(directory, set(keep), owned, set(old))


def sweep(directory: str, keep: set[str], owned: re.Pattern[str], old: set[str]) -> None:
    """Removes, after a commit, every file not in `keep` that the previous
    checkpoint named (`old`) or that has the name of a data file of this kind
    (`owned`), and the temporary files of interrupted writes whose writers
    are gone. A live writer's temporary file stays, on this host or, on a
    shared file system that keeps locks on its server (NFS), on another.

    Best effort: the commit is done, so what cannot be removed now stays for
    the next sweep."""
    for entry in os.listdir(directory):
        if entry in keep:
            continue
        path = os.path.join(directory, entry)
        try:
            if LEFTOVER_RE.fullmatch(entry):
                # The core's one rule: removed only if its writer's lock can be taken.
                _qsengine.remove_if_abandoned(path)
            elif entry in old or owned.fullmatch(entry) or UNLOCKED_LEFTOVER_RE.fullmatch(entry):
                os.unlink(path)
        except (OSError, QuillStoreError):
            pass


def remove_uncommitted(paths: Iterable[str]) -> None:
    """Removes data files written for a save that failed before its commit:
    nothing refers to them."""
    for path in paths:
        try:
            os.unlink(path)
        except OSError:
            pass


T = TypeVar("T")


class Generation:
    """The files of one committed checkpoint, held open. A later commit may
    remove their names, but on Linux an open descriptor keeps a removed file
    readable and /proc/self/fd/N opens it again: `path(name)` gives that
    path, so readers that open files by path read this generation's files
    whatever is committed meanwhile. A name whose file was not there (or not
    a regular file) when the generation was read keeps its path in the
    directory, so reading it fails as it would without holding.

    Released by close(), or when the object goes."""

    def __init__(self, directory: str, held: dict[str, int]) -> None:
        self.directory = directory
        self._held = held
        self._release = weakref.finalize(self, _close_all, held)

    def path(self, name: str) -> str:
        if not self._release.alive:
            raise ValueError(f"quillstore: the checkpoint in '{self.directory}' is closed")
        fd = self._held.get(name)
        return os.path.join(self.directory, name) if fd is None else f"/proc/self/fd/{fd}"

    def close(self) -> None:
        self._release()


def read_generation(path: str, what: str, parse: Callable[[dict[str, Any]], T],
                    names: Callable[[T], Iterable[str]]) -> tuple[T, Generation]:
    """The committed document at `path` parsed by `parse`, and every file
    `names(parsed)` lists, held open as one generation.

    The files are opened after the document was read; if by then a commit
    has replaced the document, some of them may belong to a newer save, so
    all is read again (up to GENERATION_ATTEMPTS times). The document read
    is held open meanwhile, so its inode cannot be reused for a newer one."""
    directory = os.path.dirname(path) or "."
    for attempt in range(GENERATION_ATTEMPTS):
        if attempt:
            time.sleep(0.001 * attempt)
        fd = _open_document(path, what)
        try:
            parsed = parse(_document(fd, path, what))
            held = _hold(directory, names(parsed), what, path)
            if _still_committed(path, fd):
                return parsed, Generation(directory, held)
            _close_all(held)
        finally:
            os.close(fd)
    raise QuillStoreError(f"quillstore: {what} '{path}' was replaced by newer commits "
                          f"{GENERATION_ATTEMPTS} times while its files were being opened")


def _hold(directory: str, names: Iterable[str], what: str, path: str) -> dict[str, int]:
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
                continue  # missing or unreadable: reading it meets the error by its name
            if stat.S_ISREG(os.fstat(fd).st_mode):
                held[name] = fd
            else:
                os.close(fd)
    except BaseException:
        _close_all(held)
        raise
    return held


def _still_committed(path: str, fd: int) -> bool:
    try:
        now = os.stat(path)
    except OSError:
        return False
    read = os.fstat(fd)
    return (now.st_dev, now.st_ino) == (read.st_dev, read.st_ino)


def _close_all(held: dict[str, int]) -> None:
    for fd in held.values():
        os.close(fd)
    held.clear()
