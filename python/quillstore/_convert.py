"""Arrays and tensors to and from (dtype, shape, bytes): the one conversion every path uses.

NumPy and torch are imported only when a value of theirs is met or asked for, so the
package imports without either of them.
"""
from __future__ import annotations

import math
import sys
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, NamedTuple

from . import _logical
from ._deps import require
from ._dtypes import DTYPES, LOGICAL, canonical_of_torch, numpy_dtype, torch_dtype
from ._errors import QuillStoreError, SharedTensorsError, UnstorableError

if TYPE_CHECKING:
    # (name, dtype, shape, data, metadata), as `save_file` and `append_file` take them.
    from _quillstore import _TensorTuple as TensorTuple


class Record(NamedTuple):
    """One tensor in the writer's terms; `data` is a flat C-contiguous uint8 array.
    A logical type (see `_logical`) is stored as U8 in the shape of its storage."""
    dtype: str
    shape: list[int]
    data: Any
    logical: str | None = None


_SUPPORTED = f"supported: {', '.join(DTYPES)}, and stored as U8: {', '.join(LOGICAL)}"


def _unstorable(name: str, dtype: Any) -> UnstorableError:
    return UnstorableError(f"quillstore: tensor '{name}' has dtype {dtype}, which cannot be "
                           f"stored ({_SUPPORTED})")


def is_torch_tensor(value: object) -> bool:
    # A value can only be a torch tensor if torch has been imported already.
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(value, torch.Tensor)


def _canonical_of_numpy(np: Any, dtype: Any) -> str | None:
    if dtype.kind == "V" or dtype.names is not None or dtype.subdtype is not None:
        ml = sys.modules.get("ml_dtypes")
        return "BF16" if ml is not None and dtype == np.dtype(ml.bfloat16) else None
    native = dtype.newbyteorder("<")
    for name, (code, _) in DTYPES.items():
        if name != "BF16" and native == np.dtype(code):
            return name
    return None


def _numpy_record(np: Any, name: str, array: Any) -> Record:
    canonical = _canonical_of_numpy(np, array.dtype)
    if canonical is None:
        logical = _logical.of_numpy(array.dtype)
        if logical is None:
            raise _unstorable(name, array.dtype)
        storage = _logical.numpy_storage(name, logical, array)
        return Record(_logical.STORED, list(storage.shape), storage.reshape(-1), logical.name)
    if array.dtype.byteorder == ">":
        # Stored little-endian: swap the bytes, never reinterpret them.
        array = array.astype(array.dtype.newbyteorder("<"))
    if not array.flags.c_contiguous:
        array = array.copy(order="C")
    return Record(canonical, list(array.shape), array.reshape(-1).view(np.uint8))


def _torch_record(name: str, tensor: Any) -> Record:
    torch = sys.modules["torch"]
    if tensor.layout != torch.strided:
        raise UnstorableError(f"quillstore: tensor '{name}' has layout {tensor.layout}; "
                              "only dense (strided) tensors can be stored (use .to_dense())")
    canonical = canonical_of_torch(tensor.dtype)
    logical = None if canonical is not None else _logical.of_torch(tensor.dtype)
    if canonical is None and logical is None:
        raise _unstorable(name, tensor.dtype)
    t = tensor.detach()
    if logical is not None:
        if logical.per_byte > 1 and t.dim() == 0:
            raise UnstorableError(f"quillstore: tensor '{name}' is a scalar {tensor.dtype}; F4 "
                                  "is stored in pairs along a last axis, which it lacks")
        # The same bits as bytes: copies of uint8 work where FP8/FP4 kernels are missing.
        t = t.view(torch.uint8)
    if t.device.type != "cpu":
        t = t.cpu()
    t = t.resolve_conj().resolve_neg().contiguous()
    require("numpy", "saving torch tensors")
    return Record(canonical or _logical.STORED, list(t.shape),
                  t.reshape(-1).view(torch.uint8).numpy(), logical and logical.name)


def to_record(name: object, value: object) -> Record:
    """The writer's view of one NumPy array (or scalar) or torch tensor."""
    if not isinstance(name, str):
        raise UnstorableError(f"quillstore: tensor names must be str, got {type(name).__name__}")
    if is_torch_tensor(value):
        return _torch_record(name, value)
    np = sys.modules.get("numpy")
    if np is not None and isinstance(value, (np.ndarray, np.generic)):
        return _numpy_record(np, name, np.asarray(value))
    raise UnstorableError(f"quillstore: tensor '{name}' is a {type(value).__name__}, "
                          "expected a NumPy array or a torch tensor")


def payload(data: Any) -> bytes | memoryview:
    """Hands a record's bytes to `save_file`: the one place that decides the form.

    A flat unsigned-byte buffer is taken in one step, so a C-contiguous little-endian
    array reaches the file without a copy.
    """
    return memoryview(data)


def overlapping_pair(tensors: Mapping[str, Any]) -> tuple[str, str] | None:
    """Two names whose torch tensors share bytes of one storage, if any."""
    spans: dict[int, list[tuple[int, int, str]]] = {}
    for name, t in tensors.items():
        # Sparse and other layouts have no one storage to compare (and are refused later).
        if (not is_torch_tensor(t) or t.layout != sys.modules["torch"].strided
                or t.numel() == 0 or t.device.type == "meta"):
            continue
        start = t.data_ptr()
        extent = sum((n - 1) * abs(s) for n, s in zip(t.shape, t.stride())) + 1
        spans.setdefault(t.untyped_storage().data_ptr(), []).append(
            (start, start + extent * t.element_size(), name))
    for group in spans.values():
        group.sort()
        reach, owner = group[0][1], group[0][2]
        for begin, end, name in group[1:]:
            if begin < reach:
                return owner, name
            if end > reach:
                reach, owner = end, name
    return None


def encode(tensors: Mapping[str, Any],
           tensor_metadata: Mapping[str, Mapping[str, str]] | None = None) -> list[TensorTuple]:
    """The 5-tuples `save_file` and `append_file` take, in the mapping's order.

    torch tensors that share memory are refused: each would be stored and loaded
    as a separate copy, silently breaking the sharing the caller relies on.
    """
    if not isinstance(tensors, Mapping):
        raise UnstorableError("quillstore: tensors must be a mapping of names to arrays, "
                              f"got {type(tensors).__name__}")
    extra = set(tensor_metadata or ()) - set(tensors)
    if extra:
        raise QuillStoreError(f"quillstore: tensor_metadata names '{sorted(extra)[0]}', "
                              "which is not among the tensors")
    for name, md in (tensor_metadata or {}).items():
        _logical.check_metadata(name, md or {})
    shared = overlapping_pair(tensors)
    if shared:
        raise SharedTensorsError(
            f"quillstore: tensors '{shared[0]}' and '{shared[1]}' share memory; save a model "
            "with quillstore.torch.save_model, or pass copies (tensor.clone())")
    return [to_tuple(name, value, (tensor_metadata or {}).get(name))
            for name, value in tensors.items()]


def to_tuple(name: str, value: Any, metadata: Mapping[str, str] | None) -> TensorTuple:
    """One tensor as the writer takes it, its logical type (if any) recorded
    in its metadata."""
    rec = to_record(name, value)
    md = dict(metadata or {})
    if rec.logical is not None:
        md[_logical.KEY] = rec.logical
    return (name, rec.dtype, rec.shape, payload(rec.data), md)


def numpy_view(buffer: Any, dtype: str, shape: list[int], offset: int = 0) -> Any:
    """A NumPy array over `buffer` at byte `offset`, without copying."""
    np = require("numpy", "reading tensors as NumPy arrays")
    dt, count = numpy_dtype(dtype), math.prod(shape)
    if count == 0:  # an empty range may sit at the very end of the buffer
        return np.empty(shape, dtype=dt)
    return np.frombuffer(buffer, dtype=dt, count=count, offset=offset).reshape(shape)


def torch_view(buffer: Any, dtype: str, shape: list[int], offset: int = 0) -> Any:
    """A torch tensor over `buffer` at byte `offset`, without copying."""
    torch = require("torch", "reading tensors as torch tensors")
    dt, count = torch_dtype(dtype), math.prod(shape)
    if count == 0:
        return torch.empty(shape, dtype=dt)
    return torch.frombuffer(buffer, dtype=dt, count=count, offset=offset).reshape(shape)
