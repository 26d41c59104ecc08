"""MLX arrays in and out, with the signatures of safetensors' `mlx` module, so that
switching is a change of import (the README lists what differs on purpose).

Loading reads each tensor into a NumPy array (with backend "mmap" a view of a private
mapping of the file) and `mx.array` copies it into an array MLX owns; saving takes the
array's bytes through the buffer protocol. MLX has no FP8, F4 or C128 type (nor F64
before it had one): such tensors of a file are refused when loading, naming them.
MLX arrays live in unified memory, so the only device is "cpu".
"""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from . import _framework_io as _io
from . import _frameworks
from ._deps import require

mx = require("mlx.core", "quillstore.mlx")
np = require("numpy", "quillstore.mlx")

__all__ = ["save", "save_file", "load", "load_file"]

# The file's dtype -> MLX's; NumPy reads and writes BF16 through its 16-bit storage.
_TYPES = {"BOOL": "bool_", "U8": "uint8", "I8": "int8", "U16": "uint16", "I16": "int16",
          "U32": "uint32", "I32": "int32", "U64": "uint64", "I64": "int64",
          "F16": "float16", "BF16": "bfloat16", "F32": "float32", "F64": "float64",
          "C64": "complex64"}
_SAVED = {getattr(mx, attr): file for file, attr in _TYPES.items() if hasattr(mx, attr)}


def _to_numpy(name: str, value: Any) -> Any:
    file = _io.stored_dtype(name, value, mx.array, _SAVED)
    if file is None:
        return value
    if file == "BF16":
        return np.asarray(value.view(mx.uint16)).view(_io.numpy_dtype(file))
    return np.asarray(value)


def _device(value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError(f"quillstore: a device is a str, not {type(value).__name__}")
    if value != "cpu":
        raise ValueError(f"quillstore: MLX arrays live in unified memory: use device 'cpu', "
                         f"not '{value}'")
    return value


def _from_numpy(name: str, array: Any, device: str) -> Any:
    file = _io.file_dtype(array.dtype) or ""
    dtype = getattr(mx, _TYPES.get(file, ""), None)
    if dtype is None:
        raise _io.lacking(name, array.dtype, f"MLX {mx.__version__}")
    if file == "BF16":
        return mx.array(array.view(np.uint16)).view(dtype)
    return mx.array(array)


_SHARES_INPUT = False


def save(tensors: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
         checksum: bool | None = None, compress: bool = False, compress_level: int = 3) -> bytes:
    """The bytes of a quillstore file holding `tensors` (MLX or NumPy arrays), the bytes
    `save_file` writes."""
    return _io.save_bytes(tensors, _to_numpy, metadata, checksum=checksum,
                                  compress=compress, compress_level=compress_level)


def save_file(tensors: Mapping[str, Any], filename: str | os.PathLike[str],
              metadata: Mapping[str, str] | None = None, *, checksum: bool | None = None,
              compress: bool = False, compress_level: int = 3) -> None:
    """Write a mapping of names to MLX (or NumPy) arrays to `filename`, replacing it
    atomically."""
    _io.save_file(tensors, _to_numpy, filename, metadata, checksum=checksum,
                          compress=compress, compress_level=compress_level)


def load(data: bytes, *, verify: bool = False) -> dict[str, Any]:
    """Every tensor of the quillstore file whose bytes are `data`, in file order, as MLX
    arrays."""
    return _frameworks.convert_all("mlx", "cpu", _io.bytes_arrays(data, verify))


def load_file(filename: str | os.PathLike[str], *, backend: str = "mmap",
              verify: bool = False, storage_options: Mapping[str, Any] | None = None,
              filesystem: Any = None) -> dict[str, Any]:
    """Every tensor of `filename` (a local path or a URL, see `quillstore.load`) as an
    MLX array, in file order."""
    return _frameworks.convert_all(
        "mlx", "cpu", _io.file_arrays(filename, backend, verify, storage_options,
                                              filesystem))
