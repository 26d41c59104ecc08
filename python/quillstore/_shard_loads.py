"""Reading a sharded checkpoint's shards with the package's Reader, wherever they are:
each opened with what the index recorded for it, and a whole checkpoint read shard by
shard, each shard's tensors in one plan.

Remote shards are read SHARDS_AT_ONCE at a time, each with its own requests in flight
(so up to SHARDS_AT_ONCE x the source's concurrency requests at once): a shard's blocks
fill the link only while its last blocks are not yet the stragglers, and the next
shard's requests keep it full. Their recorded size is held against the object when it
is opened, and with verification every byte against the recorded SHA-256 as it is
read, in the same pass as the tensors. Local shards are read one after the other:
each shard's reads already run on the local source's threads, and on the 2-core
machine the defaults were measured on more at once did not read faster.
"""
from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any

from ._reader import Reader

if TYPE_CHECKING:
    from .sharded import OpenShards, ShardedIndex

SHARDS_AT_ONCE = 4


def shard_reader(index: ShardedIndex, shard: str, *, verify: bool, mapping: bool = True,
                 verify_later: bool = False) -> Reader:
    """The Reader of one shard. A local shard's size and digest were checked by the
    index before (`ShardedIndex.check_shard`), so it verifies its own footer only when
    the index records no digest for it."""
    target = index.shard_path(shard)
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
        if framework == "numpy":
            return reader.arrays(names, copy=copy)
        return reader.tensors(names, copy=copy, device=device)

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
