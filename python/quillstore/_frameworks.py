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
`_deps.require`, whose table names the extra to install, and builds on `_framework_io`).
This module imports none of the package's, so that `_args` can consult it.
"""
from __future__ import annotations

import importlib
from collections.abc import Callable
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
