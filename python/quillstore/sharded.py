"""Checkpoints split over several quillstore files plus one index.

A directory holds shards named ``model-0000k-of-0000N.quillstore`` and the
index ``model.quillstore.index.json``: which shard holds each tensor, and each
shard's size and SHA-256. The index is the commit point of the protocol in
`quillstore._checkpoint`: a crash at any moment leaves the old checkpoint or
the new one, complete.
"""
from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import os
import threading
from collections.abc import Callable, Iterable, Mapping
from types import TracebackType
from typing import Any, TypeVar

from ._args import device as _device
from ._args import framework as _framework
from ._args import parse_size
from ._checkpoint import CheckpointWriter
from ._errors import NoDigestError, QuillStoreError
from ._index import ShardedIndex, committed_shards, read_index
from ._lazy import safe_open
from ._location import Location, location
from ._names import INDEX_NAME, SHARD_RE, shard_names
from ._shards import OpenShards, group_by_size, load_all, nbytes, readers
from .destinations import SaveOptions, write_tensors

# Shards uploaded at once to an object store: a file's upload ends with its last
# parts alone in flight, which the next shard's parts fill.
SHARDS_AT_ONCE = 2

T = TypeVar("T")

__all__ = ["INDEX_NAME", "save_sharded", "open_sharded", "load_sharded", "verify_sharded",
           "describe_sharded", "parse_size", "group_by_size", "write_shards", "read_index",
           "ShardedIndex", "ShardedFile", "OpenShards"]


def write_shards(directory: str | os.PathLike[str] | Location, groups: list[list[str]],
                 produce: Callable[[list[str]], dict[str, Any]],
                 metadata: Mapping[str, str] | None = None,
                 tensor_metadata: Mapping[str, Mapping[str, str]] | None = None, *,
                 checksum: bool = True, compress: bool = False, compress_level: int = 3,
                 storage_options: Mapping[str, Any] | None = None) -> None:
    """Writes a sharded checkpoint into `directory` (a local directory, or an s3://
    or gs:// prefix with its `storage_options`): one shard per group of
    tensor names, whose tensors `produce(names)` returns (called once per
    shard, so only one shard's tensors need to exist at a time); then commits
    the index and removes what it no longer names."""
    _write_shards(location(directory, storage_options), groups, produce, metadata,
                  tensor_metadata, SaveOptions(checksum, compress, compress_level, sha256=True))


def _write_shards(where: Location, groups: list[list[str]],
                  produce: Callable[[list[str]], dict[str, Any]],
                  metadata: Mapping[str, str] | None,
                  tensor_metadata: Mapping[str, Mapping[str, str]] | None,
                  options: SaveOptions, at_once: int = 1) -> None:
    """write_shards, with up to `at_once` shards written at the same time (to an
    object store; `produce` is then called from several threads). The parts in
    flight are shared out among them, so memory stays that of one file's upload."""
    if where.is_local:
        where.make_directory()
        at_once = 1
    at_once = max(1, min(at_once, len(groups)))
    if at_once > 1:
        from .destinations._objstore import CONCURRENCY
        where = dataclasses.replace(
            where, concurrency=max(1, (where.concurrency or CONCURRENCY) // at_once))
    writer = CheckpointWriter(where, INDEX_NAME, SHARD_RE)
    old = committed_shards(where)
    names = shard_names(len(groups), old, tagged=not where.is_local)
    global_metadata = dict(metadata or {})
    per_tensor = tensor_metadata or {}
    cancel = threading.Event()

    def write(shard: str, group: list[str]) -> tuple[int, dict[str, Any]]:
        tensors = produce(group)
        destination = writer.file(shard)
        destination.cancel = cancel
        saved = write_tensors(destination, tensors, global_metadata,
                              tensor_metadata={n: per_tensor[n] for n in group
                                               if n in per_tensor}, options=options)
        return sum(nbytes(t) for t in tensors.values()), {"size": saved.size,
                                                         "sha256": saved.sha256}
    written: list[tuple[int, dict[str, Any]]] = []
    try:
        if at_once == 1:
            written = [write(shard, group) for shard, group in zip(names, groups)]
        else:
            with concurrent.futures.ThreadPoolExecutor(at_once, "quillstore-shard") as pool:
                futures = [pool.submit(write, shard, group) for shard, group in zip(names, groups)]
                try:
                    written = _results(futures)
                except BaseException:
                    # The other shards stop at their next part, their uploads aborted.
                    cancel.set()
                    for f in futures:
                        f.cancel()
                    concurrent.futures.wait(futures)
                    raise
    except BaseException:
        writer.abandon()
        raise
    weight_map = {n: shard for shard, group in zip(names, groups) for n in group}
    shards = {shard: record for shard, (_, record) in zip(names, written)}
    index = {"metadata": {"total_size": sum(size for size, _ in written)},
             "weight_map": weight_map, "shards": shards,
             "global_metadata": dict(sorted(global_metadata.items()))}
    writer.commit(index, indent=2, keep=names, old=old)


def _results(futures: list[concurrent.futures.Future[T]]) -> list[T]:
    """The results of `futures` in their order; the first failure is raised as soon as
    it happens (so that the others are stopped then, not once those before it end)."""
    pending = set(futures)
    while pending:
        done, pending = concurrent.futures.wait(pending, timeout=0.05,
                                                return_when=concurrent.futures.FIRST_EXCEPTION)
        for f in done:
            f.result()
    return [f.result() for f in futures]


def save_sharded(directory: str | os.PathLike[str] | Location, tensors: Mapping[str, Any],
                 metadata: Mapping[str, str] | None = None, *, max_shard_size: int | str = "5GB",
                 checksum: bool = True, compress: bool = False, compress_level: int = 3,
                 tensor_metadata: Mapping[str, Mapping[str, str]] | None = None,
                 storage_options: Mapping[str, Any] | None = None) -> None:
    """Saves `tensors` (name -> NumPy array or torch tensor, in the mapping's
    order) as a sharded checkpoint in `directory`, replacing any checkpoint
    there only once the new one is complete and durable.

    Shards hold at most `max_shard_size` bytes of tensor data (an int, or a
    text like "500MB" or "5GB"); a larger tensor gets a shard of its own.
    One writer at a time per directory.

    `directory` may be an s3:// or gs:// prefix, with the store's
    `storage_options`: the shards are uploaded under fresh names, then the index
    is written only if it is still the one there when the save began (or still
    absent), so of two writers racing on one prefix one wins and the other's
    save fails (QuillStoreError) with its shards removed.
    """
    limit = parse_size(max_shard_size)
    for name in tensors:
        if not isinstance(name, str):
            raise TypeError(f"quillstore: tensor names are str, got {type(name).__name__}")
    groups = group_by_size([(n, nbytes(t)) for n, t in tensors.items()], limit)
    _write_shards(location(directory, storage_options), groups,
                  lambda group: {n: tensors[n] for n in group}, metadata, tensor_metadata,
                  SaveOptions(checksum, compress, compress_level, sha256=True), SHARDS_AT_ONCE)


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
            index, lambda shard: safe_open.over(index.open(shard, verify=verify), fw, dev),
            _keys)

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
        return self._index.metadata(lambda shard: self._shards.open(shard).metadata())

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

    def read_into(self, name: str, out: Any) -> Any:
        """Reads tensor `name` into `out`, memory the caller has (see
        `safe_open.read_into`). Returns `out`."""
        return self._shards.holding(self._known(name)).read_into(name, out)


def open_sharded(directory: str | os.PathLike[str], framework: str = "numpy", device: str = "cpu",
                 verify: bool = False, *, storage_options: Mapping[str, Any] | None = None,
                 filesystem: Any = None) -> ShardedFile:
    """Opens a sharded checkpoint (its directory or its index file, local or a URL:
    see `read_index`) lazily, like `safe_open`. With verify=True every shard is
    checked against the index's SHA-256 digest when it is first opened."""
    return ShardedFile(directory, framework, device, verify, storage_options=storage_options,
                       filesystem=filesystem)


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
    checked against the index's size and SHA-256 digest (while it is read)
    before any tensor is returned."""
    fw = _framework(framework)
    dev = _device(fw, device)
    index = read_index(directory, storage_options, filesystem)
    try:
        return load_all(readers(index, verify=verify, mapping=mmap, verify_later=True),
                        copy=not mmap, framework=fw, device=dev)
    finally:
        index.close()


def describe_sharded(path: str | os.PathLike[str] | Location,
                     storage_options: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """What a checkpoint holds, read from its index and its shards' headers:
    total size, metadata, every shard (size, digest) and every tensor (dtype,
    shape, bytes, shard)."""
    where = location(path, storage_options)
    index = read_index(where)
    shards = readers(index, verify=False)
    tensors = []
    with contextlib.closing(index):
        for name, shard in index.weight_map.items():
            info = shards.holding(name).info(name)
            tensors.append({"name": name, "dtype": info["dtype"], "shape": info["shape"],
                            "nbytes": info["nbytes"], "shard": shard})
        sizes = {s: shards.open(s).file_size for s in index.files()}
        metadata = index.metadata(lambda s: shards.open(s).metadata())
    return {"path": str(where), "total_size": index.total_size, "metadata": metadata,
            "shards": [{"name": s, "size": sizes[s], "sha256": index.shards.get(s, (0, None))[1]}
                       for s in index.files()],
            "tensors": tensors}


def verify_sharded(directory: str | os.PathLike[str] | Location,
                   storage_options: Mapping[str, Any] | None = None) -> list[tuple[str, str | None]]:
    """Checks every shard's size and SHA-256 digest against the index (the shard's
    own footer where the index records no digest). Returns [(shard, problem or None)].
    Shards that carry no digest and have none recorded (a safetensors checkpoint's)
    have their structure checked; when that finds no damage, they cannot be
    verified, and a NoDigestError says so."""
    report: list[tuple[str, str | None]] = []
    undigested: list[str] = []
    with contextlib.closing(read_index(directory, storage_options)) as index:
        for shard in index.files():
            try:
                try:
                    index.open(shard, verify=True, mapping=False).close()
                except NoDigestError:
                    index.open(shard, verify=False, mapping=False).close()
                    undigested.append(shard)
                report.append((shard, None))
            except QuillStoreError as e:
                report.append((shard, str(e)))
        if undigested and not any(problem for _, problem in report):
            raise NoDigestError(
                f"quillstore: {len(undigested)} of the {len(report)} shards of "
                f"'{index.directory}' carry no digest (safetensors files): their structure "
                f"was checked, their bytes cannot be verified")
    return report
