"""torch tensors in and out, with the signatures of safetensors' `torch` module, so
that switching is a change of import (the README lists what differs on purpose).
Loads view the file without copying where they can.

Shared memory: `save_file` refuses tensors that share memory (tied weights, views of
one buffer), since each would be written and loaded as a separate copy and the
sharing would be lost without notice. `save_model` stores one complete tensor of
each group that shares memory, records each dropped name in the file's metadata
as {dropped: kept}, and `load_model` restores them through the model's own ties
(or, for a name the model does not tie, from that record).
"""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from . import _args
from ._api import save as _save
from ._convert import overlapping_pair
from ._deps import require
from ._memory import open_bytes, save_bytes
from ._reader import Reader
from ._shared import (_end_ptr, _filter_shared_not_shared, _find_shared_tensors,  # noqa: F401
                      _is_complete, _remove_duplicate_names, duplicates, storage_ptr,
                      storage_size)

torch = require("torch", "quillstore.torch")

__all__ = ["save", "save_file", "load", "load_file", "save_model", "load_model",
           "storage_ptr", "storage_size"]


def save(tensors: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
         checksum: bool | None = None, compress: bool = False, compress_level: int = 3) -> bytes:
    """The bytes of a quillstore file holding `tensors` (the bytes `save_file` writes)."""
    return save_bytes(tensors, metadata, checksum=checksum, compress=compress,
                      compress_level=compress_level)


def save_file(tensors: Mapping[str, Any], filename: str | os.PathLike[str],
              metadata: Mapping[str, str] | None = None, *, checksum: bool | None = None,
              compress: bool = False, compress_level: int = 3) -> None:
    """Write a mapping of names to tensors; non-contiguous and non-cpu tensors are
    copied to contiguous cpu memory first."""
    _save(filename, tensors, metadata, checksum=checksum, compress=compress,
          compress_level=compress_level)


def _tensors(reader: Reader, device: str) -> dict[str, Any]:
    return reader.tensors(copy=False, device=device)


def _load(filename: Any, device: Any, backend: str, verify: bool,
          storage_options: Mapping[str, Any] | None,
          filesystem: Any) -> tuple[dict[str, Any], dict[str, str]]:
    """The tensors of a file and its metadata; the file is closed before returning."""
    reader = Reader(filename, verify, mapping=_args.mapping(backend),
                    storage_options=storage_options, filesystem=filesystem,
                    verify_later=True)
    try:
        return _tensors(reader, _args.device("torch", device)), reader.metadata()
    finally:
        reader.close()


def load(data: bytes, *, verify: bool = False) -> dict[str, Any]:
    """Every tensor of the quillstore file whose bytes are `data`, on the cpu, in file
    order."""
    return _tensors(open_bytes(data, verify=verify), "cpu")


def load_file(filename: str | os.PathLike[str], device: Any = "cpu", *,
              backend: str = "mmap", verify: bool = False,
              storage_options: Mapping[str, Any] | None = None,
              filesystem: Any = None) -> dict[str, Any]:
    """Read every tensor of `filename`, in file order, onto `device`.

    `filename` is a local path or a URL (see `quillstore.load`). With backend="mmap",
    on the cpu and for an uncompressed local file the tensors view a private
    copy-on-write mapping of the file: no copy is made, and writes to them never
    reach the file. backend="pread" copies by parallel positional reads and never
    maps the file (for network file systems); remote files are always copied, by
    parallel range requests.
    """
    return _load(filename, device, backend, verify, storage_options, filesystem)[0]


def save_model(model: Any, filename: str | os.PathLike[str],
               metadata: Mapping[str, str] | None = None, force_contiguous: bool = True, *,
               checksum: bool | None = None, compress: bool = False,
               compress_level: int = 3) -> None:
    """Save `model.state_dict()`, storing each group of tensors that share memory once.

    Of each group one complete tensor is kept (the first name in sorted order); every
    name dropped is recorded in the metadata as {dropped: kept} unless `metadata`
    already has that key. Tensors that overlap without any covering the whole memory
    are stored as separate copies. Tensors are always written contiguously, so
    `force_contiguous` changes nothing.
    """
    state = dict(model.state_dict())
    md = dict(metadata or {})
    for kept, dropped in duplicates(state).items():
        for name in dropped:
            md.setdefault(name, kept)
            del state[name]
    while shared := overlapping_pair(state):
        state[shared[1]] = state[shared[1]].clone()
    _save(filename, state, md or None, checksum=checksum, compress=compress,
          compress_level=compress_level)


def _same(a: Any, b: Any) -> bool:
    return bool(a.dtype == b.dtype and a.shape == b.shape and torch.equal(
        a.contiguous().reshape(-1).view(torch.uint8), b.contiguous().reshape(-1).view(torch.uint8)))


def _check_ties(model: Any, own: Mapping[str, Any], state: Mapping[str, Any]) -> None:
    """Refuses a file with different values for weights the model ties: loading both
    would keep whichever came last."""
    views: dict[tuple[Any, ...], list[str]] = {}
    for name, t in own.items():
        if name in state and t.numel() and t.device.type != "meta":
            key = (t.device, t.data_ptr(), tuple(t.shape), tuple(t.stride()), t.dtype)
            views.setdefault(key, []).append(name)
    for names in views.values():
        for other in names[1:]:
            if not _same(state[names[0]], state[other]):
                raise RuntimeError(
                    f"quillstore: error loading state into {type(model).__name__}: the file "
                    f"holds different values for '{names[0]}' and '{other}', which the model "
                    "ties; load one of them (strict=False after removing the other)")


def load_model(model: Any, filename: str | os.PathLike[str], strict: bool = True,
               device: Any = "cpu", *, backend: str = "mmap", verify: bool = False,
               storage_options: Mapping[str, Any] | None = None,
               filesystem: Any = None) -> tuple[set[str], list[str]]:
    """Load a file written by `save_model` (or `save_file`) into `model`.

    Returns (missing, unexpected) names, a set and a list as the peer's are; a name missing from the file is not counted
    when the model ties it to one that is there, or when the file records it as
    dropped in favour of a name it holds. With strict=True either list being non-empty
    raises RuntimeError, and different saved values for weights the model ties always
    do, both before anything has been loaded.
    """
    state, recorded = _load(filename, device, backend, verify, storage_options, filesystem)
    own = model.state_dict()
    _check_ties(model, own, state)
    covered = set(state)
    for kept, dropped in duplicates(own, preferred_names=state.keys()).items():
        if covered.intersection([kept, *dropped]):
            covered.update([kept, *dropped])
    for name in own:
        source = recorded.get(name)
        if name not in covered and source in state and state[source].shape == own[name].shape:
            state[name] = state[source]
            covered.add(name)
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
    return set(missing), unexpected
