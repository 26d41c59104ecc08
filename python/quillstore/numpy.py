"""NumPy arrays in and out, with the argument order of the `numpy` modules of other
tensor-file libraries, so that switching is a change of import."""
from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from ._api import load, save

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["save_file", "load_file"]


def save_file(tensors: Mapping[str, Any], filename: Any,
              metadata: Mapping[str, str] | None = None) -> None:
    """Write a mapping of names to NumPy arrays to `filename`."""
    save(filename, tensors, metadata)


def load_file(filename: Any) -> "dict[str, NDArray[Any]]":
    """Read every tensor of `filename` as a NumPy array (a copy, in file order)."""
    return load(filename)
