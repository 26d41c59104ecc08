"""The reader's measures of tensors: statistics, histograms, digests and
comparisons, computed by the core in one pass over the bytes each.

A local uncompressed file opened with mapping is measured where its bytes lie, by the
core's own view of the file (read under its guard, so a file cut short is an I/O error,
not a fault); any other file's tensor is read into memory first, and each thread keeps
the bytes it read last, so the two passes of a histogram (statistics, then the counts
over edges drawn from them) read the tensor once.

A tensor of a logical type (FP8, FP4) is measured by its values, not its U8 storage.
Such an element takes one of at most 256 values: its statistics and histogram follow
from how often each stored byte occurs (`_logical.value_counts`), the core placing each
value in the histogram's bins; a comparison decodes both tensors in bounded chunks to
float32 (`_logical.decoded`), which holds each of those values exactly, for the core's
comparison of values, whose sums are added up here."""
from __future__ import annotations

import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

import _qsengine

from . import _logical
from ._deps import require
from ._errors import QuillStoreError, core_errors, named

if TYPE_CHECKING:
    from ._opening import Row
    from .sources import Source

# Elements measured at a time when a logical type is decoded (a multiple of every
# type's elements per byte).
_STEP = 1 << 20
_SIZES = dict(_qsengine.DTYPES)


def _summed(parts: list[dict[str, Any]]) -> dict[str, Any]:
    """One comparison of the chunks compared one by one: counts and sums added, the
    largest difference the largest of all."""
    out = dict(parts[0])
    for part in parts[1:]:
        for key, value in part.items():
            out[key] = max(out[key], value) if key == "max_abs_diff" else out[key] + value
    return out


def _histogram_of_counts(values: Any, counts: Any, edges: list[float]) -> dict[str, Any]:
    """The histogram of elements taking few values, `counts[i]` of them `values[i]`
    (float32): the core places each value (a pass over one element each), and its
    counts are added as often as it occurs."""
    out: dict[str, Any] = dict(_qsengine.histogram_values("F32", b"", edges))
    for value, count in zip(values, counts.tolist()):
        if count:
            one = _qsengine.histogram_values("F32", value.tobytes(), edges)
            out["counts"] = [x + y * count for x, y in zip(out["counts"], one["counts"])]
            for key in ("below", "above", "nan", "posinf", "neginf", "zeros"):
                out[key] += one[key] * count
    return out


class Measures:
    """Part of `Reader`: what it measures."""

    _source: Source
    _blob: Any
    _map: Any
    _core: _qsengine.File | None
    _last: threading.local

    if TYPE_CHECKING:
        @property
        def about(self) -> str: ...
        def row(self, name: str) -> Row: ...
        def copy_of(self, name: str) -> bytearray: ...
        def storage(self, name: str, *, copy: bool) -> Any: ...
        def logical(self, name: str) -> _logical.Logical | None: ...
        def _open(self) -> Any: ...

    def _init_measures(self) -> None:
        self._core = None
        self._last = threading.local()

    def _close_measures(self) -> None:
        if self._core is not None:
            self._core.close()
            self._core = None

    @contextmanager
    def _about(self, name: str) -> Iterator[None]:
        """Raises what measuring tensor `name` meets naming it and this file."""
        try:
            with core_errors():
                yield
        except (QuillStoreError, OSError) as exc:
            raise named(exc, self.about, name) from None

    def _core_file(self) -> _qsengine.File | None:
        """The core's view of this file, when its bytes can be measured in place."""
        self._open()
        if self._core is None and self._map is not None:
            # The descriptor's own path: the file opened, whatever the name leads to by
            # now.
            self._core = _qsengine.File(self._source.fd_path)  # type: ignore[attr-defined]
        return self._core

    def values(self, name: str) -> Any:
        """The tensor's stored bytes in memory: a view of a compressed file's blob, or a
        copy this thread keeps until it reads another tensor."""
        if self._blob is not None:
            _, _, begin, end, _ = self.row(name)
            return memoryview(self._blob)[begin:end]
        last = getattr(self._last, "held", None)
        if last is not None and last[0] == name:
            return last[1]
        self._last.held = None  # the old bytes go before the new ones come
        data = self.copy_of(name)
        self._last.held = (name, data)
        return data

    def _stored_bytes(self, name: str) -> Any:
        """The tensor's stored bytes as a uint8 NumPy array in its stored shape: the
        bytes `values` keeps, read, never a view of a mapping, which a file cut short
        meanwhile would turn into a fault."""
        np = require("numpy", "measures of FP8 and FP4 tensors")
        return np.frombuffer(self.values(name), np.uint8).reshape(self.row(name)[1])

    def _element_chunks(self, name: str, step: int) -> Iterator[tuple[str, Any]]:
        """(dtype, bytes) of the tensor's elements `step` at a time: a logical type's
        decoded to F32, any other's as stored."""
        t = self.logical(name)
        if t is not None:
            dtype = "F32"
            chunks: Iterator[Any] = _logical.decoded(t, self._stored_bytes(name), step=step)
        else:
            dtype = self.row(name)[0]
            data = memoryview(self.values(name)).cast("B")
            size = step * _SIZES[dtype]
            chunks = (data[first:first + size] for first in range(0, len(data), size))
        empty = True
        for chunk in chunks:
            empty = False
            yield dtype, chunk
        if empty:  # an empty tensor is still measured once, to nothing
            yield dtype, b""

    def stats(self, name: str) -> dict[str, Any]:
        """Statistics of one tensor, computed from its bytes (the decoded elements of a
        logical type)."""
        with self._about(name):
            t = self.logical(name)
            if t is not None:
                return _logical.stats(t, self._stored_bytes(name))
            return self._stored_stats(name)

    def _stored_stats(self, name: str) -> dict[str, Any]:
        core = self._core_file()
        if core is not None:
            return dict(core.stats(name))
        return dict(self._open().stats(name, self.values(name)))

    def histogram(self, name: str, edges: list[float]) -> dict[str, Any]:
        """Counts of the tensor's elements (a logical type's decoded) over `edges` (see
        `_qsengine.histogram`)."""
        with self._about(name):
            t = self.logical(name)
            if t is not None:
                return _histogram_of_counts(*_logical.value_counts(t, self._stored_bytes(name)),
                                            edges)
            core = self._core_file()
            if core is not None:
                return dict(_qsengine.histogram(core, name, edges))
            return dict(_qsengine.histogram_values(self.row(name)[0], self.values(name), edges))

    def digest(self, name: str) -> int:
        """The XXH3-64 of the tensor's stored bytes."""
        with self._about(name):
            core = self._core_file()
            if core is not None:
                return core.digest(name)
            return _qsengine.digest(self.copy_of(name))

    def compare(self, name: str, other: Measures, other_name: str) -> dict[str, Any]:
        """How far `other`'s tensor `other_name` is from this one's `name` (see
        `_qsengine.compare`); a logical type is compared by its decoded values."""
        with self._about(name):
            if self.logical(name) is not None or other.logical(other_name) is not None:
                return _summed([dict(_qsengine.compare_values(da, a, db, b))
                                for (da, a), (db, b) in zip(
                                    self._element_chunks(name, _STEP),
                                    other._element_chunks(other_name, _STEP))])
            mine, theirs = self._core_file(), other._core_file()
            if mine is not None and theirs is not None:
                return dict(_qsengine.compare(mine, name, theirs, other_name))
            return dict(_qsengine.compare_values(self.row(name)[0], self.values(name),
                                                 other.row(other_name)[0],
                                                 other.values(other_name)))
