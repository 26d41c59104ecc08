"""The report of a run (a checkpoint series): its steps and the bytes each wrote, and
two of its steps compared as any two checkpoints are."""
from __future__ import annotations

from typing import Any

from .._any import series_contents
from ..series import Series
from ._model import build as build_document

__all__ = ["build_run"]


def build_run(run: Series, steps: tuple[int, int] | None, bins: int,
              workers: int | None) -> dict[str, Any]:
    """The report's document of `run`: step A against step B (`steps`; by default the
    two latest, or the latest alone), with `run` holding every retained step's row
    (`Series.describe`), the steps compared and which tensors' stored bytes differ
    between them, by their recorded digests."""
    rows = run.describe()
    if steps is None:
        picked: list[int | None] = [r["step"] for r in rows[-2:]] or [None]
    else:
        picked = list(steps)
    opened = [series_contents(run, step) for step in picked[:1]]
    try:
        if len(picked) > 1:
            opened.append(series_contents(run, picked[1]))
        doc = build_document(opened[0], opened[1] if len(opened) > 1 else None, bins, workers)
    finally:
        for contents in opened:
            contents.close()
    a = picked[0] if picked[0] is not None else run.latest()
    b = picked[1] if len(picked) > 1 else None
    delta = run.changed(a, b) if a is not None and b is not None else \
        {"changed": [], "only_a": [], "only_b": []}
    doc["run"] = {"path": run.name, "steps": rows, "a": a, "b": b, **delta}
    return doc
