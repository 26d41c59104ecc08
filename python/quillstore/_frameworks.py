"""The frameworks tensors are handed out in, by name: what `safe_open`, `open_sharded`
and `load_sharded` accept for `framework=`.

NumPy and torch are read by `_reader.Reader` itself (torch tensors view the file with
no NumPy array between). Every other framework is a module of this package that turns
the NumPy array of a tensor's logical type (ml_dtypes for BF16, FP8 and F4) into its
own tensor; it defines

- `_device(value) -> str`: the device text the framework's tensors go to, checked
  (a ValueError for one it does not know, a TypeError for a value of the wrong type);
  the same text again gives itself;
- `_from_numpy(name, array, device) -> tensor`: the tensor, or a TypeError naming the
  tensor and its dtype where the framework has no type for it;
- `_SHARES_INPUT`: whether a tensor may keep the array's memory and be written
  through; such a framework gets only arrays no other tensor views.

Adding a framework is one row here and that module (it imports its framework with
`_deps.require`, whose table names the extra to install).
"""
from __future__ import annotations

import importlib
import sys
from collections.abc import Callable, Mapping
from types import ModuleType
from typing import Any, NamedTuple


class Framework(NamedTuple):
    name: str  # canonical: what `_args.framework` gives
    aliases: tuple[str, ...]
    module: str | None  # the converting module; None for those the reader serves itself


FRAMEWORKS = (
    Framework("numpy", ("np",), None),
    Framework("torch", ("pt", "pytorch"), None),
    Framework("flax", ("jax",), "quillstore.flax"),
    Framework("paddle", (), "quillstore.paddle"),
    Framework("tensorflow", ("tf",), "quillstore.tensorflow"),
    Framework("mlx", (), "quillstore.mlx"),
)

_BY_NAME = {n: f for f in FRAMEWORKS for n in (f.name, *f.aliases)}

# For messages: 'numpy', 'np', ... or 'mlx'.
_NAMES = [repr(n) for n in _BY_NAME]
NAMES_TEXT = ", ".join(_NAMES[:-1]) + " or " + _NAMES[-1]


def canonical(name: str) -> str | None:
    """The canonical name of a framework name or alias, None for an unknown one."""
    found = _BY_NAME.get(name)
    return found.name if found else None


def adapter(name: str) -> ModuleType | None:
    """The module converting NumPy arrays for the canonical framework `name` (imported
    now: an ImportError names the extra a missing framework comes with), or None for
    NumPy and torch."""
    module = _BY_NAME[name].module
    return importlib.import_module(module) if module else None


def converter(name: str, device: str) -> tuple[Callable[[str, Any], Any], bool] | None:
    """(tensor of (name, array), whether it may keep the array's memory) for the
    canonical framework `name` and a device its `_device` gave, or None for NumPy and
    torch."""
    module = adapter(name)
    if module is None:
        return None
    convert = module._from_numpy
    return (lambda tensor, array: convert(tensor, array, device)), bool(module._SHARES_INPUT)


def convert_all(name: str, device: str, arrays: dict[str, Any]) -> dict[str, Any]:
    """`arrays` (NumPy arrays no other tensor views) converted for the canonical framework
    `name`, in place; NumPy arrays stay as they are."""
    found = converter(name, device)
    if found is not None:
        for key, array in arrays.items():
            arrays[key] = found[0](key, array)
    return arrays


# -- what the framework modules share ----------------------------------------------
# (The reader's modules are imported inside: `_args` imports this module while the
# package itself is still being imported.)

def numpy_dict(tensors: Any, to_numpy: Callable[[str, Any], Any]) -> Any:
    """A framework's mapping of names to tensors as NumPy arrays (`to_numpy(name,
    tensor)`), in its order; anything but a mapping is left for the writer to refuse."""
    if not isinstance(tensors, Mapping):
        return tensors
    return {name: to_numpy(name, value) for name, value in tensors.items()}


def save_bytes(tensors: Any, to_numpy: Callable[[str, Any], Any],
               metadata: Mapping[str, str] | None, **options: Any) -> bytes:
    from ._memory import save_bytes as save
    return save(numpy_dict(tensors, to_numpy), metadata, **options)


def save_file(tensors: Any, to_numpy: Callable[[str, Any], Any], filename: Any,
              metadata: Mapping[str, str] | None, **options: Any) -> None:
    from ._api import save
    save(filename, numpy_dict(tensors, to_numpy), metadata, **options)


def file_arrays(filename: Any, backend: str, verify: bool,
                storage_options: Mapping[str, Any] | None, filesystem: Any) -> dict[str, Any]:
    """Every tensor of a file as a NumPy array of its logical type, in file order: views
    of a private mapping of an uncompressed local file with backend "mmap" (each array
    the only view of its bytes), copies otherwise, read in one plan."""
    from . import _args
    from ._reader import Reader
    reader = Reader(filename, verify, mapping=_args.mapping(backend),
                    storage_options=storage_options, filesystem=filesystem, verify_later=True)
    try:
        return reader.arrays(copy=False)
    finally:
        reader.close()


def bytes_arrays(data: Any, verify: bool) -> dict[str, Any]:
    """`file_arrays` of the file whose bytes are `data`."""
    from ._memory import open_bytes
    return open_bytes(data, verify=verify).arrays(copy=False)


def file_dtype(dtype: Any) -> str | None:
    """The file's name of a NumPy dtype (BF16, F8_E4M3, ...), None where it has none."""
    from . import _convert, _logical
    np = sys.modules["numpy"]
    found = _convert._canonical_of_numpy(np, np.dtype(dtype))
    t = None if found else _logical.of_numpy(dtype)
    return found or (t.name if t else None)


def lacking(name: str, dtype: Any, framework: str, hint: str = "read it with framework='numpy'"
            ) -> TypeError:
    """The error for a tensor of NumPy dtype `dtype` that `framework` has no type for."""
    return TypeError(f"quillstore: tensor '{name}' is {file_dtype(dtype) or dtype}, for which "
                     f"{framework} has no type; {hint}")


def unstorable(name: str, dtype: Any) -> Exception:
    """The writer's refusal of a tensor of `dtype` (named as its framework shows it)."""
    from ._convert import _unstorable
    return _unstorable(name, dtype)


def unknown_device(value: Any) -> ValueError:
    return ValueError(f"quillstore: unknown device '{value}'")


def numpy_dtype(file: str) -> Any:
    """The NumPy dtype of the file's dtype name `file` (ml_dtypes for BF16 and the logical
    types)."""
    from . import _dtypes, _logical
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
