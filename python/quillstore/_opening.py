"""Opening a file from any source: its prefix and header in at most two reads, checked
by the core's own header reader (`_qsengine.regions`, `parse_header`) with opening's
messages, limits and offset checks against the object's size; a compressed file's
blob fetched in parallel blocks and decompressed once; and the digest that proves the
stored bytes, computed while they stream in.

The format is told by content, never by name: a quillstore file by its prefix, a
safetensors file by its layout (an 8-byte little-endian header length, a JSON object,
the data after it; `_qsengine.safetensors_regions`). A safetensors file's header is
read by the same core reader into the same records (`_qsengine.parse_safetensors`), so
everything above opening reads both alike. It has no digest, compression or per-tensor
metadata: verify=True on one is refused, unless a checkpoint recorded its digest.

The first read asks for `FIRST_READ` bytes, which holds the prefix and the header of
files up to a few hundred tensors (a tensor's entry takes 150-250 bytes); a longer
header takes one more read of exactly the rest. Remote sources bring the first read
with the request that learns the object's size, so a small-header file is opened by one
request (HTTP) or two (object stores: HEAD is replaced by a ranged GET when the object
is not empty).

A compressed file costs, at its peak, the stored blob and the decompressed one
together: the stored bytes are dropped once decompressed, and tensors are then copied
out of the decompressed blob.
"""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import TYPE_CHECKING

import _qsengine

from ._documents import Recorded, digest_mismatch
from ._errors import NoDigestError, QuillStoreError, core_errors, with_kind
from .sources import Piece, fetch, fetch_grown
from .sources._fetch import CHECKSUM_MISMATCH

if TYPE_CHECKING:
    from _qsengine import Blob, Header, _Regions

    from .sources import Source

# Facts of the layout, as the core states them.
PREFIX = _qsengine.LAYOUT["prefix_size"]
FOOTER = _qsengine.LAYOUT["footer_size"]
FIRST_READ = 64 << 10


# (dtype, shape, begin, end, metadata) of one tensor, as its header records it.
Row = tuple[str, list[int], int, int, dict[str, str]]

# The formats a file is read in.
QUILLSTORE, SAFETENSORS = "quillstore", "safetensors"


@dataclass
class Opened:
    source: Source
    header: Header
    regions: _Regions
    head: bytes                 # the file's first data_start bytes (prefix and header)
    blob: Blob | None = None    # a compressed file's decompressed blob
    verified: bool = False      # the footer's digest matched the stored bytes
    format: str = QUILLSTORE


def checksum_error(source: Source) -> QuillStoreError:
    """The core's mismatch message; a remote file's names the URL as well."""
    text = f"{CHECKSUM_MISMATCH} ({source.name})" if source.remote else CHECKSUM_MISMATCH
    return with_kind("ChecksumMismatch", text)


def affordable(source: Source, n: int, what: str) -> None:
    """Refuses, before allocating, `n` bytes that only the object's size (which a server
    states) bounds when they are more than this machine's memory."""
    try:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return
    if n > memory:
        raise MemoryError(f"quillstore: {source.name}: {what} of {n} bytes would not fit in "
                          f"this machine's memory ({memory} bytes)")


def read_bytes(source: Source, offset: int, n: int, what: str) -> bytearray:
    """`n` bytes whose count the file or the server states (a header's length), held
    only as far as they arrive."""
    affordable(source, n, what)
    return fetch_grown(source, offset, n)


def verifiable(regions: _Regions, recorded: Recorded | None) -> bool:
    """Whether a digest covers the file: its footer's, or the one recorded for it."""
    return regions["has_checksum"] or (recorded is not None and recorded.sha256 is not None)


def open_source_file(source: Source, *, verify: bool,
                     recorded: Recorded | None = None) -> Opened:
    """The checked header of the file `source` reads; for a compressed file also its
    decompressed blob, whose stored bytes are verified on the way when `verify`.
    An uncompressed file's digest is left to the caller (`fetch_verified`)."""
    size = source.size
    if recorded is not None:
        recorded.check_size(size)
    first = first_bytes(source)
    with core_errors():
        foreign = _qsengine.safetensors_regions(first, size)
    if foreign is not None:
        return _open_safetensors(source, first, foreign, verify=verify, recorded=recorded)
    head, regions = quillstore_head(source, first)
    check = verify and verifiable(regions, recorded)
    if not regions["is_compressed"]:
        try:
            with core_errors():
                header = _qsengine.parse_header(head, size)
        except QuillStoreError:
            # Opening checks the footer before it parses: a damaged file whose digest
            # fails says so, as it does locally.
            if check:
                fetch_verified(source, regions, head, [], recorded)
            raise
        return Opened(source, header, regions, head)
    stored_length = regions["stored_blob"]
    affordable(source, stored_length, "the compressed data")
    stored = bytearray(stored_length)
    pieces = [Piece(regions["data_start"], stored_length, stored)]
    if check:
        fetch_verified(source, regions, head, pieces, recorded)
    else:
        fetch(source, pieces)
    with core_errors():
        # Decompressed no further than the header's largest end offset, as opening does.
        header, blob = _qsengine.parse_compressed(head, size, stored)
        del stored
    return Opened(source, header, regions, head, blob, verified=check)


def first_bytes(source: Source) -> bytes:
    """The file's first read: what opening the source fetched, or FIRST_READ bytes now."""
    first = source.head
    if len(first) < min(source.size, FIRST_READ):
        first = bytes(read_bytes(source, 0, min(source.size, FIRST_READ), "the first read"))
    return first


def is_safetensors(first: bytes, size: int) -> bool:
    """Whether a file of `size` bytes beginning with `first` has the safetensors
    layout, whether or not the rest of its header is sound."""
    try:
        return _qsengine.safetensors_regions(first, size) is not None
    except QuillStoreError:
        return True  # told by its layout, then found damaged


def quillstore_head(source: Source, first: bytes) -> tuple[bytes, _Regions]:
    """A quillstore file's prefix, header and padding, and its regions checked by the
    core."""
    with core_errors():
        regions = _qsengine.regions(first[:PREFIX], source.size)
    return _head(source, first, regions["data_start"]), regions


def _head(source: Source, first: bytes, start: int) -> bytes:
    """The file's first `start` bytes: those of the first read, and the rest read now."""
    head = first[:start]
    if len(head) < start:
        head += bytes(read_bytes(source, len(head), start - len(head), "the header"))
    return head


def no_digest_error(source: Source, recorded: Recorded | None = None) -> NoDigestError:
    """verify=True on a safetensors file that nothing recorded a digest for; a
    checkpoint's file is named as its document names it."""
    name = recorded.label if recorded is not None else source.name
    return NoDigestError(f"quillstore: {name} is a safetensors file, which carries no "
                         "digest: verify=True cannot check it")


def _open_safetensors(source: Source, first: bytes, regions: _Regions, *, verify: bool,
                      recorded: Recorded | None) -> Opened:
    """A safetensors file's checked header. Its digest, when a checkpoint recorded one,
    is checked by the first read (`fetch_verified`); with none, verify is refused, after
    the header's checks (a malformed file says so first)."""
    head = _head(source, first, regions["data_start"])
    with core_errors():
        header = _qsengine.parse_safetensors(head, source.size)
    if verify and not verifiable(regions, recorded):
        raise no_digest_error(source, recorded)
    return Opened(source, header, regions, head, format=SAFETENSORS)


def fetch_verified(source: Source, regions: _Regions, head: bytes, pieces: list[Piece],
                   recorded: Recorded | None = None) -> None:
    """Reads `pieces` (offsets in the file) while hashing the file in order, the header
    (`head`, read already) first: every byte against the digest `recorded` for the
    whole file, or else every stored byte after the prefix against the footer, read in
    the same call. Nothing is trusted until the digest matched."""
    start = regions["data_start"]
    try:
        if recorded is not None and recorded.sha256 is not None:
            fetch(source, pieces, verify=(start, source.size), seed=head,
                  expected_digest=bytes.fromhex(recorded.sha256))
            return
        end = start + regions["stored_blob"]
        footer = bytearray(FOOTER)
        fetch(source, [*pieces, Piece(end, FOOTER, footer)], verify=(start, end),
              seed=memoryview(head)[PREFIX:start], expected_digest=footer)
    except QuillStoreError as exc:
        if getattr(exc, "kind", None) != "ChecksumMismatch":
            raise
        if recorded is not None and recorded.sha256 is not None:
            raise digest_mismatch(recorded.label, recorded.recorder) from None
        raise checksum_error(source) from None
