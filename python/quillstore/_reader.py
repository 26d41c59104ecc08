"""The one reader: an open file whose tensors come out as bytes, NumPy arrays or torch
tensors, and are measured, wherever the file lives — a local path, a URL, or a path in
a file system or store (`_location`). Every module that reads a file reads it through
a Reader and never asks where it is.

The prefix and header come through `_opening`: at most two reads, checked by the core,
of a quillstore file or of a safetensors file read as it is (told by its content).
Copies are read by the planner (`quillstore.sources.fetch`) straight into the memory
handed out, each allocated once: every tensor of a call is planned together, touching
ranges joined, long ones cut into blocks, and the blocks read by a pool of threads —
positional reads for a local file, range requests for a remote one. A compressed
file's tensors are copied out of its decompressed blob.

A local uncompressed file read with mapping=True is also mapped privately
(copy-on-write), so arrays can view it without copying, stay writable, and never write
back to it. mapping=False never maps the file and hands out copies only: the choice for
network file systems, where faulting a mapping in page by page is slow.

verify=True checks the file's digest (its footer's, or the one a checkpoint recorded
for it) over every stored byte before any tensor is handed out: while opening, or,
with verify_later=True, in the same pass that reads the first tensors (the bulk loads),
so the file is read once.

Tensors of a logical type (FP8, FP4: see `_logical`) come out as that type, and `info`
and `stats` describe them as such. The arrays and tensors are `_outputs`' part of the
reader, the measures `_measures`'.
"""
from __future__ import annotations

import mmap
import os
from typing import Any

from . import _logical
from ._documents import Recorded
from ._errors import QuillStoreError, core_errors, named
from ._location import Location, location
from ._measures import Measures
from ._names import single_file
from ._opening import (FIRST_READ, Row, fetch_verified, is_safetensors, open_source_file,
                       verifiable)
from ._outputs import Outputs
from .sources import Piece, Source, fetch


def fspath(path: Any) -> str:
    """Paths may be str, bytes or os.PathLike; the extension takes str."""
    return os.fsdecode(path)


class Reader(Outputs, Measures):
    def __init__(self, target: Any, verify: bool = False, *, mapping: bool = True,
                 storage_options: Any = None, filesystem: Any = None,
                 verify_later: bool = False, recorded: Recorded | None = None,
                 label: str | None = None, source: Source | None = None) -> None:
        """`source`: the target already opened (with its first FIRST_READ bytes), which
        the Reader then owns, so that a caller who looked at it costs no second opening."""
        # A directory of one model.safetensors is read as that file.
        self.location: Location = single_file(location(target, storage_options, filesystem))
        self._label = label
        self._recorded = recorded
        if source is not None:
            self._source = source
        else:
            try:
                self._source = self.location.open(head=FIRST_READ)
            except (QuillStoreError, OSError) as exc:
                raise named(exc, self.about) from None
        try:
            opened = open_source_file(self._source, verify=verify, recorded=recorded)
            self._header = opened.header
            self.format = opened.format  # the file's format: QUILLSTORE or SAFETENSORS
            self._regions = opened.regions
            self._head = opened.head
            self._blob = opened.blob
            self._map: mmap.mmap | None = None
            self._closed = False
            self._table: dict[str, Row] | None = None
            self._init_measures()
            if mapping and self._blob is None and not self._source.remote:
                self._map = self._source.map()  # type: ignore[attr-defined]
            # An uncompressed file's digest is checked over the stored bytes by the
            # first read (or here), a compressed one's was while it was fetched.
            # Views of a mapping are never read, so a mapped file is checked here.
            self._pending = (verify and verifiable(self._regions, recorded)
                             and not opened.verified)
            if self._pending and (not verify_later or self._map is not None):
                self._read([])
        except BaseException as exc:
            self._source.close()
            # The first bytes tell a damaged file from one that is no quillstore file.
            head = self._source.head if self._source.head or not self._source.size else None
            if head and is_safetensors(head, self._source.size):
                head = None  # a damaged safetensors file is damage, not a foreign file
            raise named(exc, self.about, head=head) from None

    @property
    def about(self) -> str:
        """What messages call this file: `label` if given ("" for nothing), the shard of
        its checkpoint, or its location."""
        if self._label is not None:
            return self._label
        return self._recorded.label if self._recorded else str(self.location)

    @property
    def name(self) -> str:
        """The file's path or URL, as messages show it."""
        return self._source.name

    @property
    def file_size(self) -> int:
        return self._header.file_size

    @property
    def header_length(self) -> int:
        return self._header.header_length

    @property
    def data_start(self) -> int:
        return self._header.data_start

    @property
    def stored_blob(self) -> int:
        """Bytes the data blob takes in the file (compressed size for a compressed file)."""
        return self._header.stored_blob

    @property
    def is_compressed(self) -> bool:
        return self._header.is_compressed

    @property
    def has_checksum(self) -> bool:
        return self._header.has_checksum

    @property
    def mapped(self) -> bool:
        return self._map is not None

    @property
    def files_at_once(self) -> int:
        """How many files of one checkpoint to read at once (`Source.files_at_once`)."""
        return self._source.files_at_once

    @property
    def head(self) -> bytes:
        """The file's first data_start bytes: prefix, header and padding."""
        return self._head

    def close(self) -> None:
        """Closes the file; later calls raise ValueError. Arrays and tensors already
        handed out stay valid: the mapping goes with the last of them (never unmapped
        here, since torch's views of it hold no buffer export that would stop that)."""
        self._closed = True
        self._close_measures()
        self._source.close()
        self._blob = None
        self._map = None

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _open(self) -> Any:
        if self._closed:
            raise ValueError("quillstore: the file is closed")
        return self._header

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and name in self._open()

    def keys(self) -> list[str]:
        return self._open().keys()  # type: ignore[no-any-return]

    def metadata(self) -> dict[str, str]:
        return self._open().metadata()  # type: ignore[no-any-return]

    def row(self, name: str) -> Row:
        """(dtype, shape, begin, end, metadata) of one tensor as stored."""
        table = self._table
        if table is None:
            # One call into the core for every tensor: a file of many small tensors
            # would otherwise spend its load asking for them one by one.
            table = self._table = {row[0]: (row[1], list(row[2]), row[3], row[4], row[5])
                                   for row in self._open().tensors()}
        self._open()
        try:
            return table[name]
        except (KeyError, TypeError):
            try:
                with core_errors():
                    self._header.info(name)  # the core's error for a name it lacks
            except (QuillStoreError, OSError) as exc:
                raise named(exc, self.about) from None
            raise

    def logical(self, name: str) -> _logical.Logical | None:
        """The logical type tensor `name` is stored for, if any."""
        dtype, shape, _, _, metadata = self.row(name)
        return _logical.recorded(name, dtype, shape, metadata)

    def info(self, name: str) -> dict[str, Any]:
        """dtype, shape (the logical ones), data_offsets, nbytes and metadata of one tensor."""
        dtype, shape, begin, end, metadata = self.row(name)
        t = _logical.recorded(name, dtype, shape, metadata)
        return {"name": name, "dtype": t.name if t else dtype,
                "shape": _logical.shape_of(t, shape) if t else shape,
                "data_offsets": (begin, end), "nbytes": end - begin, "metadata": metadata}

    # -- reading bytes ----------------------------------------------------------------

    def _read(self, pieces: list[Piece]) -> None:
        """Fills every piece; offsets are the blob's plus `_base` (the file's for an
        uncompressed file, the decompressed blob's for a compressed one). The first
        read of a file still to be verified reads and hashes all of it."""
        self._open()
        try:
            self._read_pieces(pieces)
        except (QuillStoreError, OSError) as exc:
            tensors = {p.name for p in pieces}
            raise named(exc, self.about, tensors.pop() if len(tensors) == 1 else None) \
                from None

    def _read_pieces(self, pieces: list[Piece]) -> None:
        if self._blob is not None:
            blob = memoryview(self._blob)
            for p in pieces:
                if p.length:
                    memoryview(p.dest).cast("B")[:p.length] = blob[p.offset:p.offset + p.length]
        elif self._pending:
            fetch_verified(self._source, self._regions, self._head, pieces, self._recorded)
            self._pending = False
        else:
            fetch(self._source, pieces)

    def _resident(self, ranges: list[tuple[int, int]]) -> bool:
        """Whether the page cache seems to hold the file's byte ranges (a sample of
        them): views of a cached file are faulted in faster without read-ahead advice."""
        resident = getattr(self._source, "resident", None)
        return bool(resident(ranges)) if resident is not None else False

    @property
    def _base(self) -> int:
        return 0 if self._blob is not None else self.data_start

    def read(self, pieces: list[Piece]) -> None:
        """Fills pieces given by their offsets in an uncompressed file, all in one plan."""
        if self._blob is not None:
            raise ValueError("quillstore: a compressed file is read by tensor, not by offset")
        self._read(pieces)

    def read_into(self, name: str, out: Any, offset: int = 0) -> None:
        """Bytes [offset, offset + len(out)) of tensor `name` into `out`, a writable
        C-contiguous buffer."""
        _, _, begin, end, _ = self.row(name)
        view = memoryview(out).cast("B")
        if offset < 0 or view.nbytes > end - begin - offset:
            raise ValueError(f"quillstore: cannot read {view.nbytes} bytes at offset {offset} "
                             f"of tensor {name!r}, which has {end - begin} bytes")
        self._read([Piece(self._base + begin + offset, view.nbytes, view, name)])

    def read_parts(self, parts: list[tuple[str, int, Any]]) -> None:
        """Bytes of tensors into the caller's buffers, all in one plan: each part is
        (name, offset in the tensor, a writable C-contiguous buffer), read from that
        offset for the buffer's length. A file still to be verified is hashed whole
        by this call, which raises after the buffers were filled if it differs."""
        pieces = []
        for name, offset, out in parts:
            _, _, begin, end, _ = self.row(name)
            view = memoryview(out).cast("B")
            if offset < 0 or view.nbytes > end - begin - offset:
                raise ValueError(f"quillstore: cannot read {view.nbytes} bytes at offset "
                                 f"{offset} of tensor {name!r}, which has {end - begin} bytes")
            pieces.append(Piece(self._base + begin + offset, view.nbytes, view, name))
        self._read(pieces)

    def copy_of(self, name: str) -> bytearray:
        """The tensor's stored bytes, read into memory of their own."""
        _, _, begin, end, _ = self.row(name)
        out = bytearray(end - begin)
        self._read([Piece(self._base + begin, end - begin, out, name)])
        return out

    def verify_footer(self) -> bool:
        """Checks the file's SHA-256 footer over the stored bytes, read once more;
        False when the file has none. Raises the mismatch."""
        if not self.has_checksum:
            return False
        self._open()
        fetch_verified(self._source, self._regions, self._head, [])
        return True
