"""The rank files of a committed checkpoint, each opened once, read by
positional reads straight into the tensors that receive the bytes."""
from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import Any

import torch
from _qsengine import digest, digest128

from .._errors import QuillStoreError, core_errors
from .._reader import Reader
from ..sources import Piece
from ._items import CRC32, XXH3_128, checksum_of, crc32_text, xxh3_text
from ._metadata import Checkpoint

# A box of a stored chunk that is not one byte range is read a few whole rows
# at a time through a scratch buffer of about this size (at least one row).
SCRATCH_BYTES = 16 << 20


class RankFiles:
    """Each rank file opened once, on first need, by the package's Reader, held
    against the size the metadata records (and, with verify=True, its head
    against its digest). Nothing is mapped in: every read is a positional read
    (or range request) into memory the caller owns, so resident memory is what
    the reads fill.

    Boxes that are one byte range of an uncompressed file and land in a target
    whose memory is that range are only planned by `read_box`; `flush` reads
    them all, per file, through the planner's concurrent positional reads
    (`quillstore.sources.fetch`), which join neighbours into large blocks."""

    def __init__(self, checkpoint: Checkpoint, *, verify: bool = False) -> None:
        self._ckpt = checkpoint
        self._verify = verify
        self._open: dict[str, Reader] = {}
        self._planned: dict[str, list[Piece]] = {}

    def get(self, name: str) -> Reader:
        f = self._open.get(name)
        if f is None:
            f = self._open[name] = self._ckpt.open(name)
            if self._verify:
                self.check_head(name)
        return f

    def check_head(self, name: str) -> None:
        """Compares the file's prefix, header and padding with the digest the
        metadata recorded (checkpoints whose files all have a footer record none)."""
        recorded = self._ckpt.heads.get(name)
        if recorded is None:
            return
        head = self.get(name).head
        if xxh3_text(digest(head)) != recorded:
            raise QuillStoreError(f"quillstore: checkpoint file '{name}': its header does not "
                                  f"match its checksum")

    def close(self) -> None:
        for f in self._open.values():
            f.close()
        self._open.clear()
        self._planned.clear()

    def flush(self) -> None:
        """Reads every planned box into its target."""
        planned, self._planned = self._planned, {}
        for name, pieces in planned.items():
            self.get(name).read(pieces)

    def _stored(self, loc: Mapping[str, str]) -> tuple[Reader, int]:
        """The open file holding the item, and the item's size in bytes."""
        f = self.get(loc["file"])
        if loc["name"] not in f:
            raise QuillStoreError(f"quillstore: checkpoint file '{loc['file']}' has no tensor "
                                  f"'{loc['name']}'")
        _, _, begin, end, _ = f.row(loc["name"])
        return f, end - begin

    def _read(self, f: Reader, name: str, out: torch.Tensor, offset: int = 0) -> None:
        """Bytes [offset, offset + out.nbytes) of item `name` into `out` (contiguous)."""
        if out.numel():
            with core_errors():
                f.read_into(name, out.reshape(-1).view(torch.uint8).numpy(), offset)

    def check(self, loc: Mapping[str, str]) -> None:
        """Compares the item's stored bytes with the checksum the metadata recorded."""
        f, size = self._stored(loc)
        kind, recorded = checksum_of(loc)
        if kind == CRC32:
            raw = torch.empty(size, dtype=torch.uint8)
            self._read(f, loc["name"], raw)
            actual = crc32_text(raw.numpy())
        elif kind == XXH3_128:
            raw = torch.empty(size, dtype=torch.uint8)
            self._read(f, loc["name"], raw)
            actual = digest128(raw.numpy()).hex()
        else:
            with core_errors():
                actual = xxh3_text(f.digest(loc["name"]))
        if actual != recorded:
            raise QuillStoreError(f"quillstore: checkpoint file '{loc['file']}': tensor "
                                  f"'{loc['name']}' does not match its checksum")

    def raw(self, loc: Mapping[str, str]) -> bytes:
        """The whole stored item's bytes."""
        f, size = self._stored(loc)
        out = torch.empty(size, dtype=torch.uint8)
        self._read(f, loc["name"], out)
        return out.numpy().tobytes()

    def read_box(self, loc: Mapping[str, str], dtype: torch.dtype, chunk: Sequence[int],
                 offsets: Sequence[int], lengths: Sequence[int], target: torch.Tensor) -> None:
        """Fills `target` with the box [offsets, offsets + lengths) of the stored item,
        a row-major chunk of shape `chunk` and type `dtype` (kept as raw bytes or not),
        now or, for a box planned for the next `flush`, then."""
        f, size = self._stored(loc)
        itemsize = dtype.itemsize
        if size != math.prod(chunk) * itemsize:
            raise QuillStoreError(f"quillstore: checkpoint item '{loc['name']}' holds {size} "
                                  f"bytes where its chunk {list(chunk)} needs "
                                  f"{math.prod(chunk) * itemsize}")
        if len(offsets) != len(chunk) or len(lengths) != len(chunk) or any(
                o < 0 or n < 0 or o + n > c for o, n, c in zip(offsets, lengths, chunk)):
            raise QuillStoreError(f"quillstore: a read of checkpoint item '{loc['name']}' "
                                  f"asks for [{list(offsets)} + {list(lengths)}], outside its "
                                  f"chunk {list(chunk)}")
        if list(target.shape) != list(lengths):
            raise QuillStoreError(f"quillstore: checkpoint item '{loc['name']}' gives shape "
                                  f"{list(lengths)} where {list(target.shape)} is needed")
        if not target.numel():
            return
        strides = [math.prod(chunk[i + 1:]) for i in range(len(chunk))]
        start = sum(o * s for o, s in zip(offsets, strides)) * itemsize
        if _is_range(chunk, lengths):
            # One byte range: straight into the target when its memory is that range.
            if target.is_contiguous() and target.dtype == dtype:
                if f.is_compressed:
                    self._read(f, loc["name"], target, start)
                    return
                begin = f.data_start + f.row(loc["name"])[2] + start
                dest = target.reshape(-1).view(torch.uint8).numpy()
                self._planned.setdefault(loc["file"], []).append(
                    Piece(begin, target.nbytes, dest, loc["name"]))
            else:
                scratch = torch.empty(target.shape, dtype=dtype)
                self._read(f, loc["name"], scratch, start)
                target.copy_(scratch)
            return
        # Whole rows of the first dimension through the scratch buffer, narrowed.
        row = strides[0] * itemsize
        step = max(1, SCRATCH_BYTES // row)
        inner = [slice(o, o + n) for o, n in zip(offsets[1:], lengths[1:])]
        for first in range(0, lengths[0], step):
            count = min(step, lengths[0] - first)
            rows = torch.empty((count, *chunk[1:]), dtype=dtype)
            self._read(f, loc["name"], rows, (offsets[0] + first) * row)
            target[first:first + count].copy_(rows[(slice(None), *inner)])


def _is_range(chunk: Sequence[int], lengths: Sequence[int]) -> bool:
    """Whether a box of `lengths` is one byte range of a row-major `chunk`: every
    dimension after the first partial one is whole, every one before it is 1."""
    partial = False
    for size, n in zip(reversed(chunk), reversed(lengths)):
        if partial and n != 1:
            return False
        if n != size:
            partial = True
    return True
