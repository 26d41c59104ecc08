"""Shards as groups of tensors: tensors grouped by size on the way in, and
each shard of an index opened once on the way out."""
from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, Generic, TypeVar

from . import _logical
from ._errors import QuillStoreError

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
