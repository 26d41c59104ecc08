"""Checkpoints split over several quillstore files plus one index.

A directory holds shards named ``model-0000k-of-0000N.quillstore`` and the
index ``model.quillstore.index.json``. The index is the commit point: shards
are written (each atomically and durably) under names the committed index
does not use, then the index replaces the old one atomically and durably, and
only then are shards that it no longer names removed. A crash at any moment
leaves the old checkpoint or the new one, complete.
"""
from __future__ import annotations

import hashlib
import json
import os
import re
import secrets
from collections.abc import Callable, Mapping
from types import TracebackType
from typing import Any

from _quillstore import QuillStoreError

from ._api import save as _save
from ._checkpoint_names import INDEX_NAME, LEFTOVER_RE, SHARD_RE
from ._durable import plain_name, write_atomic
from ._lazy import safe_open
from ._reader import Reader

__all__ = ["INDEX_NAME", "save_sharded", "open_sharded", "load_sharded", "verify_sharded",
           "parse_size", "ShardedFile"]

_UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
          "kib": 2**10, "mib": 2**20, "gib": 2**30, "tib": 2**40}


def parse_size(size: int | str) -> int:
    """Bytes from an int or a text like "500MB", "5GB" or "1.5GiB"."""
    if isinstance(size, int) and not isinstance(size, bool):
        value = size
    elif isinstance(size, str):
        m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*", size)
        if not m or m.group(2).lower() not in _UNITS:
            raise ValueError(f"quillstore: cannot read {size!r} as a size "
                             f"(use an int or a text like '500MB' or '5GB')")
        value = int(float(m.group(1)) * _UNITS[m.group(2).lower()])
    else:
        raise TypeError(f"quillstore: a size is an int or a str, not {type(size).__name__}")
    if value <= 0:
        raise ValueError(f"quillstore: the shard size must be positive, got {size!r}")
    return value


def _nbytes(tensor: Any) -> int:
    n = getattr(tensor, "nbytes", None)  # NumPy arrays and torch tensors both have it
    if n is None:
        raise TypeError(f"quillstore: expected a NumPy array or a torch tensor, "
                        f"got {type(tensor).__name__}")
    return int(n)


def _group(sizes: list[tuple[str, int]], limit: int) -> list[list[str]]:
    """Splits [(name, nbytes)] in order into shards of at most `limit` bytes
    (a larger tensor gets a shard of its own)."""
    shards: list[list[str]] = []
    current: list[str] = []
    used = 0
    for name, n in sizes:
        if current and used + n > limit:
            shards.append(current)
            current, used = [], 0
        current.append(name)
        used += n
    shards.append(current)  # an empty checkpoint still has one (empty) shard
    return shards


def _file_digest(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def _read_json(path: str, what: str) -> dict[str, Any]:
    try:
        with open(path, "rb") as f:
            doc = json.loads(f.read())
    except FileNotFoundError:
        raise QuillStoreError(f"quillstore: no {what} at '{path}'") from None
    except OSError as e:
        raise QuillStoreError(f"quillstore: cannot read {what} '{path}': {e.strerror}") from None
    except (ValueError, UnicodeDecodeError) as e:
        raise QuillStoreError(f"quillstore: {what} '{path}' is not valid JSON: {e}") from None
    if not isinstance(doc, dict):
        raise QuillStoreError(f"quillstore: {what} '{path}' is not a JSON object")
    return doc


class _Index:
    """A parsed and checked index: which shard holds each tensor, and each
    shard's recorded size and digest (None for indexes of other writers)."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.directory = os.path.dirname(path) or "."
        doc = _read_json(path, "sharded index")
        where = f"sharded index '{path}'"
        wm = doc.get("weight_map")
        if not isinstance(wm, dict) or not all(isinstance(v, str) for v in wm.values()):
            raise QuillStoreError(f"quillstore: {where} has no weight_map of tensor names "
                                  f"to shard file names")
        self.weight_map = {name: plain_name(shard, where) for name, shard in wm.items()}
        self.shards: dict[str, tuple[int, str]] = {}
        shards = doc.get("shards", {})
        if not isinstance(shards, dict):
            raise QuillStoreError(f"quillstore: {where} has a malformed 'shards' entry")
        for shard, entry in shards.items():
            plain_name(shard, where)
            if (not isinstance(entry, dict) or not _is_count(entry.get("size"))
                    or not re.fullmatch(r"[0-9a-f]{64}", str(entry.get("sha256")))):
                raise QuillStoreError(f"quillstore: {where} has a malformed entry for "
                                      f"shard '{shard}'")
            self.shards[shard] = (entry["size"], entry["sha256"])
        missing = sorted(set(self.weight_map.values()) - set(self.shards))
        if self.shards and missing:
            raise QuillStoreError(f"quillstore: {where} maps tensors to '{missing[0]}', "
                                  f"which it does not list among its shards")
        meta = doc.get("metadata", {})
        gm = doc.get("global_metadata", {})
        if not isinstance(meta, dict) or not isinstance(gm, dict) or not all(
                isinstance(k, str) and isinstance(v, str) for k, v in gm.items()):
            raise QuillStoreError(f"quillstore: {where} has malformed metadata")
        self.total_size = meta.get("total_size")
        self.global_metadata = gm

    def files(self) -> list[str]:
        """Shard file names in first-use order."""
        return list(dict.fromkeys([*self.shards, *self.weight_map.values()]))

    def shard_path(self, shard: str) -> str:
        return os.path.join(self.directory, shard)

    def check_shard(self, shard: str, *, digest: bool) -> None:
        """Refuses a shard whose size (always) or SHA-256 (when `digest`)
        differs from what the index recorded."""
        path = self.shard_path(shard)
        try:
            size = os.stat(path).st_size
        except OSError as e:
            raise QuillStoreError(f"quillstore: shard '{shard}' of '{self.directory}' "
                                  f"cannot be read: {e.strerror}") from None
        if shard not in self.shards:
            return
        want_size, want_digest = self.shards[shard]
        if size != want_size:
            raise QuillStoreError(f"quillstore: shard '{shard}' of '{self.directory}' has "
                                  f"{size} bytes, the index records {want_size}")
        if digest and _file_digest(path) != want_digest:
            raise QuillStoreError(f"quillstore: shard '{shard}' of '{self.directory}' does "
                                  f"not match the SHA-256 digest in the index")


def _is_count(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def index_path(path: str | os.PathLike[str]) -> str:
    """The index file of a checkpoint given as its directory or its index."""
    path = os.fspath(path)
    return os.path.join(path, INDEX_NAME) if os.path.isdir(path) else path


def read_index(path: str | os.PathLike[str]) -> _Index:
    """The checked index of a checkpoint given as its directory or its index file."""
    return _Index(index_path(path))


def _committed_names(directory: str) -> set[str]:
    """Shard names the committed index uses; an unreadable old index counts
    as none (its shards are then never removed by name)."""
    try:
        return set(_Index(os.path.join(directory, INDEX_NAME)).files())
    except QuillStoreError:
        return set()


def _shard_names(count: int, taken: set[str]) -> list[str]:
    def names(tag: str) -> list[str]:
        return [f"model-{k:05d}-of-{count:05d}{tag}.quillstore" for k in range(1, count + 1)]
    plain = names("")
    if not taken.intersection(plain):
        return plain
    while True:  # a fresh generation tag keeps the committed shards untouched
        tagged = names("-" + secrets.token_hex(3))
        if not taken.intersection(tagged):
            return tagged


def _commit_sharded(directory: str | os.PathLike[str], groups: list[list[str]],
                    produce: Callable[[list[str]], dict[str, Any]],
                    metadata: Mapping[str, str] | None,
                    tensor_metadata: Mapping[str, Mapping[str, str]] | None, *, checksum: bool,
                    compress: bool, compress_level: int) -> None:
    """Writes one shard per group of names, tensors from `produce(names)`,
    then commits the index and removes what it no longer names."""
    directory = os.fspath(directory)
    os.makedirs(directory, exist_ok=True)
    old = _committed_names(directory)
    names = _shard_names(len(groups), old)
    global_metadata = dict(metadata or {})
    per_tensor = tensor_metadata or {}
    weight_map: dict[str, str] = {}
    shards: dict[str, dict[str, Any]] = {}
    total, written = 0, []
    try:
        for shard, group in zip(names, groups):
            tensors = produce(group)
            path = os.path.join(directory, shard)
            written.append(path)
            _save(path, tensors, global_metadata,
                  tensor_metadata={n: per_tensor[n] for n in group if n in per_tensor},
                  checksum=checksum, compress=compress, compress_level=compress_level)
            total += sum(_nbytes(t) for t in tensors.values())
            del tensors
            weight_map.update((n, shard) for n in group)
            shards[shard] = {"size": os.stat(path).st_size, "sha256": _file_digest(path)}
    except BaseException:
        for path in written:  # never committed, so nothing refers to them
            try:
                os.unlink(path)
            except OSError:
                pass
        raise
    index = {"metadata": {"total_size": total}, "weight_map": weight_map, "shards": shards,
             "global_metadata": dict(sorted(global_metadata.items()))}
    write_atomic(os.path.join(directory, INDEX_NAME),
                 json.dumps(index, indent=2, ensure_ascii=False).encode() + b"\n")
    _remove_stale(directory, set(names), old)


def _remove_stale(directory: str, keep: set[str], old: set[str]) -> None:
    """After a commit: the old shards, and leftovers of interrupted saves."""
    for entry in os.listdir(directory):
        if entry in keep:
            continue
        if entry in old or SHARD_RE.fullmatch(entry) or LEFTOVER_RE.fullmatch(entry):
            try:
                os.unlink(os.path.join(directory, entry))
            except FileNotFoundError:
                pass


def save_sharded(directory: str | os.PathLike[str], tensors: Mapping[str, Any],
                 metadata: Mapping[str, str] | None = None, *, max_shard_size: int | str = "5GB",
                 checksum: bool = True, compress: bool = False, compress_level: int = 3,
                 tensor_metadata: Mapping[str, Mapping[str, str]] | None = None) -> None:
    """Saves `tensors` (name -> NumPy array or torch tensor, in the mapping's
    order) as a sharded checkpoint in `directory`, replacing any checkpoint
    there only once the new one is complete and durable.

    Shards hold at most `max_shard_size` bytes of tensor data (an int, or a
    text like "500MB" or "5GB"); a larger tensor gets a shard of its own.
    One writer at a time per directory.
    """
    limit = parse_size(max_shard_size)
    for name in tensors:
        if not isinstance(name, str):
            raise TypeError(f"quillstore: tensor names are str, got {type(name).__name__}")
    groups = _group([(n, _nbytes(t)) for n, t in tensors.items()], limit)
    _commit_sharded(directory, groups, lambda group: {n: tensors[n] for n in group}, metadata,
                    tensor_metadata, checksum=checksum, compress=compress,
                    compress_level=compress_level)


class ShardedFile:
    """Lazy access to a sharded checkpoint: shards are opened on first use."""

    def __init__(self, directory: str | os.PathLike[str], framework: str = "numpy",
                 device: str = "cpu", verify: bool = False) -> None:
        self._index = read_index(directory)
        self._framework, self._device, self._verify = framework, device, verify
        self._open: dict[str, safe_open] = {}

    def __enter__(self) -> ShardedFile:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self._open.clear()

    def __contains__(self, name: object) -> bool:
        return name in self._index.weight_map

    def __len__(self) -> int:
        return len(self._index.weight_map)

    def keys(self) -> list[str]:
        return list(self._index.weight_map)

    def metadata(self) -> dict[str, str]:
        return dict(self._index.global_metadata)

    def shard_of(self, name: str) -> str:
        return self._index.weight_map[self._known(name)]

    def _known(self, name: str) -> str:
        if name not in self._index.weight_map:
            raise QuillStoreError(f"quillstore: tensor '{name}' not found in the index of "
                                  f"'{self._index.directory}'")
        return name

    def _shard(self, name: str) -> safe_open:
        shard = self.shard_of(name)
        f = self._open.get(shard)
        if f is None:
            self._index.check_shard(shard, digest=self._verify)
            f = safe_open(self._index.shard_path(shard), framework=self._framework,
                          device=self._device,
                          verify=self._verify and shard not in self._index.shards)
            self._open[shard] = f
        _check_listed(name, shard, f.keys())
        return f

    def get_tensor(self, name: str) -> Any:
        return self._shard(name).get_tensor(name)

    def get_slice(self, name: str) -> Any:
        return self._shard(name).get_slice(name)


def open_sharded(directory: str | os.PathLike[str], framework: str = "numpy", device: str = "cpu",
                 verify: bool = False) -> ShardedFile:
    """Opens a sharded checkpoint (its directory or its index file) lazily,
    like `safe_open`. With verify=True every shard is checked against the
    index's SHA-256 digest when it is first opened."""
    return ShardedFile(directory, framework, device, verify)


def load_sharded(directory: str | os.PathLike[str], *, mmap: bool = False, verify: bool = False,
                 framework: str = "numpy", device: str = "cpu") -> dict[str, Any]:
    """Loads every tensor of a sharded checkpoint, in the index's order, as
    NumPy arrays (framework="numpy") or torch tensors (framework="torch").

    With mmap=True tensors of uncompressed shards view a private mapping of
    their shard instead of being copied. With verify=True every shard is
    checked against the index's SHA-256 digest first."""
    if framework not in ("numpy", "np", "torch", "pt"):
        raise QuillStoreError(f"quillstore: unknown framework '{framework}' "
                              "(use 'numpy', 'np', 'torch' or 'pt')")
    index = read_index(directory)
    readers: dict[str, tuple[Reader, set[str]]] = {}
    out: dict[str, Any] = {}
    for name, shard in index.weight_map.items():
        if shard not in readers:
            index.check_shard(shard, digest=verify)
            reader = Reader(index.shard_path(shard), verify and shard not in index.shards)
            readers[shard] = reader, set(reader.keys())
        reader, names = readers[shard]
        _check_listed(name, shard, names)
        out[name] = (reader.array(name, copy=not mmap) if framework in ("numpy", "np")
                     else reader.tensor(name, copy=not mmap, device=str(device)))
    return out


def _check_listed(name: str, shard: str, names: set[str] | list[str]) -> None:
    if name not in names:
        raise QuillStoreError(f"quillstore: tensor '{name}' is listed in the index but "
                              f"missing from shard '{shard}'")


def verify_sharded(directory: str | os.PathLike[str]) -> list[tuple[str, str | None]]:
    """Checks every shard's size and SHA-256 digest against the index and
    every shard's own footer. Returns [(shard, problem or None)]."""
    index = read_index(directory)
    report: list[tuple[str, str | None]] = []
    for shard in index.files():
        try:
            index.check_shard(shard, digest=True)
            # A shard that matches the index's digest needs no second pass over its footer.
            Reader(index.shard_path(shard), verify=shard not in index.shards)
            report.append((shard, None))
        except QuillStoreError as e:
            report.append((shard, str(e)))
    return report
