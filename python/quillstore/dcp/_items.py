"""One saved item of a distributed checkpoint: its name inside a rank file,
its stored form and its CRC-32."""
from __future__ import annotations

import zlib

import torch
from torch.distributed.checkpoint.metadata import MetadataIndex

from .. import _logical
from .._dtypes import DTYPES, torch_dtype
from .._errors import QuillStoreError

# Element types a quillstore file holds as themselves (FP8 and FP4 as logical
# types, restored on reading); any other is kept as raw bytes.
NATIVE = frozenset(torch_dtype(name) for name in DTYPES) | _logical.torch_dtypes()


def item_name(index: MetadataIndex, is_bytes: bool) -> str:
    # Unique within a rank's file: a tensor's name ends in "]", an object's in "@bytes".
    if is_bytes:
        return f"{index.fqn}@bytes"
    return f"{index.fqn}@[{','.join(map(str, index.offset or ()))}]"


def crc32(tensor: torch.Tensor) -> str:
    flat = tensor.detach().reshape(-1)
    return f"{zlib.crc32(flat.view(torch.uint8).numpy()) if flat.numel() else 0:08x}"


def stored_form(tensor: torch.Tensor) -> tuple[torch.Tensor, str | None]:
    """The tensor as written, and the torch type to record when it is kept
    as raw bytes (bit for bit; the metadata knows its type)."""
    if tensor.dtype in NATIVE:
        return tensor, None
    return tensor.reshape(-1).view(torch.uint8), str(tensor.dtype)


def torch_dtype_named(name: str) -> torch.dtype:
    dtype = getattr(torch, name.removeprefix("torch."), None)
    if not isinstance(dtype, torch.dtype):
        raise QuillStoreError(f"quillstore: unknown tensor type '{name}' in checkpoint metadata")
    return dtype
