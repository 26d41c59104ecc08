"""PaddlePaddle tensors in and out, with the signatures of safetensors' `paddle`
module, so that switching is a change of import (the README lists what differs on
purpose).

Loading hands out tensors over the bytes read: with backend "mmap" and an uncompressed
local file on the cpu they view a private copy-on-write mapping of the file (nothing is
copied, writes never reach the file), otherwise one copy read straight from the file;
another device gets a copy there. Saving writes a contiguous cpu tensor's bytes without
copying them (others are made contiguous on the cpu first).

Types: paddle has no unsigned 16-bit type (its uint16 is its bfloat16), no kernels to
create uint32 or uint64 tensors, and of FP8 only float8_e4m3fn and float8_e5m2: such
tensors of a file are refused when loading, naming the tensor (uint32 and uint64
tensors are saved).
"""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from . import _framework_io as _io
from . import _frameworks
from ._deps import require

paddle = require("paddle", "quillstore.paddle")
np = require("numpy", "quillstore.paddle")

__all__ = ["save", "save_file", "load", "load_file"]

# The file's dtype -> paddle's, for the types paddle can hold and create.
_TYPES = {"BOOL": "bool", "U8": "uint8", "I8": "int8", "I16": "int16", "I32": "int32",
          "I64": "int64", "F16": "float16", "BF16": "bfloat16", "F32": "float32",
          "F64": "float64", "C64": "complex64", "C128": "complex128",
          "F8_E4M3": "float8_e4m3fn", "F8_E5M2": "float8_e5m2"}
_SAVED = {getattr(paddle, attr): file for file, attr in
          {**_TYPES, "U32": "uint32", "U64": "uint64"}.items() if hasattr(paddle, attr)}


class _Held:
    """A tensor's bytes as NumPy sees them, keeping the tensor alive."""

    def __init__(self, tensor: Any, nbytes: int) -> None:
        self.tensor = tensor
        self.__array_interface__ = {"data": (tensor.data_ptr(), True), "shape": (nbytes,),
                                    "typestr": "|u1", "version": 3}


def _to_numpy(name: str, value: Any) -> Any:
    file = _io.stored_dtype(name, value, paddle.Tensor, _SAVED)
    if file is None:
        return value
    t = value.detach()
    if not t.place.is_cpu_place():
        t = t.cpu()
    if not t.is_contiguous():
        t = t.contiguous()
    shape = list(t.shape)
    dtype = _io.numpy_dtype(file)
    nbytes = int(np.prod(shape)) * t.element_size()
    if nbytes == 0:
        return np.empty(shape, dtype=dtype)
    return np.asarray(_Held(t, nbytes)).view(dtype).reshape(shape)


def _device(value: Any) -> str:
    """"cpu", "gpu[:N]" or a custom device's "type[:N]" (an int N is "gpu:N")."""
    if isinstance(value, int) and not isinstance(value, bool):
        text = f"gpu:{value}"
    elif isinstance(value, str):
        text = value if value == "cpu" or ":" in value else f"{value}:0"
    else:
        raise TypeError(f"quillstore: a device is a str or an int, not {type(value).__name__}")
    if text == "cpu":
        return text
    cuda = paddle.device.cuda.device_count() if paddle.device.is_compiled_with_cuda() else 0
    if text not in [f"gpu:{i}" for i in range(cuda)] + list(
            paddle.device.get_available_custom_device() or []):
        raise _io.unknown_device(value)
    return text


def _from_numpy(name: str, array: Any, device: str) -> Any:
    attr = _TYPES.get(_io.file_dtype(array.dtype) or "")
    if attr is None or not hasattr(paddle, attr):
        raise _io.lacking(name, array.dtype, f"PaddlePaddle {paddle.__version__}")
    dtype, shape = getattr(paddle, attr), list(array.shape)
    if array.size == 0:
        t = paddle.empty(shape, dtype=dtype)
    else:
        flat = np.ascontiguousarray(array).reshape(-1).view(np.uint8)
        t = paddle.base.core.frombuffer(flat, dtype).reshape(shape)  # keeps `flat` alive
    return t if device == "cpu" else t.to(device)


_SHARES_INPUT = True


def save(tensors: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
         checksum: bool | None = None, compress: bool = False, compress_level: int = 3) -> bytes:
    """The bytes of a quillstore file holding `tensors` (paddle tensors or NumPy
    arrays), the bytes `save_file` writes."""
    return _io.save_bytes(tensors, _to_numpy, metadata, checksum=checksum,
                                  compress=compress, compress_level=compress_level)


def save_file(tensors: Mapping[str, Any], filename: str | os.PathLike[str],
              metadata: Mapping[str, str] | None = None, *, checksum: bool | None = None,
              compress: bool = False, compress_level: int = 3) -> None:
    """Write a mapping of names to paddle tensors (or NumPy arrays) to `filename`,
    replacing it atomically; tensors are written by value, whatever their layout."""
    _io.save_file(tensors, _to_numpy, filename, metadata, checksum=checksum,
                          compress=compress, compress_level=compress_level)


def load(data: bytes, device: Any = "cpu", *, verify: bool = False) -> dict[str, Any]:
    """Every tensor of the quillstore file whose bytes are `data`, in file order, on
    `device` ("cpu", "gpu:N", or an int N)."""
    return _frameworks.convert_all("paddle", _device(device),
                                   _io.bytes_arrays(data, verify))


def load_file(filename: str | os.PathLike[str], device: Any = "cpu", *,
              backend: str = "mmap", verify: bool = False,
              storage_options: Mapping[str, Any] | None = None,
              filesystem: Any = None) -> dict[str, Any]:
    """Every tensor of `filename` (a local path or a URL, see `quillstore.load`) as a
    paddle tensor on `device`, in file order. With backend="mmap", on the cpu and for
    an uncompressed local file, the tensors view a private mapping of the file;
    "pread" copies by positional reads and never maps it."""
    dev = _device(device)
    return _frameworks.convert_all(
        "paddle", dev, _io.file_arrays(filename, backend, verify, storage_options,
                                               filesystem))
