"""torch tensors of a state dict that share memory: which do, and which name of each
group a file keeps. `quillstore.torch` offers these under the names (and with the
results) of safetensors' torch module, which frameworks import.

A tensor is "complete" when it covers its whole storage; of a group of tensors
whose bytes overlap, a file keeps one complete tensor and the model restores
the others by its own ties.
"""
from __future__ import annotations

from collections import defaultdict
from collections.abc import Collection, Mapping
from typing import Any


def storage_ptr(tensor: Any) -> int:
    """The address of the tensor's storage; 0 when it has none (meta, sparse)."""
    try:
        return int(tensor.untyped_storage().data_ptr())
    except (RuntimeError, NotImplementedError):
        return 0


def storage_size(tensor: Any) -> int:
    """The bytes of the tensor's storage; its own bytes when it has no storage."""
    try:
        return int(tensor.untyped_storage().nbytes())
    except (RuntimeError, NotImplementedError):
        return int(tensor.nelement() * tensor.element_size())


def _end_ptr(tensor: Any) -> int:
    """The address just past the tensor's last element (its start when empty)."""
    if not tensor.nelement():
        return int(tensor.data_ptr())
    extent = sum((n - 1) * abs(s) for n, s in zip(tensor.shape, tensor.stride())) + 1
    return int(tensor.data_ptr() + extent * tensor.element_size())


def _is_complete(tensor: Any) -> bool:
    """True when the tensor starts at its storage's start and spans all of it."""
    return bool(tensor.data_ptr() == storage_ptr(tensor)
                and tensor.nelement() * tensor.element_size() == storage_size(tensor))


def _filter_shared_not_shared(tensors: list[set[str]], state_dict: Mapping[str, Any]
                              ) -> list[set[str]]:
    """Each group of names on one storage split into runs whose bytes overlap."""
    out: list[set[str]] = []
    for group in tensors:
        if len(group) < 2:
            out.append(set(group))
            continue
        spans = sorted((state_dict[n].data_ptr(), _end_ptr(state_dict[n]), n) for n in group)
        reach = -1
        for start, stop, name in spans:
            if start >= reach:
                out.append(set())
            out[-1].add(name)
            reach = max(reach, stop)
    return out


def _find_shared_tensors(state_dict: Mapping[str, Any]) -> list[set[str]]:
    """Every tensor's group of names whose bytes overlap (alone when none do), for
    tensors that hold memory."""
    by_storage: dict[tuple[Any, int, int], set[str]] = {}
    for name, t in state_dict.items():
        if t.device.type != "meta" and storage_ptr(t) and storage_size(t):
            by_storage.setdefault((t.device, storage_ptr(t), storage_size(t)), set()).add(name)
    return _filter_shared_not_shared(list(by_storage.values()), state_dict)


def duplicates(state_dict: Mapping[str, Any], *, preferred_names: Collection[str] = (),
               discard_names: Collection[str] = (), refuse: bool = False) -> dict[str, list[str]]:
    """{kept: [dropped, ...]} for every group of overlapping tensors that has a complete
    one. The kept name is the first in sorted order among the complete ones, preferring
    names in `preferred_names`, then those not in `discard_names`. A group without a
    complete tensor is left out, or with `refuse` a RuntimeError."""
    preferred, discard = set(preferred_names), set(discard_names)
    out: dict[str, list[str]] = {}
    for group in _find_shared_tensors(state_dict):
        if len(group) < 2:
            continue
        complete = sorted(n for n in group if _is_complete(state_dict[n]))
        if not complete:
            if refuse:
                raise RuntimeError(f"quillstore: tensors {sorted(group)} share memory and none "
                                   "covers all of it; keeping one would not keep the others")
            continue
        keep = next((n for n in complete if n in preferred), None) or next(
            (n for n in complete if n not in discard), complete[0])
        out[keep] = sorted(n for n in group if n != keep)
    return out


def _remove_duplicate_names(state_dict: Mapping[str, Any], *,
                            preferred_names: Collection[str] | None = None,
                            discard_names: Collection[str] | None = None
                            ) -> defaultdict[str, list[str]]:
    """{kept: [dropped, ...]} of the tensors that share memory (see `duplicates`);
    RuntimeError for a group none of whose tensors covers its whole storage. A
    defaultdict(list), as the peer's is: callers index it by names it may lack."""
    return defaultdict(list, duplicates(state_dict, preferred_names=preferred_names or (),
                                        discard_names=discard_names or (), refuse=True))
