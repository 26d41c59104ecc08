"""Where a copying load puts tensors: fresh arrays or tensors of a stored dtype and
shape, each with a flat byte view the reads fill."""
from __future__ import annotations

import mmap
from collections.abc import Callable
from typing import Any

from . import _dtypes
from ._deps import require

# What a copy is made into: (dtype, shape) -> (the array or tensor handed out, its
# bytes as a flat writable uint8 array).
Empty = Callable[[str, list[int]], tuple[Any, Any]]

# NumPy advises huge pages for arrays from 4 MiB up. Where free huge pages are scarce or
# expensive to touch first (the kernel compacting memory for advised faults, or a virtual
# machine whose host took back free memory and backs it again page by page on first
# touch, as the 2-core machine's does) filling fresh arrays stalls: a warm 1 GiB load
# took 1.0-1.4 s with the advice and 0.45-0.65 s without there, and touching a fresh
# advised GiB took 2.2 s the first time, 0.13 s once the host had backed it. Large
# destinations are anonymous mappings left to the system's default. Private ones: a
# child forked after the load gets copy-on-write pages as with any array, where a shared
# mapping would let its writes show in the parent's tensors.
_PLAIN_MAPPING_FROM = 4 << 20


def numpy_empty() -> Empty:
    """Makes NumPy arrays to read tensors into: (the array, its bytes)."""
    np = require("numpy", "reading tensors as NumPy arrays")
    uint8 = np.uint8
    types: dict[str, Any] = {}

    def empty(dtype: str, shape: list[int]) -> tuple[Any, Any]:
        kind = types.get(dtype)
        if kind is None:
            kind = types[dtype] = np.dtype(_dtypes.numpy_dtype(dtype))
        nbytes = kind.itemsize
        for n in shape:
            nbytes *= n
        out = None
        if nbytes >= _PLAIN_MAPPING_FROM:
            try:
                out = np.frombuffer(mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE),
                                    dtype=kind).reshape(shape)
            except OSError:  # NumPy's allocation then says what could not be had
                pass
        if out is None:
            out = np.empty(shape, dtype=kind)
        return out, out.reshape(-1).view(uint8)
    return empty


def torch_empty() -> Empty:
    """Makes torch tensors to read tensors into: (the tensor, its bytes as an array)."""
    torch = require("torch", "reading tensors as torch tensors")
    uint8 = torch.uint8
    types: dict[str, Any] = {}

    def empty(dtype: str, shape: list[int]) -> tuple[Any, Any]:
        kind = types.get(dtype)
        if kind is None:
            kind = types[dtype] = _dtypes.torch_dtype(dtype)
        t = torch.empty(shape, dtype=kind)
        return t, t.reshape(-1).view(uint8).numpy()
    return empty
