"""Checkpoints split over several quillstore files plus one index.

A directory holds shards named ``model-0000k-of-0000N.quillstore`` and the
index ``model.quillstore.index.json``: which shard holds each tensor, and each
shard's size and SHA-256. The index is the commit point of the protocol in
`quillstore._checkpoint`: a crash at any moment leaves the old checkpoint or
the new one, complete.
"""
from __future__ import annotations

import contextlib
import os
import re
from collections.abc import Callable, Iterable, Mapping
from types import TracebackType
from typing import Any

from . import _checkpoint
from ._api import save as _save
from ._args import device as _device
from ._args import framework as _framework
from ._args import parse_size
from ._checkpoint import INDEX_NAME, SHARD_RE, plain_name
from ._errors import QuillStoreError, os_error
from ._lazy import safe_open
from ._location import Location, location, read_document
from ._opening import Recorded
from ._reader import Reader
from ._shards import OpenShards, group_by_size, load_all, nbytes, shard_reader

__all__ = ["INDEX_NAME", "save_sharded", "open_sharded", "load_sharded", "verify_sharded",
           "describe_sharded", "parse_size", "group_by_size", "write_shards", "read_index",
           "ShardedIndex", "ShardedFile", "OpenShards"]


def _is_count(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


class ShardedIndex:
    """A parsed and checked index: which shard holds each tensor, and each
    shard's recorded size and digest (absent from indexes of other writers).
    Read through `read_index`, it holds its shards open (see close())."""

    def __init__(self, path: str, doc: dict[str, Any] | None = None) -> None:
        self.path = path
        self.directory = os.path.dirname(path) or "."
        self.generation: _checkpoint.Generation | None = None
        # Set instead for an index read from a URL, a file system or a store.
        self.location: Location | None = None
        if doc is None:
            doc = _checkpoint.read_document(path, "sharded index")
        where = f"sharded index '{path}'"
        wm = doc.get("weight_map")
        if not isinstance(wm, dict) or not all(isinstance(v, str) for v in wm.values()):
            raise QuillStoreError(f"quillstore: {where} has no weight_map of tensor names "
                                  f"to shard file names")
        self.weight_map: dict[str, str] = {name: plain_name(shard, where)
                                           for name, shard in wm.items()}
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
        self.global_metadata: dict[str, str] = gm

    def files(self) -> list[str]:
        """Shard file names in first-use order."""
        return list(dict.fromkeys([*self.shards, *self.weight_map.values()]))

    def shard_path(self, shard: str) -> str:
        """Where `shard` is, as messages show it; a local one as this index's
        generation holds it, so it opens that generation's file."""
        if self.location is not None:
            return str(self.location.sibling(shard))
        if self.generation is None:
            return os.path.join(self.directory, shard)
        return self.generation.path(shard)

    def target(self, shard: str) -> str | Location:
        """What to open `shard` from: its path, or for a remote index its Location."""
        return self.shard_path(shard) if self.location is None else self.location.sibling(shard)

    def close(self) -> None:
        """Lets go of the shards held open; the index's shards are then no
        longer readable through it."""
        if self.generation is not None:
            self.generation.close()

    def recorded(self, shard: str, *, digest: bool) -> Recorded:
        """What the index records for `shard` (its digest only when `digest`)."""
        size, sha = self.shards.get(shard, (None, None))
        return Recorded(f"shard '{shard}' of '{self.directory}'", "the index", size,
                        sha if digest else None)

    def check_shard(self, shard: str, *, digest: bool) -> None:
        """Refuses a shard that cannot be read, or whose size (always) or
        SHA-256 (when `digest`) differs from what the index recorded. A remote
        shard is held against the record while it is read (`recorded`)."""
        if self.location is not None:
            return
        size, sha = self.shards.get(shard, (None, None))
        _checkpoint.check_recorded(self.shard_path(shard), f"shard '{shard}' of '{self.directory}'",
                                   "the index", size, sha if digest else None)

    def self_verifying(self, shard: str) -> bool:
        """True when the index records no digest for `shard`, so only the
        shard's own footer can verify it."""
        return shard not in self.shards


def index_path(path: str | os.PathLike[str]) -> str:
    """The index file of a checkpoint given as its directory or its index."""
    path = os.fspath(path)
    return os.path.join(path, INDEX_NAME) if os.path.isdir(path) else path


def read_index(path: str | os.PathLike[str], storage_options: Mapping[str, Any] | None = None,
               filesystem: Any = None) -> ShardedIndex:
    """The checked index of a checkpoint given as its directory or its index
    file. A local one comes with every shard it names held open from the moment
    it was read: one generation, whatever a writer commits meanwhile. close() it
    when done (dropping it does too).

    A URL (or a path in `filesystem`) ending in .json is the index, any other names
    its directory; its shards are held against the index's record as they are read."""
    where = location(path, storage_options, filesystem)
    if where.is_url or where.filesystem is not None:
        at = where if where.target.endswith(".json") else where.joined(INDEX_NAME)
        index = ShardedIndex(str(at), read_document(at, "sharded index"))
        index.location = at
        return index
    local = index_path(path)
    index, generation = _checkpoint.read_generation(
        local, "sharded index", lambda doc: ShardedIndex(local, doc), ShardedIndex.files)
    index.generation = generation
    return index


def _committed_names(directory: str) -> set[str]:
    """Shard names the committed index uses; an unreadable old index counts
    as none (its shards are then never removed by name)."""
    try:
        return set(ShardedIndex(os.path.join(directory, INDEX_NAME)).files())
    except QuillStoreError:
        return set()


def write_shards(directory: str | os.PathLike[str], groups: list[list[str]],
                 produce: Callable[[list[str]], dict[str, Any]],
                 metadata: Mapping[str, str] | None = None,
                 tensor_metadata: Mapping[str, Mapping[str, str]] | None = None, *,
                 checksum: bool = True, compress: bool = False, compress_level: int = 3) -> None:
    """Writes a sharded checkpoint into `directory`: one shard per group of
    tensor names, whose tensors `produce(names)` returns (called once per
    shard, so only one shard's tensors need to exist at a time); then commits
    the index and removes what it no longer names."""
    directory = os.fspath(directory)
    os.makedirs(directory, exist_ok=True)
    old = _committed_names(directory)
    names = _checkpoint.shard_names(len(groups), old)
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
            total += sum(nbytes(t) for t in tensors.values())
            del tensors
            weight_map.update((n, shard) for n in group)
            shards[shard] = {"size": os.stat(path).st_size,
                             "sha256": _checkpoint.file_digest(path)}
    except BaseException:
        _checkpoint.remove_uncommitted(written)
        raise
    index = {"metadata": {"total_size": total}, "weight_map": weight_map, "shards": shards,
             "global_metadata": dict(sorted(global_metadata.items()))}
    _checkpoint.commit(directory, INDEX_NAME, index, indent=2, keep=names, owned=SHARD_RE,
                       old=old)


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
    groups = group_by_size([(n, nbytes(t)) for n, t in tensors.items()], limit)
    write_shards(directory, groups, lambda group: {n: tensors[n] for n in group}, metadata,
                 tensor_metadata, checksum=checksum, compress=compress,
                 compress_level=compress_level)


def _keys(f: Any) -> Iterable[str]:
    return f.keys()  # type: ignore[no-any-return]


class ShardedFile:
    """Lazy access to a sharded checkpoint: each shard is opened (mapped,
    checked) on first use and kept open. Every shard of the generation read
    at opening is held from the start, so the handle reads that generation
    until it is closed, even after a newer save has replaced it."""

    def __init__(self, directory: str | os.PathLike[str], framework: str = "numpy",
                 device: str = "cpu", verify: bool = False, *,
                 storage_options: Mapping[str, Any] | None = None,
                 filesystem: Any = None) -> None:
        fw = _framework(framework)
        dev = _device(fw, device)
        self._index = read_index(directory, storage_options, filesystem)
        index = self._index
        self._shards: OpenShards[safe_open] = OpenShards(
            index, lambda path, shard: safe_open.over(
                shard_reader(index, shard, verify=verify), fw, dev), _keys, digest=verify)

    def __enter__(self) -> ShardedFile:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        """Lets go of every shard; reading tensors afterwards is a ValueError."""
        self._shards.clear()
        self._index.close()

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

    def get_tensor(self, name: str) -> Any:
        return self._shards.holding(self._known(name)).get_tensor(name)

    def get_slice(self, name: str) -> Any:
        return self._shards.holding(self._known(name)).get_slice(name)


def open_sharded(directory: str | os.PathLike[str], framework: str = "numpy", device: str = "cpu",
                 verify: bool = False, *, storage_options: Mapping[str, Any] | None = None,
                 filesystem: Any = None) -> ShardedFile:
    """Opens a sharded checkpoint (its directory or its index file, local or a URL:
    see `read_index`) lazily, like `safe_open`. With verify=True every shard is
    checked against the index's SHA-256 digest when it is first opened."""
    return ShardedFile(directory, framework, device, verify, storage_options=storage_options,
                       filesystem=filesystem)


def _readers(index: ShardedIndex, *, verify: bool, mapping: bool = True) -> OpenShards[Reader]:
    return OpenShards(index, lambda path, shard: shard_reader(
        index, shard, verify=verify, mapping=mapping, verify_later=True), Reader.keys,
        digest=verify)


def load_sharded(directory: str | os.PathLike[str], *, mmap: bool = False, verify: bool = False,
                 framework: str = "numpy", device: str = "cpu",
                 storage_options: Mapping[str, Any] | None = None,
                 filesystem: Any = None) -> dict[str, Any]:
    """Loads every tensor of a sharded checkpoint, in the index's order, as
    NumPy arrays (framework="numpy"), torch tensors (framework="torch") or the
    tensors of any other framework `safe_open` takes.
    The checkpoint may be a URL (see `read_index`): the index is read first, then
    the shards, several at once, each shard's tensors in one plan.

    With mmap=True tensors of uncompressed local shards view a private mapping of
    their shard instead of being copied. With verify=True every shard is
    checked against the index's size and SHA-256 digest (a remote one while it is
    read) before any tensor is returned."""
    fw = _framework(framework)
    dev = _device(fw, device)
    shards = _readers(read_index(directory, storage_options, filesystem), verify=verify,
                      mapping=mmap)
    try:
        return load_all(shards, copy=not mmap, framework=fw, device=dev)
    finally:
        shards.index.close()


def describe_sharded(path: str | os.PathLike[str],
                     storage_options: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """What a checkpoint holds, read from its index and its shards' headers:
    total size, metadata, every shard (size, digest) and every tensor (dtype,
    shape, bytes, shard)."""
    shards = _readers(read_index(path, storage_options), verify=False)
    index = shards.index
    tensors = []
    with contextlib.closing(index):
        for name, shard in index.weight_map.items():
            info = shards.holding(name).info(name)
            tensors.append({"name": name, "dtype": info["dtype"], "shape": info["shape"],
                            "nbytes": info["nbytes"], "shard": shard})
        sizes = {s: _size(shards, s) for s in index.files()}
    return {"path": os.fspath(path), "total_size": index.total_size,
            "metadata": index.global_metadata,
            "shards": [{"name": s, "size": sizes[s], "sha256": index.shards.get(s, (0, None))[1]}
                       for s in index.files()],
            "tensors": tensors}


def _size(shards: OpenShards[Reader], shard: str) -> int:
    index = shards.index
    if index.location is not None:
        return shards.open(shard).file_size
    try:
        return os.stat(index.shard_path(shard)).st_size
    except OSError as e:
        raise os_error(e.errno, f"quillstore: shard '{shard}' of '{index.directory}' cannot be "
                       f"read: {e.strerror}") from None


def verify_sharded(directory: str | os.PathLike[str],
                   storage_options: Mapping[str, Any] | None = None) -> list[tuple[str, str | None]]:
    """Checks every shard's size and SHA-256 digest against the index and
    every shard's own footer. Returns [(shard, problem or None)]."""
    report: list[tuple[str, str | None]] = []
    with contextlib.closing(read_index(directory, storage_options)) as index:
        for shard in index.files():
            try:
                index.check_shard(shard, digest=True)
                # A shard that matches the index's digest needs no second pass over its footer.
                shard_reader(index, shard, verify=True, mapping=False).close()
                report.append((shard, None))
            except QuillStoreError as e:
                report.append((shard, str(e)))
    return report
