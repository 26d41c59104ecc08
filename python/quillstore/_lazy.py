"""Lazy access: `safe_open` and the slices it hands out."""
from __future__ import annotations

import numbers
from types import TracebackType
from typing import Any

from . import _args, _convert
from ._deps import require
from ._reader import Reader


def _check_key(key: Any) -> tuple[Any, ...]:
    """The index as a tuple, refused unless it is basic indexing (which reads only what
    it selects); booleans would be taken as masks."""
    keys: tuple[Any, ...] = key if isinstance(key, tuple) else (key,)
    for k in keys:
        integer = isinstance(k, numbers.Integral) and not isinstance(k, bool)
        if not (k is Ellipsis or isinstance(k, slice) or integer):
            raise TypeError(f"quillstore: slices take integers, slices and '...', "
                            f"not {type(k).__name__}")
        # No axis is that long; NumPy would fail to convert it (OverflowError).
        if integer and not -2**63 <= k < 2**63:
            raise IndexError(f"quillstore: index {k} is out of bounds")
    return keys


class Slice:
    """One tensor, read only as far as an index asks."""

    def __init__(self, owner: "safe_open", name: str) -> None:
        self._owner = owner
        self._name = name
        self._info = owner._reader.info(name)

    def get_shape(self) -> list[int]:
        return list(self._info["shape"])

    def get_dtype(self) -> str:
        return str(self._info["dtype"])

    def __len__(self) -> int:
        shape = self._info["shape"]
        if not shape:
            raise TypeError("quillstore: len() of a scalar tensor")
        return int(shape[0])

    def __getitem__(self, key: Any) -> Any:
        np = require("numpy", "slicing tensors")
        key = _check_key(key)
        # Basic indexing of a view over the mapping touches only the pages it selects.
        part = np.array(self._owner._reader.array(self._name, copy=False)[key])
        if self._owner._framework == "numpy":
            return part
        t = _convert.torch_view(part.reshape(-1).view(np.uint8), self._info["dtype"],
                                list(part.shape))
        return t if self._owner._device == "cpu" else t.to(self._owner._device)


class safe_open:  # noqa: N801 - named like the peers' function it stands in for
    """Open a file for reading tensors one at a time.

    framework: "numpy"/"np" gives NumPy arrays, "torch"/"pt" torch tensors on
    `device`. With verify=True the SHA-256 footer is checked on opening.
    """

    def __init__(self, path: Any, framework: str = "numpy", device: str = "cpu",
                 verify: bool = False) -> None:
        self._framework = _args.framework(framework)
        self._device = _args.device(self._framework, device)
        self._reader = Reader(path, verify)

    def __enter__(self) -> "safe_open":
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        return None

    def keys(self) -> list[str]:
        return self._reader.keys()

    def metadata(self) -> dict[str, str]:
        return self._reader.metadata()

    def get_tensor(self, name: str) -> Any:
        """The whole tensor, as a copy that outlives the file."""
        if self._framework == "torch":
            return self._reader.tensor(name, copy=True, device=self._device)
        return self._reader.array(name, copy=True)

    def get_slice(self, name: str) -> Slice:
        return Slice(self, name)
