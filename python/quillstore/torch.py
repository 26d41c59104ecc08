"""torch tensors in and out; loads view the file without copying where they can.

Shared memory: `save_file` refuses tensors that share memory (tied weights, views of
one buffer), since each would be written and loaded as a separate copy and the
sharing would be lost without notice. `save_model` keeps one name per distinct view
of a model's state (tied weights are stored once) and `load_model` restores them
through the model, which still ties them.
"""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from ._api import save
from ._deps import require
from ._reader import Reader

torch = require("torch", "quillstore.torch")

__all__ = ["save_file", "load_file", "save_model", "load_model"]


def save_file(tensors: Mapping[str, Any], filename: Any,
              metadata: Mapping[str, str] | None = None) -> None:
    """Write a mapping of names to tensors; non-contiguous and non-cpu tensors are
    copied to contiguous cpu memory first."""
    save(filename, tensors, metadata)


def load_file(filename: Any, device: str = "cpu") -> dict[str, Any]:
    """Read every tensor of `filename`, in file order.

    On the cpu and for an uncompressed file the tensors view a private copy-on-write
    mapping of the file: no copy is made, and writes to them never reach the file.
    """
    reader = Reader(filename)
    return {name: reader.tensor(name, copy=False, device=str(device))
            for name in reader.keys()}


def _view_key(t: Any) -> tuple[Any, ...]:
    return (t.device, t.untyped_storage().data_ptr(), t.storage_offset(), tuple(t.shape),
            tuple(t.stride()), t.dtype)


def _tied_groups(state: Mapping[str, Any]) -> list[list[str]]:
    """Names that are the very same view of the same memory, in state order."""
    groups: dict[tuple[Any, ...], list[str]] = {}
    for name, t in state.items():
        if t.numel() and t.device.type != "meta":
            groups.setdefault(_view_key(t), []).append(name)
        else:
            groups[("lone", name)] = [name]
    return list(groups.values())


def save_model(model: Any, filename: Any, metadata: Mapping[str, str] | None = None) -> None:
    """Save `model.state_dict()`, storing tied weights once (under their first name).

    Tensors that overlap without being the same view are stored as separate copies.
    """
    state = model.state_dict()
    kept = {}
    for group in _tied_groups(state):
        first = state[group[0]]
        kept[group[0]] = first
    # Partial overlaps are written as independent copies, each one contiguous.
    seen: set[int] = set()
    for name, t in kept.items():
        ptr = t.untyped_storage().data_ptr() if t.numel() else 0
        if ptr and ptr in seen:
            kept[name] = t.clone()
        seen.add(ptr)
    save(filename, kept, metadata)


def load_model(model: Any, filename: Any, strict: bool = True,
               device: str = "cpu") -> tuple[list[str], list[str]]:
    """Load a file written by `save_model` (or `save_file`) into `model`.

    Returns (missing, unexpected) names; a name missing from the file is not counted
    when it is tied to one that is there. With strict=True either list being non-empty
    raises RuntimeError, after nothing has been loaded.
    """
    state = load_file(filename, device=device)
    own = model.state_dict()
    covered = set(state)
    for group in _tied_groups(own):
        if covered.intersection(group):
            covered.update(group)
    missing = [name for name in own if name not in covered]
    unexpected = [name for name in state if name not in own]
    if strict and (missing or unexpected):
        parts = []
        if missing:
            parts.append("missing keys: " + ", ".join(repr(n) for n in missing))
        if unexpected:
            parts.append("unexpected keys: " + ", ".join(repr(n) for n in unexpected))
        raise RuntimeError(f"quillstore: error loading state into {type(model).__name__}: "
                           + "; ".join(parts))
    model.load_state_dict({k: v for k, v in state.items() if k in own}, strict=False)
    return missing, unexpected
