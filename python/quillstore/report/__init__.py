"""Reports of checkpoints: what is in one, what looks broken, and what changed
since another, as one self-contained HTML page (`write_report`), and the
figures behind it for programs and the command line (`build`, `sources`).

    from quillstore.report import write_report
    write_report("report.html", "ckpt-1200")                 # one checkpoint
    write_report("report.html", "ckpt-1000", "ckpt-1200")    # A against B

A checkpoint is a quillstore file, a sharded checkpoint directory or a
distributed checkpoint directory; or a URL of a quillstore file or of a sharded
checkpoint's index (read with `storage_options`, as `quillstore.load` reads). The page needs the `report` extra (the
plotting library it inlines); the figures need nothing more than quillstore.

A run (a checkpoint series) alone is shown as a run: the bytes each step wrote, and
two of its steps (`steps`, by default the two latest) compared as A and B.

    write_report("report.html", "runs/exp1")                 # latest two steps
    write_report("report.html", "runs/exp1", steps=(1000, 2000))
"""
from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from .._any import SERIES, kind_of
from .._errors import QuillStoreError, named
from .._location import argument, location
from ..destinations import open_destination
from ..series import run_at
from ._measure import DEFAULT_BINS, MAX_BINS, check_bins, compare, edges_for, in_parallel, summarize
from ._model import build as build_document
from ._model import changes as changes_of
from ._model import findings_of, layer_and_kind
from ._page import render
from ._run import build_run
from ._sources import Source, Tensor, open_source

__all__ = ["DEFAULT_BINS", "MAX_BINS", "Source", "Tensor", "open_source", "build", "write_report", "changes",
           "summarize", "compare", "edges_for", "in_parallel", "findings_of", "layer_and_kind"]

Path = str | os.PathLike[str]


Options = Mapping[str, Any] | None


def build(a: Path, b: Path | None = None, *, bins: int = DEFAULT_BINS,
          workers: int | None = None, storage_options: Options = None,
          storage_options_b: Options = None,
          steps: tuple[int, int] | None = None) -> dict[str, Any]:
    """The report's document of checkpoint `a`, or of `a` against `b`: plain
    JSON values (see quillstore.report._model). `storage_options` apply to URLs
    (`b`'s too, unless `storage_options_b` are given). A run `a` alone is
    reported as a run, comparing its `steps` (A, B)."""
    check_bins(bins)
    if b is None:
        where = argument(os.fspath(a), storage_options)
        if kind_of(where) == SERIES:
            return build_run(run_at(where), _steps(steps), bins, workers)
    if steps is not None:
        raise ValueError(f"quillstore: steps are compared within one run, and "
                         f"'{argument(os.fspath(a))}' is not one given alone")
    other = None if b is None else _open(b, _b_options(storage_options, storage_options_b))
    return build_document(_open(a, storage_options), other, bins, workers)


def changes(a: Path, b: Path, *, workers: int | None = None, storage_options: Options = None,
            storage_options_b: Options = None) -> dict[str, Any]:
    """Every tensor's change from checkpoint `a` to `b`, largest relative
    change first, and what cannot be compared: tensors only in one, dtype or
    shape changes (what `quillstore diff --summary` prints). Storage options as
    for `build`."""
    return changes_of(_open(a, storage_options),
                      _open(b, _b_options(storage_options, storage_options_b)), workers)


def write_report(path: Path, a: Path, b: Path | None = None, *, bins: int = DEFAULT_BINS,
                 workers: int | None = None, storage_options: Options = None,
                 storage_options_b: Options = None,
                 steps: tuple[int, int] | None = None) -> dict[str, Any]:
    """Writes the report page of `a` (against `b`; a run's `steps`) to `path`,
    replacing it atomically; returns the document."""
    doc = build(a, b, bins=bins, workers=workers, storage_options=storage_options,
                storage_options_b=storage_options_b, steps=steps)
    where = location(path)
    try:
        open_destination(where).put(render(doc))
    except (QuillStoreError, OSError) as exc:
        raise named(exc, where) from None
    return doc


def _steps(steps: Any) -> tuple[int, int] | None:
    if steps is None:
        return None
    if not isinstance(steps, (tuple, list)) or len(steps) != 2:
        raise TypeError("quillstore: steps is a pair of step numbers (A, B) or None")
    return steps[0], steps[1]


def _b_options(a: Options, b: Options) -> Options:
    return a if b is None else b


def _open(path: Path, storage_options: Options) -> Source:
    # The options reach URLs only, so a URL and a local checkpoint compare alike.
    return open_source(argument(os.fspath(path), storage_options))
