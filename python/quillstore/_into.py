"""Reading tensors into memory the caller already has: NumPy arrays, torch tensors on
the cpu, or any writable C-contiguous buffer.

Every destination is checked against what the file holds (dtype, shape, size) before
any byte is read, and then all of them are filled by the Reader in one plan, straight
into their memory: parallel positional reads locally, range requests remotely.

A compressed file's stored bytes are read front to back in `_STORED_CHUNK` blocks (the
next one read while this one is decoded) and decoded straight into the destinations;
bytes nobody asked for are decoded into a small scratch buffer and dropped. Memory stays
bounded whatever the file's size: two blocks, the scratch and the decoder's window.
The stream is decoded to its end and refused past the header's largest end offset and
1 MiB, as opening refuses it.

With verify=True the file's digest is computed while the bytes stream in, reading the
bytes nobody asked for too; a mismatch raises once everything was read, so the
destinations may then hold the damaged bytes: nothing of the call may be used when it
raised. So may a compressed file whose stream turns out damaged or too short.
"""
from __future__ import annotations

import hashlib
import sys
from collections.abc import Mapping
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import _qsengine

from . import _dtypes, _logical
from ._errors import QuillStoreError, core_errors, named, with_kind
from ._location import Location, location
from ._names import single_file
from ._opening import (FIRST_READ, FOOTER, PREFIX, Row, checksum_error, first_bytes,
                       is_safetensors, quillstore_head, read_bytes)
from ._reader import Reader
from .sources import Piece, Source, fetch


def read_into(path_or_url: Any, destinations: Mapping[str, Any],
              storage_options: Mapping[str, Any] | None = None, verify: bool = False, *,
              filesystem: Any = None) -> None:
    """Read each named tensor of a file into its destination.

    `destinations` maps tensor names to a NumPy array or a cpu torch tensor of the
    tensor's dtype and shape (C-contiguous and writable), or to a writable
    C-contiguous buffer (bytearray, memoryview, ...) of exactly the tensor's stored
    bytes. Every destination is checked before any byte is written: a name the file
    lacks is a QuillStoreError, a destination of the wrong dtype, shape or size a
    ValueError, something that is no destination a TypeError.

    `path_or_url` is a local path or a URL, or with `filesystem` the path inside it
    (see `quillstore.load`). With `verify=True` the file's digest is checked over
    every stored byte in the same pass; on a mismatch the call raises after the
    destinations were written, and what they hold must not be used.
    """
    if not isinstance(destinations, Mapping):
        raise TypeError(f"quillstore: destinations is a dict of names to arrays, tensors "
                        f"or buffers, not {type(destinations).__name__}")
    where = single_file(location(path_or_url, storage_options, filesystem))
    source, stream = opened(where)
    if stream is None:  # read by a Reader of the source already open, which owns it
        reader = Reader(where, verify, mapping=False, verify_later=True, source=source)
        try:
            fill(reader, destinations)
        finally:
            reader.close()
        return
    try:
        stream.fill(destinations, verify)
    except (QuillStoreError, OSError) as exc:
        raise named(exc, where) from None  # as the Reader names its file
    finally:
        source.close()


def opened(where: Location) -> tuple[Source, _Inflated | None]:
    """The location opened once, and `inflated` of it; the caller closes the source or
    hands it to a Reader. Errors name the file as a Reader does."""
    source = where.open(head=FIRST_READ)
    try:
        return source, inflated(source)
    except BaseException as exc:
        source.close()
        if isinstance(exc, (QuillStoreError, OSError)):
            raise named(exc, where) from None
        raise


def inflated(source: Source) -> _Inflated | None:
    """A compressed file opened to be decoded straight into destinations; None for any
    other file (a safetensors file is never compressed), which a Reader reads."""
    first = first_bytes(source)
    if is_safetensors(first, source.size):
        return None
    head, regions = quillstore_head(source, first)
    return _Inflated(source, head, regions) if regions["is_compressed"] else None


def fill(reader: Reader, destinations: Mapping[str, Any]) -> None:
    """Checks every destination, then reads all of them in one plan."""
    parts = [(name, 0, target(reader, name, out)) for name, out in destinations.items()]
    reader.read_parts(parts)



# Stored bytes of a compressed file read at a time, and the most bytes nobody asked for
# decoded at a time.
_STORED_CHUNK = 8 << 20
_SCRATCH = 1 << 20
# What a blob may hold past its largest end offset (the core's limit for opening).
_TRAILING = 1 << 20
_NO_LIMIT = (1 << 64) - 1


class _Inflated:
    """A compressed file whose tensors are decoded straight into their destinations."""

    def __init__(self, source: Source, head: bytes, regions: Any) -> None:
        self.source, self.head, self.regions = source, head, regions
        self.name = source.name
        with core_errors():
            # Offsets are checked against the decoded blob once its length is known.
            self.header = _qsengine.parse_header(head, source.size, _NO_LIMIT)
        self.rows: dict[str, Row] = {t[0]: (t[1], list(t[2]), t[3], t[4], t[5])
                                     for t in self.header.tensors()}

    def __contains__(self, name: object) -> bool:
        return name in self.rows

    def keys(self) -> list[str]:
        return list(self.rows)

    def metadata(self) -> dict[str, str]:
        return self.header.metadata()

    def row(self, name: str) -> Row:
        if name not in self.rows:
            raise missing(self, name)
        return self.rows[name]

    def logical(self, name: str) -> _logical.Logical | None:
        dtype, shape, _, _, metadata = self.row(name)
        return _logical.recorded(name, dtype, shape, metadata)

    def fill(self, destinations: Mapping[str, Any], verify: bool) -> None:
        """Checks every destination, then decodes the file into all of them."""
        self.stream([(name, 0, target(self, name, out))
                     for name, out in destinations.items()], verify)

    def stream(self, parts: list[tuple[str, int, memoryview]], verify: bool) -> None:
        """Decodes the whole stream once, each part (name, offset in the tensor, buffer)
        receiving its bytes as they come; with `verify` the footer's digest is
        checked over the stored bytes read."""
        windows = _Windows([(self.rows[name][2] + offset, view)
                            for name, offset, view in parts])
        largest = max((row[3] for row in self.rows.values()), default=0)
        inflater = _qsengine.Inflater(largest + _TRAILING)
        start = self.regions["data_start"]
        stored = self.regions["stored_blob"]
        digest = None
        if verify and self.regions["has_checksum"]:
            digest = hashlib.sha256(memoryview(self.head)[PREFIX:start])
        with ThreadPoolExecutor(1, "quillstore-inflate") as pool:
            buffers = [bytearray(min(_STORED_CHUNK, stored)) for _ in range(2)]

            def read(i: int, offset: int) -> memoryview:
                n = min(_STORED_CHUNK, start + stored - offset)
                view = memoryview(buffers[i])[:n]
                fetch(self.source, [Piece(offset, n, view)])
                return view
            offsets = list(range(start, start + stored, _STORED_CHUNK))
            ahead = pool.submit(read, 0, offsets[0]) if offsets else None
            failed: BaseException | None = None
            for k in range(len(offsets)):
                assert ahead is not None
                chunk = ahead.result()
                ahead = pool.submit(read, (k + 1) % 2, offsets[k + 1]) \
                    if k + 1 < len(offsets) else None
                if digest is not None:
                    digest.update(chunk)
                if failed is None:
                    failed = _decoding(windows, inflater, chunk, digest is not None)
            if failed is None:
                failed = _decoding(windows, inflater, None, digest is not None)
        if digest is not None:
            footer = read_bytes(self.source, start + stored, FOOTER, "the footer")
            # A damaged stream is reported as the digest's mismatch, as opening does.
            if digest.digest() != bytes(footer):
                raise checksum_error(self.source)
        if failed is not None:
            raise failed
        with core_errors():
            _qsengine.parse_header(self.head, self.source.size, inflater.produced)


def _decoding(windows: _Windows, inflater: Any, chunk: memoryview | None,
              later: bool) -> BaseException | None:
    """Decodes `chunk` (None: the end of the stream); a fault is returned when `later`
    (a digest is still to be checked), else raised."""
    try:
        with core_errors():
            if chunk is None:
                windows.decode(inflater, memoryview(b""))
                inflater.finish()
            else:
                windows.decode(inflater, chunk)
    except QuillStoreError as exc:
        if not later:
            raise
        return exc
    return None


class _Windows:
    """Where the decoded bytes go: from the cursor (bytes decoded so far) up to the next
    place a destination begins or ends, into the one destination that holds them, or
    into scratch when none does (dropped) or several do (copied into each)."""

    def __init__(self, pieces: list[tuple[int, memoryview]]) -> None:
        self.pieces = sorted(((begin, view) for begin, view in pieces if view.nbytes),
                             key=lambda p: p[0])
        self.taken = 0             # pieces[:taken] have begun
        self.active: list[tuple[int, memoryview]] = []
        self.bounds = sorted({b for begin, view in self.pieces
                              for b in (begin, begin + view.nbytes)})
        self.next = 0              # index in bounds of the next boundary past the cursor
        self.cursor = 0
        self.scratch = memoryview(bytearray(_SCRATCH))

    def _holding(self) -> list[tuple[int, memoryview]]:
        """The destinations that hold the byte at the cursor (pieces sorted by begin)."""
        c = self.cursor
        while self.taken < len(self.pieces) and self.pieces[self.taken][0] <= c:
            self.active.append(self.pieces[self.taken])
            self.taken += 1
        self.active = [(b, v) for b, v in self.active if b + v.nbytes > c]
        return list(self.active)

    def decode(self, inflater: Any, chunk: memoryview) -> None:
        """Decodes `chunk` (empty: what the decoder still holds) to the destinations."""
        pos = 0
        holding = self._holding()
        while pos < chunk.nbytes or inflater.pending:
            while self.next < len(self.bounds) and self.bounds[self.next] <= self.cursor:
                self.next += 1
            room = (self.bounds[self.next] - self.cursor if self.next < len(self.bounds)
                    else _SCRATCH)
            if len(holding) == 1:
                begin, view = holding[0]
                at = self.cursor - begin
                out = view[at:at + room]
            else:
                out = self.scratch[:min(room, _SCRATCH)]
            used, made = inflater.inflate(chunk[pos:], out)
            pos += used
            if len(holding) > 1:
                for begin, view in holding:
                    at = self.cursor - begin
                    view[at:at + made] = out[:made]
            self.cursor += made
            if self.next < len(self.bounds) and self.cursor >= self.bounds[self.next]:
                holding = self._holding()
            if not used and not made:
                break


def missing(reader: Any, name: Any) -> QuillStoreError:
    return with_kind("TensorNotFound", f"quillstore: tensor {name!r} not found in "
                                       f"{reader.name}")


def target(reader: Any, name: Any, out: Any) -> memoryview:
    """The bytes of `out` that receive tensor `name`, once it proved to fit."""
    if not isinstance(name, str):
        raise TypeError(f"quillstore: tensor names are str, not {type(name).__name__}")
    if name not in reader:
        raise missing(reader, name)
    dtype, shape, begin, end, metadata = reader.row(name)
    nbytes = end - begin
    logical = _logical.recorded(name, dtype, shape, metadata)
    held = f"tensor {name!r} of {reader.name} ({logical.name if logical else dtype} {shape})"
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(out, torch.Tensor):
        return _torch_target(torch, held, dtype, shape, logical, out)
    np = sys.modules.get("numpy")
    if np is not None and isinstance(out, np.ndarray):
        return _numpy_target(np, held, dtype, shape, logical, out)
    try:
        view = memoryview(out)
    except TypeError:
        raise TypeError(f"quillstore: cannot read {held} into a {type(out).__name__}: give a "
                        "NumPy array, a torch tensor or a writable buffer") from None
    if view.readonly:
        raise ValueError(f"quillstore: cannot read {held} into a read-only "
                         f"{type(out).__name__}")
    if not view.c_contiguous:
        raise ValueError(f"quillstore: cannot read {held} into a {type(out).__name__} that "
                         "is not C-contiguous")
    if view.nbytes != nbytes:
        raise ValueError(f"quillstore: cannot read {held}, {nbytes} bytes, into a "
                         f"{type(out).__name__} of {view.nbytes} bytes")
    return view.cast("B") if view.nbytes else memoryview(bytearray())


def _refused(held: str, what: str, why: str) -> ValueError:
    return ValueError(f"quillstore: cannot read {held} into {what}: {why}")


def _same_kind(held: str, what: str, out: Any, want: Any, shape: list[int]) -> None:
    """Refuses an array or tensor `out` whose dtype is not `want` or shape not `shape`."""
    if out.dtype != want:
        raise _refused(held, what, f"the dtype must be {want}")
    if list(out.shape) != shape:
        raise _refused(held, what, f"the shape must be {shape}")


def _numpy_target(np: Any, held: str, dtype: str, shape: list[int],
                  logical: _logical.Logical | None, out: Any) -> memoryview:
    what = f"a {out.dtype} NumPy array of shape {list(out.shape)}"
    if logical is not None:
        if logical.per_byte > 1:
            raise _refused(held, what, "NumPy holds F4 unpacked, one element a byte; read "
                                       "it into a uint8 array of the stored shape or a buffer")
        want = np.dtype(_logical._ml_type(logical))
    else:
        want = _dtypes.numpy_dtype(dtype)
    _same_kind(held, what, out, want, shape)
    if not out.flags.writeable:
        raise _refused(held, what, "it is read-only")
    if not out.flags.c_contiguous:
        raise _refused(held, what, "it is not C-contiguous")
    return memoryview(out.reshape(-1).view(np.uint8))


def _torch_target(torch: Any, held: str, dtype: str, shape: list[int],
                  logical: _logical.Logical | None, out: Any) -> memoryview:
    what = f"a {out.dtype} torch tensor of shape {list(out.shape)} on {out.device}"
    if logical is not None:
        want = getattr(torch, logical.torch_name, None)
        if want is None:
            raise _refused(held, what, f"torch {torch.__version__} has no type for "
                                       f"{logical.name} ({logical.torch_name})")
    else:
        want = _dtypes.torch_dtype(dtype)
    _same_kind(held, what, out, want, shape)
    if out.device.type != "cpu":
        raise _refused(held, what, "only cpu tensors are filled in place (quillstore.torch."
                                   "load_model copies to other devices)")
    if not out.is_contiguous():
        raise _refused(held, what, "it is not contiguous")
    if out.is_conj() or out.is_neg():
        raise _refused(held, what, "it is a lazily conjugated or negated view")
    flat = out.detach().reshape(-1)
    if flat.numel() == 0:
        return memoryview(bytearray())
    return memoryview(flat.view(torch.uint8).numpy())
