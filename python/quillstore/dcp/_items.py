"""One saved item of a distributed checkpoint: its name inside a rank file,
its stored form and its checksum."""
from __future__ import annotations

import zlib
from collections.abc import Mapping
from typing import Any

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


# The checksum kinds an item's location may carry, each under its own key:
# the XXH3-64 the core computes while it writes the item's bytes, and the
# zlib CRC-32 of checkpoints saved before it (still loaded and verified).
XXH3_64 = "xxh3_64"
CRC32 = "crc32"
# Checkpoint series record the XXH3-128 that identifies an item's bytes across steps.
XXH3_128 = "xxh3_128"
CHECKSUM_KINDS = (XXH3_64, CRC32, XXH3_128)
# A rank file's entry may carry the XXH3-64 of its head (prefix, header,
# padding): with its size and its items' digests it covers every byte of a
# file written without a footer.
HEAD_XXH3_64 = "head_xxh3_64"
# A rank file's size, as its writer saw it: the coordinator records it without
# looking at the file.
FILE_SIZE = "file_size"


def xxh3_text(digest: int) -> str:
    return f"{digest:016x}"


def crc32_text(data: Any) -> str:
    """The CRC-32 of a buffer's bytes, as older checkpoints recorded it."""
    return f"{zlib.crc32(data):08x}"


def checksum_of(loc: Mapping[str, str]) -> tuple[str, str]:
    """(kind, recorded value) of an item's location."""
    for kind in CHECKSUM_KINDS:
        if kind in loc:
            return kind, loc[kind]
    raise QuillStoreError(f"quillstore: checkpoint item '{loc['name']}' has no checksum")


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
