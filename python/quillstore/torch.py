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
import warnings
from collections.abc import Mapping
from typing import Any

from . import _args, _dtypes, _into, _logical
from ._api import save as _save
from ._convert import overlapping_pair
from ._deps import require
from ._memory import open_bytes, save_bytes
from ._location import location
from ._names import single_file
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
              compress: bool = False, compress_level: int = 3,
              storage_options: Mapping[str, Any] | None = None) -> None:
    """Write a mapping of names to tensors; non-contiguous and non-cpu tensors are
    copied to contiguous cpu memory first. `filename` may be an s3:// or gs:// URL,
    with its `storage_options` (see `quillstore.save`)."""
    _save(filename, tensors, metadata, checksum=checksum, compress=compress,
          compress_level=compress_level, storage_options=storage_options)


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
               checksum: bool | None = None, compress: bool = False, compress_level: int = 3,
               storage_options: Mapping[str, Any] | None = None) -> None:
    """Save `model.state_dict()`, storing each group of tensors that share memory once.

    Of each group one complete tensor is kept (the first name in sorted order); every
    name dropped is recorded in the metadata as {dropped: kept} unless `metadata`
    already has that key. Tensors that overlap without any covering the whole memory
    are stored as separate copies. Tensors are always written contiguously, so
    `force_contiguous` changes nothing. `filename` may be an s3:// or gs:// URL, with
    its `storage_options` (see `quillstore.save`).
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
          compress_level=compress_level, storage_options=storage_options)


def load_model(model: Any, filename: Any, strict: bool = True, device: Any = "cpu", *,
               backend: str = "mmap", verify: bool = False,
               storage_options: Mapping[str, Any] | None = None,
               filesystem: Any = None) -> tuple[set[str], list[str]]:
    """Load a file written by `save_model` (or `save_file`) into `model`, reading each
    tensor's bytes straight into the storage of the parameter or buffer it belongs to:
    every tensor keeps its memory (its `data_ptr`), and no second copy of the model is
    made. A tensor of another dtype than the model's is converted, and one on another
    device than the cpu copied, through a bounded host buffer (pinned for CUDA).

    Returns (missing, unexpected) names, a set and a list as the peer's are; a name missing from the file is not counted
    when the model ties it to one that is there, or when the file records it as
    dropped in favour of a name it holds. Raised before any byte is written: with
    strict=True either list being non-empty, different saved values for weights the
    model ties, and a shape the model does not have (all RuntimeError, as torch's
    `load_state_dict`). `device` is checked but changes nothing: tensors land where
    the model's are. The file is never mapped, whatever `backend` says; a compressed
    one is decoded straight into the model as it is read, unless a tensor needs
    converting or copying elsewhere, or two tied weights comparing (then it is
    decompressed whole first). With `verify=True` the file is hashed while it is
    read, and on a mismatch the model may hold damaged values (the call raises).
    """
    return _ModelLoad(model, filename, device, backend, verify, storage_options,
                      filesystem).run(strict)


class _Unstreamable(Exception):
    """A compressed file's load needs to read some bytes twice or out of order."""


# Bytes a conversion or a copy to another device reads at a time, and the bytes of each
# of the two files' tensors compared at a time when checking tied weights.
_CHUNK = 16 << 20
_COMPARE = 8 << 20


class _ModelLoad:
    def __init__(self, model: Any, filename: Any, device: Any, backend: str, verify: bool,
                 storage_options: Mapping[str, Any] | None, filesystem: Any) -> None:
        _args.device("torch", device)
        _args.mapping(backend)
        self.model = model
        self.owner = type(model).__name__
        self.filename, self.verify = filename, verify
        self.options, self.filesystem = storage_options, filesystem
        self.scratch: Any = None
        self.streamed: _into._Inflated | None = None

    def run(self, strict: bool) -> tuple[set[str], list[str]]:
        where = single_file(location(self.filename, self.options, self.filesystem))
        source, self.streamed = _into.opened(where)
        streamed = self.streamed is not None
        if streamed:
            try:
                # A compressed file is decoded straight into the parameters when each
                # takes its tensor's bytes as they come; else it is decompressed whole
                # by a Reader.
                try:
                    return self._load(self.streamed, strict)
                except _Unstreamable:
                    pass
            finally:
                source.close()
            self.streamed = None
        # Opened again when the stream was left (closed); else the Reader takes it.
        reader = Reader(where, self.verify, mapping=False, verify_later=True,
                        source=None if streamed else source)
        try:
            return self._load(reader, strict)
        finally:
            reader.close()

    def _error(self, text: str) -> RuntimeError:
        return RuntimeError(f"quillstore: error loading state into {self.owner}: {text}")

    def _load(self, reader: Any, strict: bool) -> tuple[set[str], list[str]]:
        self.reader = reader
        names = reader.keys()
        in_file = set(names)
        recorded = reader.metadata()
        own = self.model.state_dict()
        self._check_ties(own, in_file)
        covered = set(in_file)
        for kept, dropped in duplicates(own, preferred_names=names).items():
            if covered.intersection([kept, *dropped]):
                covered.update([kept, *dropped])
        source = {name: name for name in names if name in own}
        for name in own:
            src = recorded.get(name)
            if name not in covered and src in in_file \
                    and list(own[name].shape) == reader.row(src)[1]:
                source[name] = src
                covered.add(name)
        missing = [name for name in own if name not in covered]
        unexpected = [name for name in names if name not in own]
        if strict and (missing or unexpected):
            # The lines of torch's and safetensors' message, which callers look for.
            text = f"quillstore: Error(s) in loading state_dict for {self.owner}:"
            if missing:
                text += "\n    Missing key(s) in state_dict: " + _quoted(missing)
            if unexpected:
                text += "\n    Unexpected key(s) in state_dict: " + _quoted(unexpected)
            raise RuntimeError(text)
        self._write(own, source)
        return set(missing), unexpected

    def _check_ties(self, own: Mapping[str, Any], in_file: set[str]) -> None:
        """Refuses a file with different values for weights the model ties: loading
        both would keep whichever came last."""
        views: dict[tuple[Any, ...], list[str]] = {}
        for name, t in own.items():
            if name in in_file and t.numel() and t.device.type != "meta":
                views.setdefault(_key(t), []).append(name)
        for group in views.values():
            for other in group[1:]:
                if not self._same(group[0], other):
                    raise self._error(
                        f"the file holds different values for '{group[0]}' and '{other}', "
                        "which the model ties; load one of them (strict=False after removing "
                        "the other)")

    def _same(self, a: str, b: str) -> bool:
        """Whether the file holds the same tensor under both names, compared a bounded
        piece at a time."""
        ra, rb = self.reader.row(a), self.reader.row(b)
        if ra[:2] != rb[:2] or self.reader.logical(a) != self.reader.logical(b):
            return False
        if self.streamed is not None:
            raise _Unstreamable  # compared by reading both: a stream goes by once
        n = ra[3] - ra[2]
        left, right = bytearray(min(n, _COMPARE)), bytearray(min(n, _COMPARE))
        for offset in range(0, n, _COMPARE):
            size = min(_COMPARE, n - offset)
            la, lb = memoryview(left)[:size], memoryview(right)[:size]
            self.reader.read_parts([(a, offset, la), (b, offset, lb)])
            if la != lb:
                return False
        return True

    def _write(self, own: Mapping[str, Any], source: Mapping[str, str]) -> None:
        """Every check first, then the bytes: tensors the file's bytes fit as they are
        in one plan, the others (conversions, other devices, memory that overlaps
        another target's) one after another."""
        targets: dict[tuple[Any, ...], tuple[str, Any]] = {}
        wrong = []
        for name, t in own.items():
            src = source.get(name)
            if src is None or t.device.type == "meta":
                continue
            shape = self.reader.row(src)[1]
            if list(t.shape) != shape:
                # torch's words, which callers look for ("size mismatch for").
                wrong.append(f"size mismatch for {name}: copying a param with shape "
                             f"{torch.Size(shape)} from checkpoint {self.reader.name}"
                             f"{'' if src == name else f' (as {src!r})'}, the shape in "
                             f"current model is {t.shape}")
                continue
            stored = self._dtype(src)
            if stored != t.dtype and not _converts(stored, t.dtype):
                wrong.append(f"'{name}' is {t.dtype} in the model and {stored} in "
                             f"{self.reader.name}, which torch cannot convert")
                continue
            targets.setdefault(_key(t), (src, t))
        if wrong:
            raise self._error("; ".join(wrong))
        overlapping = _overlapping([t for _, t in targets.values()])
        direct, later = [], []
        for src, t in targets.values():
            if t.device.type == "cpu" and self._dtype(src) == t.dtype and t.is_contiguous() \
                    and id(t) not in overlapping and not (t.is_conj() or t.is_neg()):
                direct.append((src, 0, _bytes_of(t)))
            else:
                later.append((src, t))
        if self.streamed is not None:
            if later:
                raise _Unstreamable
            self.streamed.stream([p for p in direct if p[2].nbytes], self.verify)
            return
        self.reader.read_parts([p for p in direct if p[2].nbytes])  # also verifies
        order = {name: i for i, name in enumerate(self.reader.keys())}
        for src, t in sorted(later, key=lambda item: order[item[0]]):
            self._copy(src, t)

    def _dtype(self, name: str) -> Any:
        logical = self.reader.logical(name)
        if logical is None:
            return _dtypes.torch_dtype(self.reader.row(name)[0])
        return _logical.torch_tensor(name, logical, torch.empty(0, dtype=torch.uint8)).dtype

    def _copy(self, name: str, t: Any) -> None:
        """Tensor `name` into `t` through the scratch buffer, `_CHUNK` bytes at a time
        (rows of the first axis when `t` is not contiguous), converted to t's dtype."""
        dtype = self._dtype(name)
        size = torch.empty(0, dtype=dtype).element_size()
        dest = t.detach()
        if dest.dim() == 0:
            dest, rows, row = dest.reshape(1), 1, 1
        elif dest.is_contiguous():
            dest, rows, row = dest.view(-1), dest.numel(), 1
        else:
            rows, row = dest.shape[0], dest[0].numel()
        if not rows or not row:
            return
        per = max(1, _CHUNK // (row * size))
        scratch = self._scratch(min(per, rows) * row * size, t.device.type == "cuda")
        for i in range(0, rows, per):
            j = min(rows, i + per)
            part = scratch[:(j - i) * row * size]
            self.reader.read_parts([(name, i * row * size, part.numpy())])
            dest[i:j].copy_(part.view(dtype).view(dest[i:j].shape))

    def _scratch(self, n: int, pinned: bool) -> Any:
        have = self.scratch
        if have is None or have.numel() < n or (pinned and not have.is_pinned()):
            self.scratch = have = None  # let the old one go before the new one is made
            have = self.scratch = torch.empty(max(n, _CHUNK if pinned else n),
                                              dtype=torch.uint8, pin_memory=pinned)
        return have


def _quoted(names: list[str]) -> str:
    return ", ".join(f'"{n}"' for n in sorted(names))


def _key(t: Any) -> tuple[Any, ...]:
    return (t.device, t.data_ptr(), tuple(t.shape), tuple(t.stride()), t.dtype)


def _bytes_of(t: Any) -> memoryview:
    flat = t.detach().reshape(-1)
    return memoryview(flat.view(torch.uint8).numpy()) if flat.numel() else memoryview(b"")


def _converts(a: Any, b: Any) -> bool:
    """Whether torch copies values of dtype `a` into a tensor of dtype `b`."""
    try:
        with warnings.catch_warnings():  # complex to real warns; the real copy will
            warnings.simplefilter("ignore")
            torch.zeros(1, dtype=b).copy_(torch.zeros(1, dtype=a))
    except (RuntimeError, TypeError, NotImplementedError):
        return False
    return True


def _overlapping(tensors: list[Any]) -> set[int]:
    """ids of the tensors whose bytes overlap another's (such writes keep file order)."""
    spans = sorted(((t.device, t.data_ptr(), _end_ptr(t), id(t)) for t in tensors
                    if t.numel()), key=lambda s: (str(s[0]), s[1]))
    out: set[int] = set()
    reach: tuple[Any, int, int] | None = None  # (device, end, id) reaching furthest
    for dev, start, end, i in spans:
        if reach is not None and reach[0] == dev and start < reach[1]:
            out.update((i, reach[2]))
        if reach is None or reach[0] != dev or end > reach[1]:
            reach = (dev, end, i)
    return out
