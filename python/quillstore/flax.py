"""JAX arrays in and out, with the signatures of safetensors' `flax` module, so that
switching is a change of import (the README lists what differs on purpose).

Loading reads each tensor into a NumPy array (with backend "mmap" a view of a private
mapping of the file, so nothing is copied on the host) and puts it on the device:
`jax.device_put` copies it into a buffer JAX owns, on the CPU as well. With
`sharding=` each device's part is cut from that array and copied to its device, so a
device reads only the bytes of its own part.

Saving takes each array's bytes from its device: a single-device array on the CPU is
written without a copy; an array sharded over several devices is assembled on the host
once, each distinct shard copied into its range once (replicas are skipped), and no
gathered copy is left cached on the array.

64-bit types (F64, I64, U64, C128) need JAX's 64-bit mode
(`jax.config.update("jax_enable_x64", True)`): without it JAX would cut them to 32
bits, so they are refused, naming the tensor.
"""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from . import _framework_io as _io
from ._deps import require

jax = require("jax", "quillstore.flax")
np = require("numpy", "quillstore.flax")

__all__ = ["save", "save_file", "load", "load_file"]

# A sharding for every tensor, or one for each tensor named (the others go to the
# default device).
Shardings = Any


def _to_numpy(name: str, value: Any) -> Any:
    if isinstance(value, (np.ndarray, np.generic)):
        return value
    if not isinstance(value, jax.Array):
        raise _io.unstorable(name, type(value).__name__)
    if not value.is_fully_addressable:
        raise _io.unstorable(
            name, "jax.Array spread over several processes (each process can save only "
            "its own shards: gather it, or save per process)")
    shards = value.addressable_shards
    if len(shards) == 1 or value.is_fully_replicated:
        return np.asarray(shards[0].data)
    out = np.empty(value.shape, dtype=value.dtype)
    for shard in shards:
        if shard.replica_id == 0:
            out[shard.index] = np.asarray(shard.data)
    return out


_WIDE = frozenset({"F64", "I64", "U64", "C128"})


def _check(name: str, array: Any) -> None:
    if not jax.config.jax_enable_x64 and _io.file_dtype(array.dtype) in _WIDE:
        raise _io.lacking(
            name, array.dtype, "JAX without 64-bit mode",
            "enable it (jax.config.update('jax_enable_x64', True)) or read it with "
            "framework='numpy'; it is not cut to 32 bits")


def _device(value: Any) -> str:
    """"platform[:index]" (an index into `jax.devices(platform)`), a jax.Device, or an
    int (the index of a device of the default backend), as "platform:index"."""
    if isinstance(value, jax.Device):
        platform, index = value.platform, None
        try:
            index = jax.devices(platform).index(value)
        except ValueError:
            raise _io.unknown_device(value) from None
    elif isinstance(value, int) and not isinstance(value, bool):
        platform, index = jax.default_backend(), value
    elif isinstance(value, str):
        platform, _, number = value.partition(":")
        index = int(number) if number.isdigit() else -1 if number else 0
    else:
        raise TypeError(f"quillstore: a device is a str, an int or a jax.Device, not "
                        f"{type(value).__name__}")
    try:
        if index < 0:
            raise IndexError
        jax.devices(platform)[index]
    except (RuntimeError, IndexError):
        raise _io.unknown_device(value) from None
    return f"{platform}:{index}"


def _put(name: str, array: Any, target: Any) -> Any:
    _check(name, array)
    if not isinstance(target, jax.sharding.Sharding):
        return jax.device_put(array, target)
    try:
        # The rank first: a sharding of another rank fails an assertion inside JAX.
        target.check_compatible_aval(array.shape)
        return jax.make_array_from_callback(array.shape, target, lambda index: array[index])
    except ValueError as exc:
        raise ValueError(f"quillstore: tensor '{name}' of shape {list(array.shape)} cannot be "
                         f"placed in {target}: {exc}") from None


def _from_numpy(name: str, array: Any, device: str) -> Any:
    platform, _, index = device.partition(":")
    return _put(name, array, jax.devices(platform)[int(index)])


_SHARES_INPUT = False


def _place(arrays: dict[str, Any], sharding: Shardings) -> dict[str, Any]:
    if isinstance(sharding, Mapping):
        extra = [n for n in sharding if n not in arrays]
        if extra:
            raise ValueError(f"quillstore: sharding names tensor '{extra[0]}', which the file "
                             "does not hold")
        targets = {n: sharding.get(n) for n in arrays}
    else:
        targets = dict.fromkeys(arrays, sharding)
    for n, array in arrays.items():
        arrays[n] = _put(n, array, targets[n])
    return arrays


def save(tensors: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
         checksum: bool | None = None, compress: bool = False, compress_level: int = 3) -> bytes:
    """The bytes of a quillstore file holding `tensors` (JAX or NumPy arrays), the bytes
    `save_file` writes."""
    return _io.save_bytes(tensors, _to_numpy, metadata, checksum=checksum,
                                  compress=compress, compress_level=compress_level)


def save_file(tensors: Mapping[str, Any], filename: str | os.PathLike[str],
              metadata: Mapping[str, str] | None = None, *, checksum: bool | None = None,
              compress: bool = False, compress_level: int = 3) -> None:
    """Write a mapping of names to JAX (or NumPy) arrays to `filename`, replacing it
    atomically; sharded arrays are written from their shards."""
    _io.save_file(tensors, _to_numpy, filename, metadata, checksum=checksum,
                          compress=compress, compress_level=compress_level)


def load(data: bytes, *, verify: bool = False, sharding: Shardings = None) -> dict[str, Any]:
    """Every tensor of the quillstore file whose bytes are `data`, in file order, as JAX
    arrays (`sharding` as in `load_file`)."""
    return _place(_io.bytes_arrays(data, verify), sharding)


def load_file(filename: str | os.PathLike[str], *, backend: str = "mmap",
              verify: bool = False, sharding: Shardings = None,
              storage_options: Mapping[str, Any] | None = None,
              filesystem: Any = None) -> dict[str, Any]:
    """Every tensor of `filename` (a local path or a URL, see `quillstore.load`) as a
    JAX array, in file order.

    sharding: None puts every array on JAX's default device; a
    `jax.sharding.Sharding` places every array in it (each device gets its part, e.g.
    `NamedSharding(mesh, PartitionSpec("x"))` splits the first axis); a mapping of
    names to shardings places those tensors and puts the others on the default device
    (a name the file lacks is a ValueError). A sharding that does not fit a tensor's
    shape is a ValueError naming the tensor.
    """
    return _place(_io.file_arrays(filename, backend, verify, storage_options,
                                          filesystem), sharding)
