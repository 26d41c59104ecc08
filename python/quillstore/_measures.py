"""The reader's measures of tensors: statistics, histograms, digests and
comparisons, computed by the core in one pass over the bytes each.

A local uncompressed file opened with mapping is measured where its bytes lie, by the
core's own view of the file (read under its guard, so a file cut short is an I/O error,
not a fault); any other file's tensor is read into memory first, and each thread keeps
the bytes it read last, so the two passes of a histogram (statistics, then the counts
over edges drawn from them) read the tensor once."""
from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Any

import _qsengine

from . import _logical
from ._errors import core_errors

if TYPE_CHECKING:
    from ._opening import Row
    from .sources import Source


class Measures:
    """Part of `Reader`: what it measures."""

    _source: Source
    _blob: Any
    _map: Any
    _core: _qsengine.File | None
    _last: threading.local

    if TYPE_CHECKING:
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

    def _core_file(self) -> _qsengine.File | None:
        """The core's view of this file, when its bytes can be measured in place."""
        self._open()
        if self._core is None and self._map is not None:
            with core_errors():
                # The descriptor's own path: the file opened, whatever the name leads
                # to by now.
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

    def stats(self, name: str) -> dict[str, Any]:
        """Statistics of one tensor, computed from its bytes (the decoded elements of a
        logical type)."""
        t = self.logical(name)
        if t is not None:
            return _logical.stats(t, self.storage(name, copy=False))
        return self.stored_stats(name)

    def stored_stats(self, name: str) -> dict[str, Any]:
        """Statistics of one tensor's elements as stored (a logical type's as its
        storage dtype)."""
        core = self._core_file()
        with core_errors():
            if core is not None:
                return dict(core.stats(name))
            return dict(self._open().stats(name, self.values(name)))

    def histogram(self, name: str, edges: list[float]) -> dict[str, Any]:
        """Counts of the tensor's stored elements over `edges` (see
        `_qsengine.histogram`)."""
        core = self._core_file()
        with core_errors():
            if core is not None:
                return dict(_qsengine.histogram(core, name, edges))
            return dict(_qsengine.histogram_values(self.row(name)[0], self.values(name), edges))

    def digest(self, name: str) -> int:
        """The XXH3-64 of the tensor's stored bytes."""
        core = self._core_file()
        with core_errors():
            if core is not None:
                return core.digest(name)
            return _qsengine.digest(self.copy_of(name))

    def compare(self, name: str, other: Measures, other_name: str) -> dict[str, Any]:
        """How far `other`'s tensor `other_name` is from this one's `name` (see
        `_qsengine.compare`)."""
        mine, theirs = self._core_file(), other._core_file()
        with core_errors():
            if mine is not None and theirs is not None:
                return dict(_qsengine.compare(mine, name, theirs, other_name))
            return dict(_qsengine.compare_values(self.row(name)[0], self.values(name),
                                                 other.row(other_name)[0],
                                                 other.values(other_name)))
