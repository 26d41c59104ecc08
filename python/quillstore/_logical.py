"""Element types the format's list lacks (FP8, FP4): kept as U8 bytes of the same bit
pattern, in the shape of their storage, with the type named in the tensor's metadata
under `KEY`; restored wherever a tensor is read.

F4 packs two elements in a byte, the first in the low four bits, along the last
axis. torch's float4_e2m1fn_x2 is exactly that storage. NumPy's
ml_dtypes.float4_e2m1fn holds one element per byte, so a NumPy F4 array has a
last axis twice as long as the stored one: it is packed on saving and unpacked
(a copy) on reading.

The types come from `_dtypes.LOGICAL`; NumPy, ml_dtypes and torch are imported
only when a value of theirs is met or asked for.
"""
from __future__ import annotations

import math
import sys
from collections.abc import Iterator, Mapping
from typing import Any, NamedTuple

from ._deps import require
from ._dtypes import LOGICAL
from ._errors import QuillStoreError, UnstorableError

# The tensor-metadata key naming a tensor's logical type; callers may not set it.
KEY = "quillstore.dtype"
# The stored type of every logical one.
STORED = "U8"
# Elements decoded at a time for statistics.
_CHUNK = 1 << 20


class Logical(NamedTuple):
    name: str
    numpy_name: str
    torch_name: str
    per_byte: int


TYPES: dict[str, Logical] = {name: Logical(name, *row) for name, row in LOGICAL.items()}


def of_numpy(dtype: Any) -> Logical | None:
    """The logical type of a NumPy dtype (an ml_dtypes one), or None."""
    ml = sys.modules.get("ml_dtypes")
    if ml is None:
        return None
    return next((t for t in TYPES.values()
                 if getattr(ml, t.numpy_name, None) is not None
                 and dtype == getattr(ml, t.numpy_name)), None)


def of_torch(dtype: Any) -> Logical | None:
    """The logical type of a torch dtype, or None."""
    torch = sys.modules["torch"]
    return next((t for t in TYPES.values() if getattr(torch, t.torch_name, None) == dtype), None)


def torch_dtypes() -> frozenset[Any]:
    """The torch dtypes of every logical type this torch has."""
    torch = require("torch", "FP8 and FP4 tensors in torch")
    found = (getattr(torch, t.torch_name, None) for t in TYPES.values())
    return frozenset(d for d in found if d is not None)


def file_nbytes(value: Any) -> int:
    """The bytes a NumPy array or torch tensor takes in a file: NumPy's F4, one element
    a byte in memory, is packed two a byte there."""
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(value, torch.Tensor):
        return int(value.numel() * value.element_size())
    t = of_numpy(value.dtype)
    return int(value.nbytes) // (t.per_byte if t else 1)


def check_metadata(name: str, metadata: Mapping[str, str]) -> None:
    if KEY in metadata:
        raise ValueError(f"quillstore: the metadata of tensor '{name}' uses the key '{KEY}', "
                         "which quillstore reserves for the tensor's element type")


def recorded(name: str, dtype: str, shape: list[int], metadata: Mapping[str, str]
             ) -> Logical | None:
    """The logical type a stored tensor names, None for a tensor of the format's own
    types; a record this version cannot follow is a QuillStoreError."""
    value = metadata.get(KEY)
    if value is None:
        return None
    t = TYPES.get(value)
    if t is None or dtype != STORED or (t.per_byte > 1 and not shape):
        raise QuillStoreError(f"quillstore: tensor '{name}' ({dtype} {shape}) names the element "
                              f"type '{value}', which quillstore cannot restore (types: "
                              f"{', '.join(TYPES)}, stored as {STORED} with at least one axis "
                              "for F4)")
    return t


def shape_of(t: Logical, stored: list[int]) -> list[int]:
    """The logical shape of a tensor stored in shape `stored`."""
    return [*stored[:-1], stored[-1] * t.per_byte] if t.per_byte > 1 else list(stored)


def _ml_type(t: Logical) -> Any:
    ml = require("ml_dtypes", f"{t.name} tensors as NumPy arrays")
    found = getattr(ml, t.numpy_name, None)
    if found is None:
        raise ImportError(f"quillstore: {t.name} tensors as NumPy arrays need ml_dtypes with "
                          f"{t.numpy_name} (0.5 or later); install it with: "
                          "pip install -U 'quillstore[numpy]'")
    return found


def numpy_array(t: Logical, stored: Any) -> Any:
    """The logical array of a uint8 array in the stored shape: a view, or for F4 the
    unpacked copy."""
    np = require("numpy", "reading tensors as NumPy arrays")
    dt = np.dtype(_ml_type(t))
    if t.per_byte == 1:
        return stored.view(dt)
    out = np.empty((*stored.shape[:-1], stored.shape[-1] * 2), dtype=np.uint8)
    out[..., 0::2] = stored & 0x0F
    out[..., 1::2] = stored >> 4
    return out.view(dt)


def numpy_storage(name: str, t: Logical, array: Any) -> Any:
    """The C-contiguous uint8 storage of a logical NumPy array (F4 packed in pairs along
    its last axis)."""
    np = require("numpy", "storing NumPy arrays")
    if not array.flags.c_contiguous:
        array = array.copy(order="C")
    if t.per_byte == 1:
        return array.view(np.uint8)
    if array.ndim == 0 or array.shape[-1] % 2:
        raise UnstorableError(f"quillstore: tensor '{name}' as F4 of shape "
                              f"{list(array.shape)}: F4 holds its elements in pairs along the "
                              "last axis, which needs an even length")
    nibbles = array.view(np.uint8) & 0x0F
    return nibbles[..., 0::2] | (nibbles[..., 1::2] << 4)  # a new C-contiguous array


def torch_tensor(name: str, t: Logical, stored: Any) -> Any:
    """The logical tensor viewing a uint8 tensor in the stored shape."""
    torch = require("torch", "reading tensors as torch tensors")
    dtype = getattr(torch, t.torch_name, None)
    if dtype is None:
        raise TypeError(f"quillstore: tensor '{name}' is {t.name}, for which torch "
                        f"{torch.__version__} has no type ({t.torch_name}); read it with NumPy "
                        "or update torch")
    return stored.view(dtype)


def torch_of_numpy(name: str, t: Logical, array: Any) -> Any:
    """A torch tensor holding a logical NumPy array (F4 packed, so its last axis must be
    even)."""
    torch = require("torch", "reading tensors as torch tensors")
    storage = numpy_storage(name, t, array)
    stored = (torch.from_numpy(storage) if storage.size
              else torch.empty(storage.shape, dtype=torch.uint8))
    return torch_tensor(name, t, stored)


def _table(t: Logical) -> Any:
    """The float32 values of each of the 256 stored bytes, `per_byte` of them a byte in
    order: decoded once, by the same decoding loads use."""
    table = _TABLES.get(t.name)
    if table is None:
        np = require("numpy", "measures of FP8 and FP4 tensors")
        table = numpy_array(t, np.arange(256, dtype=np.uint8)).astype(np.float32)
        table = _TABLES[t.name] = table.reshape(256, t.per_byte)
    return table


_TABLES: dict[str, Any] = {}


def decoded(t: Logical, stored: Any, step: int = _CHUNK) -> Iterator[Any]:
    """The elements of a uint8 array of stored bytes decoded to float32 arrays of at
    most `step` elements each (a multiple of `per_byte`), looked up in `_table`. float32
    holds every FP8 and FP4 value exactly, NaNs and infinities included, so whatever
    measures these measures the logical values."""
    table = _table(t)
    flat = stored.reshape(-1)
    per_chunk = step // t.per_byte
    for first in range(0, flat.size, per_chunk):
        yield table[flat[first:first + per_chunk]].reshape(-1)


def value_counts(t: Logical, stored: Any) -> tuple[Any, Any]:
    """(values, counts): each value the tensor's elements can take (float32, in byte
    order) and how many elements hold it, counted over the stored bytes in bounded
    chunks. Every figure of an FP8 or FP4 tensor but a comparison follows from these."""
    np = require("numpy", "measures of FP8 and FP4 tensors")
    flat = stored.reshape(-1)
    per_byte = np.zeros(256, dtype=np.int64)
    for first in range(0, flat.size, _CHUNK):
        per_byte += np.bincount(flat[first:first + _CHUNK], minlength=256)
    # A byte holding two elements counts once for each.
    return _table(t).reshape(-1), np.repeat(per_byte, t.per_byte)


def stats(t: Logical, stored: Any) -> dict[str, Any]:
    """Statistics of the decoded elements, by the core's rules for its float types:
    infinities and NaNs take no part but count in `count`."""
    np = require("numpy", "statistics of FP8 and FP4 tensors")
    values, counts = value_counts(t, stored)
    count = int(stored.size) * t.per_byte
    kept = np.isfinite(values) & (counts > 0)
    v, c = values[kept].astype(np.float64), counts[kept].astype(np.float64)
    total, squares = float(np.dot(c, v)), float(np.dot(c, v * v))
    low, high = (float(v.min()), float(v.max())) if v.size else (math.nan, math.nan)
    nnz = int(counts[kept][v != 0].sum())
    mean = total / count if count else 0.0
    variance = squares / count - mean * mean if count else 0.0
    return {"dtype": t.name, "shape": shape_of(t, list(stored.shape)),
            "nbytes": int(stored.nbytes), "count": count, "min": low, "max": high,
            "mean": mean, "stddev": math.sqrt(variance) if variance >= 0 else 0.0, "nnz": nnz}
