"""Checkpoint directories: the one crash-safe protocol that sharded and
distributed checkpoints share.

A checkpoint is a directory of data files plus one JSON document (an index or
metadata) that names them. Saving writes every data file under a name the
committed document does not use, then replaces the document atomically and
durably (the commit point), and only then removes what it no longer names. A
crash at any moment leaves the old checkpoint or the new one, complete.

Every file name of both kinds is built and recognised here, beside its pattern.
"""
from __future__ import annotations

import hashlib
import json
import os
import re
import secrets
from collections.abc import Callable, Iterable
from typing import Any

from ._errors import QuillStoreError, os_error

# Sharded checkpoints: the index, and shards with an optional generation tag.
INDEX_NAME = "model.quillstore.index.json"
SHARD_RE = re.compile(r"model-\d{5,}-of-\d{5,}(-[0-9a-f]{6})?\.quillstore")

# Distributed checkpoints: the metadata, and one data file per rank and save.
METADATA_NAME = "checkpoint.quillstore.json"
DATA_RE = re.compile(r"data-\d{5,}-[0-9a-f]{8}\.quillstore")

# What an interrupted write of one of those files leaves beside it: the
# writer's "{target}.qs.tmp.{pid}" and write_atomic's "{target}.tmp.{pid}".
LEFTOVER_RE = re.compile(r"(" + SHARD_RE.pattern + "|" + DATA_RE.pattern + r")\.qs\.tmp\.\d+|"
                         r"(" + re.escape(INDEX_NAME) + "|" + re.escape(METADATA_NAME)
                         + r")\.tmp\.\d+")

# An index or metadata document larger than this is refused unread: a
# million tensors take a few hundred MB.
MAX_DOCUMENT_BYTES = 1 << 30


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
    it is missing, unreadable, too large, not JSON or not an object."""
    try:
        with open(path, "rb") as f:
            raw = f.read(MAX_DOCUMENT_BYTES + 1)
    except FileNotFoundError as e:
        raise os_error(e.errno, f"quillstore: no {what} at '{path}'") from None
    except OSError as e:
        raise os_error(e.errno, f"quillstore: cannot read {what} '{path}': {e.strerror}") from None
    if len(raw) > MAX_DOCUMENT_BYTES:
        raise document_too_large(path, what)
    return parse_document(raw, path, what)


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
        found = os.stat(path).st_size
    except OSError as e:
        raise os_error(e.errno, f"quillstore: {label} cannot be read: {e.strerror}") from None
    if size is not None and found != size:
        raise size_mismatch(label, recorder, found, size)
    if digest is not None and file_digest(path) != digest:
        raise digest_mismatch(label, recorder)


def size_mismatch(label: str, recorder: str, found: int, size: int) -> QuillStoreError:
    return QuillStoreError(f"quillstore: {label} has {found} bytes, {recorder} records {size}")


def digest_mismatch(label: str, recorder: str) -> QuillStoreError:
    return QuillStoreError(f"quillstore: {label} does not match the SHA-256 digest in {recorder}")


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


def commit(directory: str, document_name: str, document: dict[str, Any], *, indent: int,
           keep: Iterable[str], owned: re.Pattern[str], old: Iterable[str] = ()) -> None:
    """The commit point: writes `document` atomically and durably, then
    sweeps the files the new checkpoint no longer uses."""
    write_atomic(os.path.join(directory, document_name),
                 json.dumps(document, indent=indent, ensure_ascii=False).encode() + b"\n")
    sweep(directory, set(keep), owned, set(old))


def sweep(directory: str, keep: set[str], owned: re.Pattern[str], old: set[str]) -> None:
    """Removes, after a commit, every file not in `keep` that the previous
    checkpoint named (`old`), that has the name of a data file of this kind
    (`owned`), or that an interrupted write left behind."""
    for entry in os.listdir(directory):
        if entry in keep:
            continue
        if entry in old or owned.fullmatch(entry) or LEFTOVER_RE.fullmatch(entry):
            try:
                os.unlink(os.path.join(directory, entry))
            except FileNotFoundError:
                pass


def remove_uncommitted(paths: Iterable[str]) -> None:
    """Removes data files written for a save that failed before its commit:
    nothing refers to them."""
    for path in paths:
        try:
            os.unlink(path)
        except OSError:
            pass
