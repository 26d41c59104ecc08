"""The element types a quillstore file holds, and their NumPy and torch
counterparts: the package's one dtype table. Every module that needs a type's
counterpart asks here (a test checks the table against the extension's
`supported_dtypes()`).

NumPy and torch are imported only when a counterpart is asked for.
"""
from __future__ import annotations

from typing import Any

from ._deps import require

# Canonical element type -> (NumPy type code, torch attribute). All multi-byte
# types are stored little-endian; BF16 has no NumPy type of its own and comes
# from ml_dtypes.
DTYPES: dict[str, tuple[str, str]] = {
    "BOOL": ("|b1", "bool"),
    "U8": ("|u1", "uint8"),
    "I8": ("|i1", "int8"),
    "U16": ("<u2", "uint16"),
    "I16": ("<i2", "int16"),
    "F16": ("<f2", "float16"),
    "BF16": ("bfloat16", "bfloat16"),
    "I32": ("<i4", "int32"),
    "U32": ("<u4", "uint32"),
    "F32": ("<f4", "float32"),
    "I64": ("<i8", "int64"),
    "U64": ("<u8", "uint64"),
    "F64": ("<f8", "float64"),
    "C64": ("<c8", "complex64"),
    "C128": ("<c16", "complex128"),
}

# Element types beyond the format's list, which files of other libraries hold
# under these names. A quillstore file keeps such a tensor as U8 bytes of the
# same bit pattern in the shape of its storage and names the type in the
# tensor's metadata (see `_logical`). Name -> (ml_dtypes type, torch
# attribute, elements per stored byte). F4 packs two elements in a byte.
LOGICAL: dict[str, tuple[str, str, int]] = {
    "F8_E4M3": ("float8_e4m3fn", "float8_e4m3fn", 1),
    "F8_E5M2": ("float8_e5m2", "float8_e5m2", 1),
    "F8_E4M3FNUZ": ("float8_e4m3fnuz", "float8_e4m3fnuz", 1),
    "F8_E5M2FNUZ": ("float8_e5m2fnuz", "float8_e5m2fnuz", 1),
    "F8_E8M0": ("float8_e8m0fnu", "float8_e8m0fnu", 1),
    "F4": ("float4_e2m1fn", "float4_e2m1fn_x2", 2),
}


def numpy_dtype(name: str) -> Any:
    """The NumPy dtype that holds elements of the canonical type `name`."""
    np = require("numpy", "reading tensors as NumPy arrays")
    if name == "BF16":
        return np.dtype(require("ml_dtypes", "a BF16 tensor as a NumPy array").bfloat16)
    return np.dtype(DTYPES[name][0])


def torch_dtype(name: str) -> Any:
    """The torch dtype of the canonical type `name`."""
    torch = require("torch", "reading tensors as torch tensors")
    return getattr(torch, DTYPES[name][1])


def canonical_of_torch(dtype: Any) -> str | None:
    """The canonical name of a torch dtype, or None when a file cannot hold it."""
    torch = require("torch", "storing torch tensors")
    return next((c for c, (_, attr) in DTYPES.items() if getattr(torch, attr) == dtype), None)
