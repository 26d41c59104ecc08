"""What the framework modules (flax, paddle, tensorflow, mlx) share: their tensors saved
through NumPy arrays, a file's tensors read as NumPy arrays of their logical types, and
the errors for dtypes and devices."""
from __future__ import annotations

import sys
from collections.abc import Callable, Mapping
from typing import Any

from . import _args, _dtypes, _logical
from ._api import save as _save
from ._convert import _canonical_of_numpy, _unstorable
from ._memory import open_bytes
from ._memory import save_bytes as _save_bytes
from ._reader import Reader


def numpy_dict(tensors: Any, to_numpy: Callable[[str, Any], Any]) -> Any:
    """A framework's mapping of names to tensors as NumPy arrays (`to_numpy(name,
    tensor)`), in its order; anything but a mapping is left for the writer to refuse."""
    if not isinstance(tensors, Mapping):
        return tensors
    return {name: to_numpy(name, value) for name, value in tensors.items()}


def save_bytes(tensors: Any, to_numpy: Callable[[str, Any], Any],
               metadata: Mapping[str, str] | None, **options: Any) -> bytes:
    return _save_bytes(numpy_dict(tensors, to_numpy), metadata, **options)


def save_file(tensors: Any, to_numpy: Callable[[str, Any], Any], filename: Any,
              metadata: Mapping[str, str] | None, **options: Any) -> None:
    _save(filename, numpy_dict(tensors, to_numpy), metadata, **options)


def file_arrays(filename: Any, backend: str, verify: bool,
                storage_options: Mapping[str, Any] | None, filesystem: Any) -> dict[str, Any]:
    """Every tensor of a file as a NumPy array of its logical type, in file order: views
    of a private mapping of an uncompressed local file with backend "mmap" (each array
    the only view of its bytes), copies otherwise, read in one plan."""
    reader = Reader(filename, verify, mapping=_args.mapping(backend),
                    storage_options=storage_options, filesystem=filesystem, verify_later=True)
    try:
        return reader.arrays(copy=False)
    finally:
        reader.close()


def bytes_arrays(data: Any, verify: bool) -> dict[str, Any]:
    """`file_arrays` of the file whose bytes are `data`."""
    return open_bytes(data, verify=verify).arrays(copy=False)


def file_dtype(dtype: Any) -> str | None:
    """The file's name of a NumPy dtype (BF16, F8_E4M3, ...), None where it has none."""
    np = sys.modules["numpy"]
    found = _canonical_of_numpy(np, np.dtype(dtype))
    t = None if found else _logical.of_numpy(dtype)
    return found or (t.name if t else None)


def lacking(name: str, dtype: Any, framework: str, hint: str = "read it with framework='numpy'"
            ) -> TypeError:
    """The error for a tensor of NumPy dtype `dtype` that `framework` has no type for."""
    return TypeError(f"quillstore: tensor '{name}' is {file_dtype(dtype) or dtype}, for which "
                     f"{framework} has no type; {hint}")


def unstorable(name: str, dtype: Any) -> Exception:
    """The writer's refusal of a tensor of `dtype` (named as its framework shows it)."""
    return _unstorable(name, dtype)


def unknown_device(value: Any) -> ValueError:
    return ValueError(f"quillstore: unknown device '{value}'")


def numpy_dtype(file: str) -> Any:
    """The NumPy dtype of the file's dtype name `file` (ml_dtypes for BF16 and the logical
    types)."""
    np = sys.modules["numpy"]
    t = _logical.TYPES.get(file)
    return np.dtype(_logical._ml_type(t)) if t else _dtypes.numpy_dtype(file)


def stored_dtype(name: str, value: Any, tensor_type: Any, table: Mapping[Any, str]
                 ) -> str | None:
    """The file's dtype for `value`, a tensor of `tensor_type` (its dtype looked up in
    `table`), or None for a NumPy array, which is stored as it is; anything else is
    refused."""
    np = sys.modules["numpy"]
    if isinstance(value, (np.ndarray, np.generic)):
        return None
    if not isinstance(value, tensor_type):
        raise unstorable(name, type(value).__name__)
    found = table.get(value.dtype)
    if found is None:
        raise unstorable(name, value.dtype)
    return found
