"""An open file whose tensors come out as NumPy arrays or torch tensors, wherever the
file lives: a local path, a URL, or a path in a file system or store (`_location`).

The prefix and header come through `_opening`: at most two reads, checked by the core.
Copies are read by the planner (`quillstore.sources.fetch`) straight into the arrays
handed out, each allocated once: every tensor of a call is planned together, touching
ranges joined, long ones cut into blocks, and the blocks read by a pool of threads —
positional reads for a local file, range requests for a remote one. A compressed
file's tensors are copied out of its decompressed blob.

A local uncompressed file read with mapping=True is also mapped privately
(copy-on-write), so arrays can view it without copying, stay writable, and never write
back to it. mapping=False never maps the file and hands out copies only: the choice for
network file systems, where faulting a mapping in page by page is slow.

verify=True checks the footer's SHA-256 over every stored byte before any tensor is
handed out: while opening, or, with verify_later=True, in the same pass that reads the
first tensors (the bulk loads), so the file is read once.

Tensors of a logical type (FP8, FP4: see `_logical`) come out as that type, and `info`
and `stats` describe them as such.
"""
from __future__ import annotations

import mmap
import os
from collections.abc import Iterable, Mapping
from typing import Any

import _qsengine

from . import _convert, _dtypes, _logical
from ._deps import require
from ._destinations import Empty, numpy_empty, torch_empty
from ._errors import core_errors
from ._location import Location, location
from ._opening import FIRST_READ, Recorded, fetch_verified, open_source_file, verifiable
from .sources import Piece, fetch

# Host memory a load onto another device fills before moving it there.
_DEVICE_BATCH = 256 << 20


def fspath(path: Any) -> str:
    """Paths may be str, bytes or os.PathLike; the extension takes str."""
    return os.fsdecode(path)


# (dtype, shape, begin, end, metadata) of one tensor.
Row = tuple[str, list[int], int, int, dict[str, str]]


class Reader:
    def __init__(self, target: Any, verify: bool = False, *, mapping: bool = True,
                 storage_options: Mapping[str, Any] | None = None, filesystem: Any = None,
                 verify_later: bool = False, recorded: Recorded | None = None) -> None:
        self.location: Location = location(target, storage_options, filesystem)
        self._source = self.location.open(head=FIRST_READ)
        self._recorded = recorded
        try:
            opened = open_source_file(self._source, verify=verify, recorded=recorded)
            self._header = opened.header
            self._regions = opened.regions
            self._head = opened.head
            self._blob = opened.blob
            self._map: mmap.mmap | None = None
            self._closed = False
            self._table: dict[str, Row] | None = None
            # An uncompressed file's digest is checked over the stored bytes by the
            # first read (or here), a compressed one's was while it was fetched.
            self._pending = (verify and verifiable(self._regions, recorded)
                             and not opened.verified)
            if self._pending and not verify_later:
                self._read([])
            if mapping and self._blob is None and not self._source.remote:
                self._map = self._source.map()  # type: ignore[attr-defined]
        except BaseException:
            self._source.close()
            raise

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
    def head(self) -> bytes:
        """The file's first data_start bytes: prefix, header and padding."""
        return self._head

    def close(self) -> None:
        """Closes the file; later calls raise ValueError. Arrays and tensors already
        handed out stay valid: the mapping goes with the last of them (never unmapped
        here, since torch's views of it hold no buffer export that would stop that)."""
        self._closed = True
        self._source.close()
        self._blob = None
        self._map = None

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
        return self._info(name)

    def _info(self, name: str) -> Row:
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
            with core_errors():
                self._header.info(name)  # the core's error for a name it lacks
            raise

    def logical(self, name: str) -> _logical.Logical | None:
        """The logical type tensor `name` is stored for, if any."""
        dtype, shape, _, _, metadata = self._info(name)
        return _logical.recorded(name, dtype, shape, metadata)

    def info(self, name: str) -> dict[str, Any]:
        """dtype, shape (the logical ones), data_offsets, nbytes and metadata of one tensor."""
        dtype, shape, begin, end, metadata = self._info(name)
        t = _logical.recorded(name, dtype, shape, metadata)
        return {"name": name, "dtype": t.name if t else dtype,
                "shape": _logical.shape_of(t, shape) if t else shape,
                "data_offsets": (begin, end), "nbytes": end - begin, "metadata": metadata}

    # -- reading --------------------------------------------------------------------

    def _read(self, pieces: list[Piece]) -> None:
        """Fills every piece; offsets are the blob's plus `_base` (the file's for an
        uncompressed file, the decompressed blob's for a compressed one). The first
        read of a file still to be verified reads and hashes all of it."""
        self._open()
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

    @property
    def _base(self) -> int:
        return 0 if self._blob is not None else self.data_start

    def _copies(self, names: Iterable[str], empty: Empty) -> dict[str, Any]:
        """Each tensor of `names` read into a fresh array or tensor, all in one plan."""
        out: dict[str, Any] = {}
        pieces = []
        base = self._base
        for name in names:
            dtype, shape, begin, end, _ = self._info(name)
            obj, flat = empty(dtype, shape)
            out[name] = obj
            pieces.append(Piece(base + begin, end - begin, flat, name))
        self._read(pieces)
        return out

    def read(self, pieces: list[Piece]) -> None:
        """Fills pieces given by their offsets in an uncompressed file, all in one plan."""
        if self._blob is not None:
            raise ValueError("quillstore: a compressed file is read by tensor, not by offset")
        self._read(pieces)

    def read_into(self, name: str, out: Any, offset: int = 0) -> None:
        """Bytes [offset, offset + len(out)) of tensor `name` into `out`, a writable
        C-contiguous buffer."""
        _, _, begin, end, _ = self._info(name)
        view = memoryview(out).cast("B")
        if offset < 0 or view.nbytes > end - begin - offset:
            raise ValueError(f"quillstore: cannot read {view.nbytes} bytes at offset {offset} "
                             f"of tensor {name!r}, which has {end - begin} bytes")
        self._read([Piece(self._base + begin + offset, view.nbytes, view, name)])

    def digest(self, name: str) -> int:
        """The XXH3-64 of the tensor's bytes, as `_qsengine.File.digest` gives it."""
        with core_errors():
            return _qsengine.digest(self._copy_of(name))

    def _copy_of(self, name: str) -> bytearray:
        _, _, begin, end, _ = self._info(name)
        out = bytearray(end - begin)
        self._read([Piece(self._base + begin, end - begin, out, name)])
        return out

    def raw(self, name: str) -> memoryview:
        """The tensor's bytes: a view of the mapping, or a copy."""
        _, _, begin, end, _ = self._info(name)
        if self._map is not None:
            start = self.data_start + begin
            return memoryview(self._map)[start:start + end - begin]
        return memoryview(self._copy_of(name))

    def stats(self, name: str) -> dict[str, Any]:
        """Statistics of one tensor, computed from its bytes (the decoded elements of a
        logical type). The bytes are read into memory first, so a file that shrinks
        meanwhile is an I/O error rather than a fault in a mapping."""
        t = self.logical(name)
        if t is not None:
            return _logical.stats(t, self.storage(name, copy=False))
        return self.stored_stats(name)

    def stored_stats(self, name: str, data: Any = None) -> dict[str, Any]:
        """Statistics of one tensor's elements as stored (a logical type's as its storage
        dtype), computed over `data` when the caller holds the bytes already."""
        if data is None:
            data = self._copy_of(name)
        with core_errors():
            return dict(self._open().stats(name, data))

    def read_rows(self, name: str, start: int, stop: int) -> Any:
        """A copy of rows [start, stop) of the stored tensor (not a scalar), read
        without the mapping."""
        np = require("numpy", "reading tensors as NumPy arrays")
        dtype, shape, begin, _, _ = self._info(name)
        out = np.empty((stop - start, *shape[1:]), dtype=_dtypes.numpy_dtype(dtype))
        if out.size:
            row = out[0].nbytes
            self._read([Piece(self._base + begin + start * row, out.nbytes,
                              out.reshape(-1).view(np.uint8), name)])
        return out


    def storage(self, name: str, *, copy: bool) -> Any:
        """A NumPy array of the tensor as stored: a copy read from the file, or a view
        of the mapping (a compressed file's tensors are always copies)."""
        return self.storages([name], copy=copy)[name]

    def storages(self, names: Iterable[str], *, copy: bool) -> dict[str, Any]:
        if self._map is not None and not copy:
            out = {}
            for name in names:
                dtype, shape, begin, _, _ = self._info(name)
                out[name] = _convert.numpy_view(self._map, dtype, shape, self.data_start + begin)
            return out
        return self._copies(names, numpy_empty())

    def array(self, name: str, *, copy: bool) -> Any:
        """A NumPy array of the tensor, of its logical type: a copy read from the file,
        or a view of the mapping (a compressed file's tensors and NumPy's unpacked F4
        are always copies)."""
        return self.arrays([name], copy=copy)[name]

    def arrays(self, names: Iterable[str] | None = None, *, copy: bool) -> dict[str, Any]:
        """`array` of each of `names` (every tensor, in file order, by default); copies
        are read in one plan."""
        stored = self.storages(self.keys() if names is None else names, copy=copy)
        for name, value in stored.items():
            t = self.logical(name)
            if t is not None:
                stored[name] = _logical.numpy_array(t, value)
        return stored

    def tensor(self, name: str, *, copy: bool, device: str = "cpu") -> Any:
        """A torch tensor of the tensor, of its logical type: a view of the mapping
        unless `copy` (a compressed file's tensors are always copies)."""
        return self.tensors([name], copy=copy, device=device)[name]

    def tensors(self, names: Iterable[str] | None = None, *, copy: bool,
                device: str = "cpu") -> dict[str, Any]:
        """`tensor` of each of `names` (every tensor, in file order, by default). Copies
        are read in one plan; for another device in batches of at most _DEVICE_BATCH
        bytes, each moved there before the next is read."""
        names = list(self.keys() if names is None else names)
        if self._map is not None and not copy:
            out = {}
            for name in names:
                dtype, shape, begin, _, _ = self._info(name)
                out[name] = _convert.torch_view(self._map, dtype, shape, self.data_start + begin)
            return self._finish(out, device)
        result: dict[str, Any] = {}
        for batch in self._batches(names, device):
            result.update(self._finish(self._copies(batch, torch_empty()), device))
        return result

    def _batches(self, names: list[str], device: str) -> list[list[str]]:
        if device == "cpu":
            return [names]
        batches: list[list[str]] = [[]]
        used = 0
        for name in names:
            _, _, begin, end, _ = self._info(name)
            n = end - begin
            if batches[-1] and used + n > _DEVICE_BATCH:
                batches.append([])
                used = 0
            batches[-1].append(name)
            used += n
        return batches

    def _finish(self, stored: dict[str, Any], device: str) -> dict[str, Any]:
        for name, t in stored.items():
            logical = self.logical(name)
            if logical is not None:
                t = _logical.torch_tensor(name, logical, t)
            stored[name] = t if device == "cpu" else t.to(device)
        return stored
