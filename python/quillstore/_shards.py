"""Shards as groups of tensors: tensors grouped by size on the way in, and
each shard of an index opened once on the way out, by the package's Reader
wherever it is, with what the index recorded for it.

Remote shards of a whole-checkpoint load are read SHARDS_AT_ONCE at a time, each
with its own requests in flight (so up to SHARDS_AT_ONCE x the source's concurrency
requests at once): a shard's blocks fill the link only while its last blocks are
not yet the stragglers, and the next shard's requests keep it full. Their recorded
size is held against the object when it is opened, and with verification every
byte against the recorded SHA-256 as it is read, in the same pass as the tensors.
Local shards are read one after the other: each shard's reads already run on the
local source's threads, and on the 2-core machine the defaults were measured on
more at once did not read faster.
"""
from __future__ import annotations

from collections.abc import Callable, Iterable
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, Generic, TypeVar

from . import _logical
from ._errors import QuillStoreError
from ._frameworks import convert_all
from ._reader import Reader

if TYPE_CHECKING:
    from .sharded import ShardedIndex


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
    """Each shard of an index opened once, on first need, after its recorded
    size (and with `digest`, its SHA-256) was checked. `opener(path, shard)`
    opens one; `names(opened)` lists the tensors it holds."""

    def __init__(self, index: ShardedIndex, opener: Callable[[str, str], Shard],
                 names: Callable[[Shard], Iterable[str]], *, digest: bool = False) -> None:
        self.index = index
        self._opener, self._names, self._digest = opener, names, digest
        self._open: dict[str, tuple[Shard, set[str]]] = {}

    def open(self, shard: str) -> Shard:
        got = self._open.get(shard)
        if got is None:
            self.index.check_shard(shard, digest=self._digest)
            opened = self._opener(self.index.shard_path(shard), shard)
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


SHARDS_AT_ONCE = 4


def shard_reader(index: ShardedIndex, shard: str, *, verify: bool, mapping: bool = True,
                 verify_later: bool = False) -> Reader:
    """The Reader of one shard. A local shard's size and digest were checked by the
    index before (`ShardedIndex.check_shard`), so it verifies its own footer only when
    the index records no digest for it."""
    target = index.target(shard)
    if index.location is None:
        return Reader(target, verify and index.self_verifying(shard), mapping=mapping,
                      verify_later=verify_later)
    return Reader(target, verify, mapping=False, verify_later=verify_later,
                  recorded=index.recorded(shard, digest=verify))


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

    at_once = min(SHARDS_AT_ONCE if index.location is not None else 1, len(groups))
    merged: dict[str, Any] = {}
    if at_once <= 1:
        for shard in groups:
            merged.update(one(shard))
    else:
        with ThreadPoolExecutor(at_once, "quillstore-shard") as pool:
            for part in pool.map(one, groups):
                merged.update(part)
    return {name: merged[name] for name in index.weight_map}
