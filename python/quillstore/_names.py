"""Every file name of a checkpoint, built and recognised here beside its pattern:
sharded checkpoints' index (ours, or a safetensors checkpoint's) and shards, the single
file of a directory without an index, distributed checkpoints' metadata and rank files,
the temporary names interrupted writes leave, and the check that a name a document
lists stays inside its checkpoint. `directory_entry` is the one place that decides what
a checkpoint directory is read through."""
from __future__ import annotations

import os
import re
import secrets
from collections.abc import Callable
from typing import Any

from ._errors import QuillStoreError
from ._location import Location

# Sharded checkpoints: the index, and shards with an optional generation tag.
INDEX_NAME = "model.quillstore.index.json"
# The index safetensors checkpoints carry (its shards are safetensors files), read
# where a directory holds no index of ours; never written.
SAFETENSORS_INDEX_NAME = "model.safetensors.index.json"
# The index names a directory is looked into for, in that order.
INDEX_NAMES = (INDEX_NAME, SAFETENSORS_INDEX_NAME)
# A directory holding neither index is read as this one file, the layout most published
# models come in; never written.
SINGLE_FILE_NAME = "model.safetensors"
# What a checkpoint directory is read through: the first of these it holds.
DIRECTORY_NAMES = (*INDEX_NAMES, SINGLE_FILE_NAME)
# Distributed checkpoints: the metadata, and one data file per rank and save.
METADATA_NAME = "checkpoint.quillstore.json"
# Checkpoint series: the series document, the lock its writer holds, and the
# data files of the steps, named by the step that wrote them and a fresh tag.
SERIES_NAME = "series.quillstore.json"
SERIES_LOCK_NAME = "series.quillstore.lock"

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
_STEP: Pieces = (_literal("step-"), _NUMBER, (r"-[0-9a-f]{8}", r"-[0-9a-f]{0,8}"),
                 _literal(".quillstore"))
_KINDS: tuple[Pieces, ...] = (_SHARD, _DATA, _STEP, (_literal(INDEX_NAME),),
                              (_literal(METADATA_NAME),), (_literal(SERIES_NAME),))

SHARD_RE = re.compile(_whole(_SHARD))
DATA_RE = re.compile(_whole(_DATA))
STEP_RE = re.compile(_whole(_STEP))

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


def shard_names(count: int, taken: set[str], *, tagged: bool = False) -> list[str]:
    """Names for `count` shards, none of them in `taken`: the plain names
    when they are free (unless `tagged`: writers that cannot see each other's
    files, as in an object store, then never pick the same names), else names
    with a fresh generation tag."""
    def names(tag: str) -> list[str]:
        return [f"model-{k:05d}-of-{count:05d}{tag}.quillstore" for k in range(1, count + 1)]
    return _fresh(names, taken, plain_first=not tagged, tag_bytes=3)


def data_names(count: int, taken: set[str]) -> list[str]:
    """One data file name per rank, tagged afresh for every save."""
    def names(tag: str) -> list[str]:
        return [f"data-{rank:05d}{tag}.quillstore" for rank in range(count)]
    return _fresh(names, taken, plain_first=False, tag_bytes=4)


def step_name(step: int, taken: set[str]) -> str:
    """A fresh name for the data file of series step `step`."""
    return _fresh(lambda tag: [f"step-{step:010d}{tag}.quillstore"], taken, plain_first=False,
                  tag_bytes=4)[0]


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


def found(where: Location) -> bool:
    """Whether a file is at `where`: a local regular file, or a remote object that opens
    (a request)."""
    if where.is_local:
        return os.path.isfile(where.local_path)
    try:
        where.open().close()
    except FileNotFoundError:
        return False
    return True


def directory_entry(directory: Location) -> Location | None:
    """The file a checkpoint directory (a local one, or a URL or store prefix) is read
    through: the first of DIRECTORY_NAMES it holds (our index, a safetensors
    checkpoint's index, then a single safetensors file), or None."""
    for name in DIRECTORY_NAMES:
        if found(entry := directory.joined(name)):
            return entry
    return None


def single_file(where: Location) -> Location:
    """`where`, or the single file it is read as when it names a directory (a URL
    ending in '/') that holds no index but that file."""
    if not where.is_directory():
        return where
    entry = directory_entry(where)
    return entry if entry is not None and entry.basename() == SINGLE_FILE_NAME else where
