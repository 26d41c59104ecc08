"""The index keys `get_slice` takes and how a selection is read.

A key is NumPy's basic indexing (integers, slices, one `...`) plus flat lists of
integers, which select with NumPy's semantics (several lists go together,
element by element). Slice bounds are clamped as NumPy clamps them; an integer
out of range is an IndexError naming the tensor.

A selection is read from the smallest box of the stored tensor that holds it:
a view of the mapping touches only the pages it selects, and without the
mapping only the rows of the box are read. Logical types are indexed in their
own elements; F4's box is widened to whole bytes along its packed last axis.
"""
from __future__ import annotations

import numbers
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from . import _logical
from ._deps import require

if TYPE_CHECKING:
    from ._reader import Reader


def _integer(k: object) -> bool:
    return isinstance(k, numbers.Integral) and not isinstance(k, bool)


def _axis_error(name: str, axis: int, size: int, k: int) -> IndexError:
    return IndexError(f"quillstore: index {k} is out of bounds for axis {axis} of tensor "
                      f"'{name}', which has size {size}")


def full_key(key: Any, name: str, shape: list[int]) -> list[Any]:
    """The key with one entry per axis (`...` and the missing trailing axes as full
    slices), integers made non-negative; refused keys raise TypeError or IndexError."""
    keys: tuple[Any, ...] = key if isinstance(key, tuple) else (key,)
    for k in keys:
        ok = (k is Ellipsis or isinstance(k, slice) or _integer(k)
              or (isinstance(k, list) and all(_integer(i) for i in k)))
        if not ok:
            raise TypeError(f"quillstore: slices take integers, slices, lists of integers and "
                            f"'...', not {type(k).__name__}")
    if sum(k is Ellipsis for k in keys) > 1:
        raise IndexError(f"quillstore: an index of tensor '{name}' can have one '...' only")
    given = [k for k in keys if k is not Ellipsis]
    if len(given) > len(shape):
        raise IndexError(f"quillstore: too many indices for tensor '{name}': {len(given)} for "
                         f"{len(shape)} axes")
    fill = [slice(None)] * (len(shape) - len(given))
    at = keys.index(Ellipsis) if Ellipsis in keys else len(keys)
    full = [*keys[:at], *fill, *keys[at + 1:]]
    for axis, (k, n) in enumerate(zip(full, shape)):
        items = k if isinstance(k, list) else [k] if _integer(k) else []
        for i in items:
            if not -n <= i < n:
                raise _axis_error(name, axis, n, int(i))
        if isinstance(k, list):
            full[axis] = [int(i) % n for i in k]
        elif _integer(k):
            full[axis] = int(k) % n
    return full


def _box(k: Any, n: int, unit: int) -> tuple[int, int, Any]:
    """(start, stop) of what entry `k` selects of an axis of length `n`, widened to
    multiples of `unit`, and the entry that selects the same within that range."""
    picked: Sequence[int]
    if isinstance(k, slice):
        start, stop, step = k.indices(n)
        picked = range(start, stop, step)
    else:
        picked = k if isinstance(k, list) else [k]
    if len(picked) == 0:
        return 0, 0, [] if isinstance(k, list) else slice(0, 0)
    lo, hi = min(picked), max(picked) + 1
    lo, hi = lo - lo % unit, hi + (-hi) % unit
    if isinstance(k, slice):
        # A falling slice ends below `lo`: past the box's start, which None says.
        return lo, hi, slice(start - lo, stop - lo if stop >= lo else None, step)
    if isinstance(k, list):
        return lo, hi, [i - lo for i in k]
    return lo, hi, k - lo


def select(reader: Reader, name: str, key: Any) -> Any:
    """A NumPy array (a copy, of the logical type) of what `key` selects of `name`."""
    np = require("numpy", "slicing tensors")
    info = reader.info(name)
    t = reader.logical(name)
    shape = info["shape"]
    full = full_key(key, name, shape)
    packed = t.per_byte if t is not None else 1
    boxes = [_box(k, n, packed if axis == len(shape) - 1 else 1)
             for axis, (k, n) in enumerate(zip(full, shape))]
    # The box in stored elements: F4's last axis in bytes.
    bounds = [(lo, hi) for lo, hi, _ in boxes]
    if bounds and packed > 1:
        lo, hi = bounds[-1]
        bounds[-1] = (lo // packed, hi // packed)
    if reader.mapped or not bounds:
        stored = reader.storage(name, copy=not reader.mapped)
    else:
        stored = reader.read_rows(name, *bounds[0])
        bounds[0] = (0, bounds[0][1] - bounds[0][0])
    box = stored[tuple(slice(lo, hi) for lo, hi in bounds)]
    if t is not None:
        box = _logical.numpy_array(t, box)
    try:
        out = box[tuple(k for _, _, k in boxes)]
    except IndexError as exc:  # lists that do not go together
        raise IndexError(f"quillstore: tensor '{name}': {exc}") from None
    # A fresh array even where NumPy gives a scalar or a view of the box.
    if not isinstance(out, np.ndarray) or np.may_share_memory(out, stored):
        out = np.array(out)
    return out
