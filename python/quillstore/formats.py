"""The tensor-file formats quillstore reads and writes, in one registry.

quillstore files, ``.safetensors``, NumPy ``.npz``/``.npy`` and PyTorch
``.pt``/``.bin`` state dicts, plus sharded checkpoints (a directory or its
``.index.json``, whose shards may be quillstore or safetensors files). PyTorch
files are read with ``weights_only=True`` and NumPy files with
``allow_pickle=False``: no pickled object is ever loaded.

    from quillstore import formats
    tensors, metadata = formats.read("model.safetensors")
    formats.write("model.quillstore", tensors, metadata, checksum=True)
"""
from __future__ import annotations

import functools
import os
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import _convert, _logical, sharded
from ._any import DISTRIBUTED, FILE, kind_of
from ._api import save
from ._deps import require
from ._errors import QuillStoreError
from ._index import read_index
from ._location import Location, location
from ._reader import Reader
from ._shards import OpenShards

__all__ = ["Format", "FORMATS", "WriteOptions", "format_of", "is_checkpoint", "is_distributed",
           "read", "write", "nbytes"]

Tensors = dict[str, Any]
# A source yields, per tensor name, a function that reads that tensor.
Loaders = dict[str, Callable[[], Any]]


@dataclass(frozen=True)
class WriteOptions:
    compress: bool = False
    compress_level: int = 3
    # None: the target format's own default (a footer on every shard of a sharded
    # checkpoint, none on a single quillstore file).
    checksum: bool | None = None
    max_shard_size: int | str = "5GB"


@dataclass(frozen=True)
class Format:
    name: str
    endings: tuple[str, ...]
    # location -> loaders and metadata; only the formats in REMOTE read other than
    # local files.
    read: Callable[[Location], tuple[Loaders, dict[str, str]]]
    write: Callable[[str, Tensors, dict[str, str], WriteOptions], None]


def is_checkpoint(path: str | os.PathLike[str]) -> bool:
    """A sharded or distributed checkpoint: its directory, or its index or metadata
    document (see `quillstore.open_any`). Told from the name alone: a URL ending in
    '/' names a checkpoint's directory, whichever kind a request would find there."""
    where = location(path)
    if not where.is_local and where.is_directory():
        return True
    return kind_of(where) != FILE


def is_distributed(path: str | os.PathLike[str]) -> bool:
    """A local distributed checkpoint's directory, or the URL of one's metadata."""
    return kind_of(location(path)) == DISTRIBUTED


# --- readers ----------------------------------------------------------------------------

def _read_quillstore(where: Location) -> tuple[Loaders, dict[str, str]]:
    r = Reader(where)
    return {n: functools.partial(r.array, n, copy=False) for n in r.keys()}, r.metadata()


def _read_npz(where: Location) -> tuple[Loaders, dict[str, str]]:
    np = require("numpy", "reading .npz files")
    z = np.load(where.local_only("npz files"), allow_pickle=False)
    return {n: functools.partial(z.__getitem__, n) for n in z.files}, {}


def _read_npy(where: Location) -> tuple[Loaders, dict[str, str]]:
    np = require("numpy", "reading .npy files")
    path = where.local_only("npy files")
    array = np.load(path, allow_pickle=False, mmap_mode="r")
    return {Path(path).stem: lambda: array}, {}


def _read_safetensors(where: Location) -> tuple[Loaders, dict[str, str]]:
    st = require("safetensors", "reading .safetensors files")
    require("numpy", "reading .safetensors files")
    try:
        import ml_dtypes  # noqa: F401 - registers bfloat16 with NumPy for the reader
    except ImportError:
        pass
    path = where.local_only("safetensors files")
    f = st.safe_open(path, framework="np")
    loaders: Loaders = {n: functools.partial(f.get_tensor, n) for n in f.keys()}
    # safetensors reads FP8 and FP4 tensors only as torch tensors.
    logical = [n for n in f.keys() if f.get_slice(n).get_dtype() in _logical.TYPES]
    if logical:
        require("torch", f"reading the {f.get_slice(logical[0]).get_dtype()} tensors of "
                         ".safetensors files")
        pt = st.safe_open(path, framework="pt")
        loaders.update((n, functools.partial(pt.get_tensor, n)) for n in logical)
    return loaders, dict(f.metadata() or {})


def _read_torch(where: Location) -> tuple[Loaders, dict[str, str]]:
    torch = require("torch", "reading PyTorch files")
    path = where.local_only("torch files")
    # weights_only: tensors and plain containers only, never arbitrary pickled objects.
    state = torch.load(path, map_location="cpu", weights_only=True, mmap=True)
    if not isinstance(state, dict) or not all(torch.is_tensor(v) for v in state.values()):
        raise QuillStoreError(f"quillstore: '{path}' does not hold a flat dict of tensors")
    return {n: functools.partial(lambda v: v, v) for n, v in state.items()}, {}


def _read_sharded(where: Location) -> tuple[Loaders, dict[str, str]]:
    index = read_index(where)

    # Shards may be quillstore files or, under a sharded safetensors index, safetensors
    # files: the format is the shard's name's (where it is read from may be
    # /proc/self/fd/N).
    def open_shard(shard: str) -> tuple[Loaders, dict[str, str]]:
        return _resolve(shard, None).read(index.target(shard))

    shards = OpenShards(index, open_shard, lambda opened: opened[0])
    metadata = index.metadata(lambda shard: shards.open(shard)[1])
    return {name: shards.holding(name)[0][name] for name in index.weight_map}, metadata


# --- writers ----------------------------------------------------------------------------

def _as_numpy(tensors: Tensors) -> Tensors:
    out = {}
    for name, value in tensors.items():
        if _convert.is_torch_tensor(value):
            rec = _convert.to_record(name, value)
            value = _convert.numpy_view(rec.data, rec.dtype, rec.shape)
            if rec.logical is not None:
                value = _logical.numpy_array(_logical.TYPES[rec.logical], value)
        out[name] = value
    return out


def _as_torch(tensors: Tensors) -> Tensors:
    out = {}
    for name, value in tensors.items():
        if not _convert.is_torch_tensor(value):
            rec = _convert.to_record(name, value)
            value = _convert.torch_view(rec.data.copy(), rec.dtype, rec.shape)
            if rec.logical is not None:
                value = _logical.torch_tensor(name, _logical.TYPES[rec.logical], value)
        out[name] = value
    return out


def _numpy_portable(arrays: Tensors) -> Tensors:
    # NumPy's own files cannot describe bfloat16, FP8 or FP4 without pickling them.
    for name, a in arrays.items():
        if a.dtype.name == "bfloat16" or _logical.of_numpy(a.dtype) is not None:
            raise TypeError(f"quillstore: tensor '{name}' is {a.dtype.name}, which .npy/.npz "
                            "files cannot hold; convert to .quillstore, .safetensors or .pt")
    return arrays


def _write_quillstore(path: str | Location, tensors: Tensors, metadata: dict[str, str],
                      options: WriteOptions) -> None:
    save(path, tensors, metadata, checksum=options.checksum, compress=options.compress,
         compress_level=options.compress_level)


def _write_npz(path: str, tensors: Tensors, metadata: dict[str, str],
               options: WriteOptions) -> None:
    np = require("numpy", "writing .npz files")
    arrays = _numpy_portable(_as_numpy(tensors))
    # savez appends ".npz" to names without it; write through a file object instead.
    with open(path, "wb") as out:
        (np.savez_compressed if options.compress else np.savez)(out, **arrays)


def _write_npy(path: str, tensors: Tensors, metadata: dict[str, str],
               options: WriteOptions) -> None:
    np = require("numpy", "writing .npy files")
    if len(tensors) != 1:
        raise ValueError(f"quillstore: a .npy file holds one array, not {len(tensors)}")
    (array,) = _numpy_portable(_as_numpy(tensors)).values()
    with open(path, "wb") as out:
        np.save(out, array, allow_pickle=False)


def _is_f4(value: Any) -> bool:
    dtype = value.dtype
    t = (_logical.of_torch(dtype) if _convert.is_torch_tensor(value)
         else _logical.of_numpy(dtype))
    return t is not None and t.per_byte > 1


def _write_safetensors(path: str, tensors: Tensors, metadata: dict[str, str],
                       options: WriteOptions) -> None:
    if any(_is_f4(v) for v in tensors.values()):
        # safetensors takes F4 only as torch's packed float4_e2m1fn_x2.
        stt = require("safetensors.torch", "writing F4 tensors to .safetensors files")
        stt.save_file({n: t.contiguous() for n, t in _as_torch(tensors).items()}, path,
                      metadata=metadata or None)
        return
    stn = require("safetensors.numpy", "writing .safetensors files")
    arrays = {n: a if a.flags.c_contiguous else a.copy() for n, a in _as_numpy(tensors).items()}
    stn.save_file(arrays, path, metadata=metadata or None)


def _write_torch(path: str, tensors: Tensors, metadata: dict[str, str],
                 options: WriteOptions) -> None:
    torch = require("torch", "writing PyTorch files")
    torch.save(_as_torch(tensors), path)


def _write_sharded(path: str | Location, tensors: Tensors, metadata: dict[str, str],
                   options: WriteOptions) -> None:
    if isinstance(path, Location):  # a prefix in an object store
        if path.basename().endswith(".index.json"):
            path = path.parent()
    elif path.endswith(".index.json"):
        path = os.path.dirname(path) or "."
    sharded.save_sharded(path, tensors, metadata, max_shard_size=options.max_shard_size,
                         checksum=options.checksum is not False, compress=options.compress,
                         compress_level=options.compress_level)


FORMATS: dict[str, Format] = {f.name: f for f in (
    Format("quillstore", (".quillstore", ".qs"), _read_quillstore, _write_quillstore),
    Format("safetensors", (".safetensors",), _read_safetensors, _write_safetensors),
    Format("npz", (".npz",), _read_npz, _write_npz),
    Format("npy", (".npy",), _read_npy, _write_npy),
    Format("torch", (".pt", ".pth", ".bin"), _read_torch, _write_torch),
    Format("sharded", (), _read_sharded, _write_sharded),
)}
# The formats read from URLs too.
REMOTE = ("quillstore", "sharded")
# The formats written to object stores too (s3://, gs:// URLs).
REMOTE_WRITE = ("quillstore", "sharded")


def format_of(path: str | os.PathLike[str]) -> str | None:
    """The format a path's name (or, for checkpoints, its index) says it
    holds; None when the name does not tell."""
    path = os.fspath(path)
    if is_checkpoint(path) or os.path.isdir(path) or path.endswith(os.sep):
        return "sharded"
    suffix = Path(path).suffix.lower()
    return next((f.name for f in FORMATS.values() if suffix in f.endings), None)


def _resolve(path: str, given: str | None) -> Format:
    name = given or format_of(path)
    if name is None:
        raise ValueError(f"quillstore: cannot tell the format of '{path}' from its name; "
                         f"name one of: {', '.join(FORMATS)}")
    if name not in FORMATS:
        raise ValueError(f"quillstore: unknown format '{name}' (use one of: {', '.join(FORMATS)})")
    return FORMATS[name]


def read(path: str | os.PathLike[str] | Location, format: str | None = None, *,  # noqa: A002
         storage_options: Mapping[str, Any] | None = None) -> tuple[Loaders, dict[str, str]]:
    """The tensors of `path` as {name: function reading that tensor}, in file
    order, and the file's metadata. quillstore files and sharded checkpoints may
    also be URLs, read with `storage_options` (see `quillstore.load`)."""
    where = location(path, storage_options)
    fmt = _resolve(str(where), format)
    if fmt.name not in REMOTE:
        where.local_only(f"{fmt.name} files")
    return fmt.read(where)


def write(path: str | os.PathLike[str] | Location, tensors: Tensors,
          metadata: dict[str, str] | None = None, format: str | None = None,  # noqa: A002
          options: WriteOptions = WriteOptions(), *,
          storage_options: Mapping[str, Any] | None = None) -> None:
    """Writes `tensors` (NumPy arrays or torch tensors) to `path` in `format`
    (by default the one its name says). quillstore files and sharded checkpoints
    may also go to s3:// and gs:// URLs, with `storage_options` (see
    `quillstore.save`)."""
    where = location(path, storage_options)
    fmt = _resolve(str(where), format)
    if not where.is_local:
        if fmt.name not in REMOTE_WRITE:
            raise ValueError(f"quillstore: {fmt.name} files are written to local paths only, "
                             f"not '{where}'")
        writer = _write_sharded if fmt.name == "sharded" else _write_quillstore
        writer(where, tensors, dict(metadata or {}), options)
        return
    fmt.write(where.local_path, tensors, dict(metadata or {}), options)


def nbytes(value: Any) -> int:
    """Bytes one NumPy array or torch tensor takes in a file."""
    return _logical.file_nbytes(value)
