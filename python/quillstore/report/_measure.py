"""The figures of a checkpoint's tensors, summed over their pieces: the
statistics, a histogram over edges chosen from them, and, for two
checkpoints, how far each tensor moved. All of it computed by the core in
one pass over the bytes per measure."""
from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterable
from concurrent.futures import ThreadPoolExecutor
from typing import Any, TypeVar

import _qsengine

from .._errors import core_errors
from ._sources import Piece, Tensor

__all__ = ["DEFAULT_BINS", "MAX_BINS", "check_bins", "summarize", "compare", "edges_for", "shared_edges", "in_parallel"]

DEFAULT_BINS = 64
# More bins than a page or a terminal line can show apart; every tensor's counts
# travel in the report's page.
MAX_BINS = 1024
INTEGER_TYPES = frozenset({"BOOL", "U8", "I8", "U16", "I16", "I32", "U32", "I64", "U64"})

T = TypeVar("T")
R = TypeVar("R")


def in_parallel(work: Callable[[T], R], items: Iterable[T], workers: int | None = None) -> list[R]:
    """work(item) for every item, in order. The core releases the interpreter
    lock while it reads, so threads use every core."""
    items = list(items)
    workers = workers or min(4, os.cpu_count() or 1)
    if workers <= 1 or len(items) <= 1:
        return [work(i) for i in items]
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(work, items))


def check_bins(bins: int) -> int:
    """`bins` when it is a histogram's number of bins we draw, else ValueError."""
    if not 1 <= bins <= MAX_BINS:
        raise ValueError(f"quillstore: the number of histogram bins must be from 1 to "
                         f"{MAX_BINS}, got {bins}")
    return bins


def edges_for(lo: float, hi: float, dtype: str, bins: int) -> list[float]:
    """Bin edges over [lo, hi]: one bin per value for an integer type with no
    more values than bins, else `bins` equal bins; a single bin around a
    constant; [0, 1] when there is no finite value at all."""
    if not (math.isfinite(lo) and math.isfinite(hi)):
        return [0.0, 1.0]
    if dtype in INTEGER_TYPES and hi - lo < bins:
        return [lo - 0.5 + k for k in range(int(hi - lo) + 2)]
    if lo == hi:
        return [lo - 0.5, hi + 0.5] if lo - 0.5 < hi + 0.5 else [lo, hi]
    # lo * (1 - t) + hi * t never overflows, whatever the range.
    edges = [lo] + [lo * (1 - k / bins) + hi * (k / bins) for k in range(1, bins)] + [hi]
    for k in range(1, len(edges)):  # rounding must never make an edge go back
        edges[k] = max(edges[k], edges[k - 1])
    return edges


def _combine(parts: list[dict[str, Any]]) -> dict[str, Any]:
    """The statistics of a tensor from those of its pieces."""
    if len(parts) == 1:
        s = dict(parts[0])
        s.pop("shape", None)
        s.pop("nbytes", None)
        return s
    count = sum(p["count"] for p in parts)
    total = sum(p["mean"] * p["count"] for p in parts)
    squares = sum(p["count"] * (p["stddev"] ** 2 + p["mean"] ** 2) for p in parts)
    mins = [p["min"] for p in parts if math.isfinite(p["min"])]
    maxs = [p["max"] for p in parts if math.isfinite(p["max"])]
    mean = total / count if count else 0.0
    variance = squares / count - mean * mean if count else 0.0
    return {"dtype": parts[0]["dtype"], "count": count,
            "min": min(mins) if mins else math.nan, "max": max(maxs) if maxs else math.nan,
            "mean": mean, "stddev": math.sqrt(variance) if variance > 0 else 0.0,
            "nnz": sum(p["nnz"] for p in parts)}


def stats_of(t: Tensor) -> dict[str, Any]:
    """The tensor's statistics (of the decoded values of a logical type)."""
    return _combine([p.file.stats(p.item) for p in t.pieces])


def tensor_stats(t: Tensor) -> dict[str, Any]:
    """dtype, shape, nbytes and the statistics of a tensor, as a file's tensor's are
    given; a tensor stored as raw bytes of a type nothing decodes has `opaque` (why)
    instead of statistics."""
    about = {"dtype": t.dtype, "shape": t.shape, "nbytes": t.nbytes}
    return {**about, "opaque": t.opaque} if t.opaque else {**about, **stats_of(t)}


def histogram_of(t: Tensor, edges: list[float]) -> dict[str, Any]:
    """The tensor's histogram over `edges`: the sum of its pieces' ones."""
    total: dict[str, Any] = {}
    for p in t.pieces:
        h = p.file.histogram(p.item, edges)
        if not total:
            total = h
            continue
        total["counts"] = [x + y for x, y in zip(total["counts"], h["counts"])]
        for key in ("below", "above", "nan", "posinf", "neginf", "zeros"):
            total[key] += h[key]
    return total


def summarize(t: Tensor, bins: int = DEFAULT_BINS, edges: list[float] | None = None,
              stats: dict[str, Any] | None = None) -> dict[str, Any] | None:
    """Statistics and histogram of one tensor (None when its values are
    stored as raw bytes of a type the core does not decode). The histogram
    uses `edges` when given, else edges from the tensor's own range."""
    if t.opaque is not None:
        return None
    stats = stats or stats_of(t)
    if edges is None:
        edges = edges_for(stats["min"], stats["max"], t.dtype, bins)
    return {"stats": stats, "hist": histogram_of(t, edges), "edges": edges}


def shared_edges(a: Tensor, sa: dict[str, Any], b: Tensor, sb: dict[str, Any],
                 bins: int = DEFAULT_BINS) -> list[float]:
    """Edges over both tensors' ranges (sa and sb their statistics), so that
    their histograms overlay."""
    lows = [s["min"] for s in (sa, sb) if math.isfinite(s["min"])]
    highs = [s["max"] for s in (sa, sb) if math.isfinite(s["max"])]
    integer = a.dtype in INTEGER_TYPES and b.dtype in INTEGER_TYPES
    if not lows:
        return edges_for(math.nan, math.nan, a.dtype, bins)
    return edges_for(min(lows), max(highs), a.dtype if integer else "F64", bins)


def _boxes(t: Tensor) -> list[tuple[tuple[int, ...], tuple[int, ...]]]:
    return sorted((p.offsets, p.sizes) for p in t.pieces)


def _assembled(t: Tensor) -> Any:
    """The whole tensor in memory, its pieces placed at their offsets: only
    for two checkpoints whose chunks of one tensor do not line up."""
    from .._deps import require
    from .._dtypes import numpy_dtype
    np = require("numpy", "comparing tensors split differently in two checkpoints")
    full = np.empty(t.shape, numpy_dtype(t.dtype))
    for p in t.pieces:
        piece = np.empty(p.sizes, full.dtype)
        p.file.read_into(p.item, piece.reshape(-1).view(np.uint8))
        full[tuple(slice(o, o + n) for o, n in zip(p.offsets, p.sizes))] = piece
    return full


def _compare_pieces(a: Piece, b: Piece) -> Any:
    return a.file.compare(a.item, b.file, b.item)


def compare(a: Tensor, b: Tensor) -> dict[str, Any] | None:
    """How far tensor b is from tensor a: relative change |B-A|/|A|, cosine
    similarity, largest absolute difference, changed elements. None when the
    values cannot be paired (shapes differ, raw bytes, complex against real)."""
    if a.opaque or b.opaque or a.shape != b.shape or \
            (a.dtype in ("C64", "C128")) != (b.dtype in ("C64", "C128")):
        return None
    keys = ("count", "skipped", "changed", "diff_sq", "a_sq", "b_sq", "dot")
    with core_errors():
        if _boxes(a) == _boxes(b):
            pb = {(p.offsets, p.sizes): p for p in b.pieces}
            parts = [_compare_pieces(p, pb[(p.offsets, p.sizes)])
                     for p in a.pieces]
        else:
            parts = [_qsengine.compare_values(a.dtype, _assembled(a), b.dtype, _assembled(b))]
    c: dict[str, Any] = {k: sum(p[k] for p in parts) for k in keys}
    c["max_abs_diff"] = max((p["max_abs_diff"] for p in parts), default=0.0)
    norm_a, norm_d = math.sqrt(c["a_sq"]), math.sqrt(c["diff_sq"])
    c["relative"] = norm_d / norm_a if norm_a else (0.0 if norm_d == 0 else math.inf)
    denom = math.sqrt(c["a_sq"]) * math.sqrt(c["b_sq"])
    c["cosine"] = c["dot"] / denom if denom else None
    return c
