"""The report's document: every figure the page shows, as plain JSON values.

One checkpoint: totals per dtype, every tensor with its place in the name
structure (layer depth, module kind), statistics and histogram, and the
findings (non-finite values, all-zero or constant tensors, extreme values).
Two checkpoints: the same for A, B's histograms over the same edges, each
tensor's change from A to B, the tensors only in one, dtype and shape
changes, and findings about changes (a tensor that moved far more than
others of its kind, or did not move while the rest did).
"""
from __future__ import annotations

import math
import re
import statistics
from typing import Any

from ._measure import DEFAULT_BINS, INTEGER_TYPES, compare, in_parallel, shared_edges, stats_of, summarize
from ._sources import Source, Tensor

__all__ = ["build", "changes", "layer_and_kind", "findings_of"]

# A float tensor whose largest magnitude exceeds this is flagged: far beyond
# what weights hold, and close to half precision's limit.
EXTREME_VALUE = 1e4
# ...as is one with a value this many standard deviations from the mean.
EXTREME_SIGMAS = 100
# Two checkpoints: a tensor whose relative change is this many times the
# median of its kind (and at least MOVED) is flagged.
OUTLIER_FACTOR = 10
MOVED = 1e-3

_LAYER = re.compile(r"(?:^|\.)(\d+)(?:\.|$)")


def layer_and_kind(name: str) -> tuple[int | None, str]:
    """The layer depth (the first number among the name's parts) and the
    module kind (the parts after it); a name without a number has no depth
    and is its own kind."""
    m = _LAYER.search(name)
    if m is None:
        return None, name
    return int(m.group(1)), name[m.end():] or name[:m.start()]


def _finite(x: float) -> float | None:
    """JSON has no NaN or infinity: such figures travel as null."""
    return x if isinstance(x, float) and math.isfinite(x) else (x if isinstance(x, int) else None)


def _figures(s: dict[str, Any] | None) -> dict[str, Any] | None:
    if s is None:
        return None
    h = s["hist"]
    edges = s["edges"]
    return {"count": s["stats"]["count"], "nnz": s["stats"]["nnz"],
            "min": _finite(s["stats"]["min"]), "max": _finite(s["stats"]["max"]),
            "mean": _finite(s["stats"]["mean"]), "stddev": _finite(s["stats"]["stddev"]),
            "zeros": h["zeros"], "nan": h["nan"], "posinf": h["posinf"], "neginf": h["neginf"],
            # Evenly spaced but for integer bins, which are too: the page needs only the ends.
            "lo": edges[0], "hi": edges[-1], "counts": h["counts"]}


def findings_of(name: str, dtype: str, f: dict[str, Any] | None) -> list[str]:
    """What looks broken in one tensor's figures."""
    if f is None or f["count"] == 0:
        return []
    out = []
    bad = f["nan"] + f["posinf"] + f["neginf"]
    if bad:
        parts = [f"{f[k]:,} {w}" for k, w in (("nan", "NaN"), ("posinf", "+inf"),
                                              ("neginf", "-inf")) if f[k]]
        out.append("non-finite values: " + ", ".join(parts))
    finite = f["count"] - bad
    if finite and f["zeros"] == finite:
        out.append("all zero")
    elif finite > 1 and f["min"] is not None and f["min"] == f["max"]:
        out.append(f"constant ({f['min']:.6g})")
    if dtype not in INTEGER_TYPES and finite:
        top = max(abs(f["min"] or 0.0), abs(f["max"] or 0.0))
        sd, mean = f["stddev"] or 0.0, f["mean"] or 0.0
        far = max(abs((f["min"] or 0.0) - mean), abs((f["max"] or 0.0) - mean))
        if top > EXTREME_VALUE:
            out.append(f"extreme values (largest magnitude {top:.3g})")
        elif sd > 0 and far > EXTREME_SIGMAS * sd:
            out.append(f"extreme outlier ({far / sd:.0f} standard deviations from the mean)")
    return out


def _side(src: Source) -> dict[str, Any]:
    totals: dict[str, dict[str, int]] = {}
    for t in src.tensors.values():
        row = totals.setdefault(t.dtype, {"tensors": 0, "parameters": 0, "bytes": 0})
        row["tensors"] += 1
        row["parameters"] += math.prod(t.shape)
        row["bytes"] += t.nbytes
    return {"path": src.path, "kind": src.kind, "files": src.files, "metadata": src.metadata,
            "totals": totals}


def _one(t: Tensor, bins: int) -> dict[str, Any]:
    return {"a": _figures(summarize(t, bins))}


def _pair(a: Tensor, b: Tensor, bins: int) -> dict[str, Any]:
    if a.opaque or b.opaque:
        return {"a": _figures(summarize(a, bins)), "b": _figures(summarize(b, bins)),
                "change": None}
    sa, sb = stats_of(a), stats_of(b)
    edges = shared_edges(a, sa, b, sb, bins)
    return {"a": _figures(summarize(a, bins, edges, sa)), "b": _figures(summarize(b, bins, edges, sb)),
            "change": compare(a, b)}


def _change_findings(rows: list[dict[str, Any]]) -> list[dict[str, str]]:
    by_kind: dict[str, list[float]] = {}
    moved = []
    for r in rows:
        c = r.get("change")
        if c and math.isfinite(c["relative"]):
            by_kind.setdefault(r["kind"], []).append(c["relative"])
            moved.append(c["relative"])
    if not moved:
        return []
    typical = statistics.median(moved)
    out = []
    for r in rows:
        c = r.get("change")
        if not c:
            continue
        peers = by_kind.get(r["kind"], [])
        median = statistics.median(peers) if len(peers) >= 3 else typical
        if not math.isfinite(c["relative"]) or (
                c["relative"] > OUTLIER_FACTOR * median and c["relative"] > MOVED):
            out.append({"name": r["name"], "what": f"changed {c['relative']:.3g} (|B-A|/|A|), "
                        f"{'the median of its kind' if len(peers) >= 3 else 'the median'} is "
                        f"{median:.3g}"})
        elif c["changed"] == 0 and c["count"] > 0 and typical > 0 and r["dtype"] not in INTEGER_TYPES:
            out.append({"name": r["name"], "what": "unchanged while most tensors changed "
                        "(frozen?)"})
    return out


def build(a: Source, b: Source | None = None, bins: int = DEFAULT_BINS,
          workers: int | None = None) -> dict[str, Any]:
    """The document of the report of `a`, or of `a` against `b`."""
    names = list(a.tensors)
    if b is None:
        results = in_parallel(lambda n: _one(a.tensors[n], bins), names, workers)
    else:
        results = in_parallel(lambda n: _pair(a.tensors[n], b.tensors[n], bins)
                              if n in b.tensors else _one(a.tensors[n], bins), names, workers)
    rows = []
    for n, res in zip(names, results):
        t = a.tensors[n]
        depth, kind = layer_and_kind(n)
        row: dict[str, Any] = {"name": n, "dtype": t.dtype, "shape": t.shape, "nbytes": t.nbytes,
                               "depth": depth, "kind": kind, "opaque": t.opaque, **res}
        if b is not None and n in b.tensors:
            tb = b.tensors[n]
            if tb.dtype != t.dtype or tb.shape != t.shape:
                row["in_b"] = {"dtype": tb.dtype, "shape": tb.shape}
        rows.append(row)
    findings = [{"name": r["name"], "what": w} for r in rows
                for w in findings_of(r["name"], r["dtype"], r["a"])]
    doc: dict[str, Any] = {"bins": bins, "a": _side(a), "b": None, "tensors": rows,
                           "findings": findings}
    if b is not None:
        doc["b"] = _side(b)
        doc["only_a"] = [n for n in a.tensors if n not in b.tensors]
        doc["only_b"] = [n for n in b.tensors if n not in a.tensors]
        # B's own findings where A does not already have them.
        doc["findings"] += [{"name": r["name"], "what": "in B: " + w} for r in rows
                            for w in findings_of(r["name"], r["dtype"], r.get("b"))
                            if w not in findings_of(r["name"], r["dtype"], r["a"])]
        doc["findings"] += _change_findings(rows)
        for r in rows:
            c = r.get("change")
            if c:
                r["change"] = {k: _finite(c[k]) if isinstance(c[k], float) else c[k]
                               for k in ("relative", "cosine", "max_abs_diff", "changed",
                                         "count", "skipped")}
                if not math.isfinite(c["relative"]):
                    r["change"]["relative"] = "inf"
    return doc


def changes(a: Source, b: Source, workers: int | None = None) -> dict[str, Any]:
    """Every tensor's change from A to B, largest relative change first, and
    what cannot be compared: tensors only in one, dtype or shape changes."""
    both = [n for n in a.tensors if n in b.tensors]
    found = in_parallel(lambda n: compare(a.tensors[n], b.tensors[n]), both, workers)
    rows, changed_type = [], []
    for n, c in zip(both, found):
        ta, tb = a.tensors[n], b.tensors[n]
        if ta.dtype != tb.dtype or ta.shape != tb.shape:
            changed_type.append({"name": n, "dtype": [ta.dtype, tb.dtype],
                                 "shape": [ta.shape, tb.shape]})
        if c is not None:
            rows.append({"name": n, "relative": c["relative"], "cosine": c["cosine"],
                         "max_abs_diff": c["max_abs_diff"], "changed": c["changed"],
                         "count": c["count"]})
    rows.sort(key=lambda r: -r["relative"])
    return {"only_in_a": [n for n in a.tensors if n not in b.tensors],
            "only_in_b": [n for n in b.tensors if n not in a.tensors],
            "dtype_or_shape": changed_type, "tensors": rows}
