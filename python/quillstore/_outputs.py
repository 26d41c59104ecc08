"""The reader's tensors as NumPy arrays and torch tensors: copies read in one plan
into fresh memory (`_fresh`), or views of a private mapping of the file.

A safetensors file's tensors are viewed only where their bytes are aligned to their
element size: the peer's writer pads the header to a multiple of 8, other writers may
not, and the tensors of such a file are copied. A quillstore file's are viewed wherever
they lie, as they always were (its writer packs tensors without padding)."""
from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

import mmap as _mmap

import _qsengine

from . import _convert, _dtypes, _logical
from ._deps import require
from ._fresh import Empty, numpy_empty, torch_empty
from ._opening import SAFETENSORS
from .sources import Piece

if TYPE_CHECKING:
    import mmap

    from ._opening import Row

# Host memory a load onto another device fills before moving it there.
_DEVICE_BATCH = 256 << 20
# Element sizes, as the core states them.
_SIZES = dict(_qsengine.DTYPES)
# The kernel reads at most max(read-ahead window, largest request) per MADV_WILLNEED
# call (read_ahead_kb 128 and max_sectors_kb 512-1280 are common), so a long range is
# advised piece by piece; fewer, larger pieces cost less when the file is cached.
_ADVICE_PIECE = 512 << 10


def _read_ahead(mapping: Any, ranges: list[tuple[int, int]]) -> None:
    """Asks the kernel to read [begin, end) of `mapping` ahead, for every range (joined
    where they touch). Advice only: a refusal changes nothing."""
    page = _mmap.PAGESIZE
    joined: list[list[int]] = []
    for begin, end in sorted(ranges):
        if end <= begin:
            continue
        begin -= begin % page
        if joined and begin <= joined[-1][1]:
            joined[-1][1] = max(joined[-1][1], end)
        else:
            joined.append([begin, end])
    for begin, end in joined:
        for at in range(begin, end, _ADVICE_PIECE):
            try:
                mapping.madvise(_mmap.MADV_WILLNEED, at, min(_ADVICE_PIECE, end - at))
            except (OSError, ValueError):
                return


class Outputs:
    """Part of `Reader`: what it hands out."""

    _map: mmap.mmap | None
    format: str

    if TYPE_CHECKING:
        def row(self, name: str) -> Row: ...
        def keys(self) -> list[str]: ...
        def logical(self, name: str) -> _logical.Logical | None: ...
        def _read(self, pieces: list[Piece]) -> None: ...
        def _resident(self, ranges: list[tuple[int, int]]) -> bool: ...
        @property
        def _base(self) -> int: ...
        @property
        def data_start(self) -> int: ...

    def _copies(self, names: Iterable[str], empty: Empty) -> dict[str, Any]:
        """Each tensor of `names` read into a fresh array or tensor, all in one plan."""
        out: dict[str, Any] = {}
        pieces = []
        base = self._base
        for name in names:
            dtype, shape, begin, end, _ = self.row(name)
            obj, flat = empty(dtype, shape)
            out[name] = obj
            pieces.append(Piece(base + begin, end - begin, flat, name))
        self._read(pieces)
        return out

    def read_rows(self, name: str, start: int, stop: int) -> Any:
        """A copy of rows [start, stop) of the stored tensor (not a scalar), read
        without the mapping."""
        np = require("numpy", "reading tensors as NumPy arrays")
        dtype, shape, begin, _, _ = self.row(name)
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

    def _viewed(self, names: Iterable[str], view: Any, empty: Empty) -> dict[str, Any]:
        """Each of `names` as `view(map, dtype, shape, offset)` of the mapping, or for a
        safetensors file's tensor not aligned to its element size a copy (all such
        copies read in one plan)."""
        assert self._map is not None
        out: dict[str, Any] = {}
        unaligned = []
        viewed = []
        aligning = self.format == SAFETENSORS
        for name in names:
            dtype, shape, begin, end, _ = self.row(name)
            at = self.data_start + begin
            if aligning and at % _SIZES[dtype]:
                out[name] = None  # keeps the order
                unaligned.append(name)
            else:
                out[name] = view(self._map, dtype, shape, at)
                viewed.append((at, self.data_start + end))
        if not self._resident(viewed):
            _read_ahead(self._map, viewed)
        if unaligned:
            out.update(self._copies(unaligned, empty))
        return out

    def storages(self, names: Iterable[str], *, copy: bool) -> dict[str, Any]:
        if self._map is not None and not copy:
            return self._viewed(names, _convert.numpy_view, numpy_empty())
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
            return self._finish(self._viewed(names, _convert.torch_view, torch_empty()), device)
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
            _, _, begin, end, _ = self.row(name)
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
