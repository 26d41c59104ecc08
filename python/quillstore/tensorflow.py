"""TensorFlow tensors in and out, with the signatures of safetensors' `tensorflow`
module, so that switching is a change of import (the README lists what differs on
purpose).

Loading reads each tensor into a NumPy array (with backend "mmap" a view of a private
mapping of the file) and hands it to `tf.convert_to_tensor`, which copies it into a
tensor TensorFlow owns. Saving takes `tensor.numpy()` (the tensor's bytes on the cpu,
a copy from another device). TensorFlow has no type for F8_E8M0: such a tensor of a
file is refused when loading, naming it.
"""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from . import _framework_io as _io
from . import _frameworks
from ._deps import require

tf = require("tensorflow", "quillstore.tensorflow")
np = require("numpy", "quillstore.tensorflow")

__all__ = ["save", "save_file", "load", "load_file"]


def _to_numpy(name: str, value: Any) -> Any:
    if isinstance(value, (np.ndarray, np.generic)):
        return value
    if not isinstance(value, (tf.Tensor, tf.Variable)):
        raise _io.unstorable(name, type(value).__name__)
    try:
        array = value.numpy()
    except (AttributeError, TypeError, ValueError):  # symbolic tensors, unconvertible dtypes
        raise _io.unstorable(name, value.dtype.name) from None
    if not isinstance(array, (np.ndarray, np.generic)) or _io.file_dtype(
            array.dtype) is None:
        raise _io.unstorable(name, value.dtype.name)
    return array


def _device(value: Any) -> str:
    """A device name TensorFlow takes ("cpu", "gpu:1", "/GPU:0", ...) or an int (a GPU's
    index), as "/device:TYPE:N"."""
    if isinstance(value, int) and not isinstance(value, bool):
        value = f"gpu:{value}"
    elif not isinstance(value, str):
        raise TypeError(f"quillstore: a device is a str or an int, not {type(value).__name__}")
    try:
        spec = tf.DeviceSpec.from_string(value if value.startswith("/") else "/" + value)
    except ValueError:
        raise _io.unknown_device(value) from None
    kind, index = (spec.device_type or "").upper(), spec.device_index or 0
    if not kind or index >= len(tf.config.list_logical_devices(kind)):
        raise _io.unknown_device(value)
    return f"/device:{kind}:{index}"


def _from_numpy(name: str, array: Any, device: str) -> Any:
    with tf.device(device):
        try:
            tensor = tf.convert_to_tensor(array)
        except (TypeError, ValueError):
            raise _io.lacking(name, array.dtype, f"TensorFlow {tf.__version__}") from None
        # A tensor made from host memory stays there until it is copied to the device.
        return tensor if device.endswith(":CPU:0") else tf.identity(tensor)


_SHARES_INPUT = False


def save(tensors: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
         checksum: bool | None = None, compress: bool = False, compress_level: int = 3) -> bytes:
    """The bytes of a quillstore file holding `tensors` (TensorFlow tensors, variables or
    NumPy arrays), the bytes `save_file` writes."""
    return _io.save_bytes(tensors, _to_numpy, metadata, checksum=checksum,
                                  compress=compress, compress_level=compress_level)


def save_file(tensors: Mapping[str, Any], filename: str | os.PathLike[str],
              metadata: Mapping[str, str] | None = None, *, checksum: bool | None = None,
              compress: bool = False, compress_level: int = 3) -> None:
    """Write a mapping of names to TensorFlow tensors or variables (or NumPy arrays) to
    `filename`, replacing it atomically."""
    _io.save_file(tensors, _to_numpy, filename, metadata, checksum=checksum,
                          compress=compress, compress_level=compress_level)


def load(data: bytes, *, verify: bool = False) -> dict[str, Any]:
    """Every tensor of the quillstore file whose bytes are `data`, in file order, as
    TensorFlow tensors on the cpu."""
    return _frameworks.convert_all("tensorflow", _device("cpu"),
                                   _io.bytes_arrays(data, verify))


def load_file(filename: str | os.PathLike[str], *, backend: str = "mmap",
              verify: bool = False, storage_options: Mapping[str, Any] | None = None,
              filesystem: Any = None) -> dict[str, Any]:
    """Every tensor of `filename` (a local path or a URL, see `quillstore.load`) as a
    TensorFlow tensor on the cpu, in file order."""
    return _frameworks.convert_all(
        "tensorflow", _device("cpu"),
        _io.file_arrays(filename, backend, verify, storage_options, filesystem))
