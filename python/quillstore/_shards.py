"""Shards as groups of tensors: tensors grouped by size on the way in, and each shard
of an index opened once on the way out, by the package's Reader wherever it is, held
against what the index recorded for it.

A whole-checkpoint load reads as many shards at once as their source says
(`Source.files_at_once`): several for remote ones, one after the other for local ones.
"""
from __future__ import annotations

from collections.abc import Callable, Iterable
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Generic, TypeVar

from . import _logical
from ._errors import QuillStoreError
from ._frameworks import convert_all
from ._index import ShardedIndex
from ._reader import Reader


def nbytes(tensor: Any) -> int:
    n = getattr(tensor, "nbytes", None)  # NumPy arrays and torch tensors both have it
    if n is None:
        raise TypeError(f"quillstore: expected a NumPy array or a torch tensor, "
                        f"got {type(tensor).__name__}")
    # As stored: a packed logical type counts its bytes, not its elements.
    return _logical.file_nbytes(tensor)


def group_by_size(sizes: Iterable[tuple[str, int]], limit: int) -> list[list[str]]:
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


Shard = TypeVar("Shard")


class OpenShards(Generic[Shard]):
    """Each shard of an index opened once, on first need: `opener(shard)` opens one
    (held against the index's record), `names(opened)` lists the tensors it holds."""

    def __init__(self, index: ShardedIndex, opener: Callable[[str], Shard],
                 names: Callable[[Shard], Iterable[str]]) -> None:
        self.index = index
        self._opener, self._names = opener, names
        self._open: dict[str, tuple[Shard, set[str]]] = {}

    def open(self, shard: str) -> Shard:
        got = self._open.get(shard)
        if got is None:
            opened = self._opener(shard)
            got = self._open[shard] = (opened, set(self._names(opened)))
        return got[0]

    def holding(self, name: str) -> Shard:
        """The opened shard the index names for tensor `name`."""
        shard = self.index.weight_map[name]
        opened = self.open(shard)
        if name not in self._open[shard][1]:
            raise QuillStoreError(f"quillstore: tensor '{name}' is listed in the index but "
                                  f"missing from shard '{shard}'")
        return opened

    def clear(self) -> None:
        self._open.clear()


def readers(index: ShardedIndex, *, verify: bool, mapping: bool = True,
            verify_later: bool = False) -> OpenShards[Reader]:
    """The index's shards opened as Readers."""
    return OpenShards(index, lambda shard: index.open(
        shard, verify=verify, mapping=mapping, verify_later=verify_later), Reader.keys)


def load_all(shards: OpenShards[Reader], *, copy: bool, framework: str,
             device: str) -> dict[str, Any]:
    """Every tensor of the index, in its order, read shard by shard."""
    index = shards.index
    groups: dict[str, list[str]] = {}
    for name, shard in index.weight_map.items():
        groups.setdefault(shard, []).append(name)

    def one(shard: str) -> dict[str, Any]:
        names = groups[shard]
        reader = shards.open(shard)
        for name in names:
            shards.holding(name)  # a name the shard lacks is refused by name
        if framework == "torch":
            return reader.tensors(names, copy=copy, device=device)
        return convert_all(framework, device, reader.arrays(names, copy=copy))

    first = next(iter(groups), None)
    at_once = min(shards.open(first).files_at_once if first is not None else 1, len(groups))
    merged: dict[str, Any] = {}
    if at_once <= 1:
        for shard in groups:
            merged.update(one(shard))
    else:
        with ThreadPoolExecutor(at_once, "quillstore-shard") as pool:
            for part in pool.map(one, groups):
                merged.update(part)
    return {name: merged[name] for name in index.weight_map}
