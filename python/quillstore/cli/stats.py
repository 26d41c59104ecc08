"""`quillstore stats`: statistics of every tensor of a file or checkpoint, or of the
named ones."""
from __future__ import annotations

import argparse
from typing import Any

from .._any import FILE, Contents, kind_of, open_any
from .._location import argument
from .._redact import redact
from ._output import (OK, STAT_COLUMNS, CliError, add_bins, add_command, add_storage_options,
                      check_bins, console, number_text, open_file, print_json, shape_text,
                      table)


def register(sub: Any) -> None:
    s = add_command(sub, "stats", "statistics of every tensor, or of the named ones",
                    "FILE is a quillstore or safetensors file (or a directory holding one "
                    "model.safetensors) or a sharded or distributed checkpoint (its "
                    "directory, index or metadata), local or a URL. FP8 and FP4 tensors "
                    "are measured by their values.")
    s.add_argument("file", metavar="FILE")
    s.add_argument("names", nargs="*", metavar="NAME")
    s.add_argument("--json", action="store_true", help="print JSON instead of a table")
    s.add_argument("--hist", action="store_true",
                   help="draw a histogram of each tensor's values (log-scaled counts)")
    add_bins(s, 32)
    add_storage_options(s)
    s.set_defaults(run=run)


def _chosen(src: Contents, names: list[str]) -> list[str]:
    for n in names:
        if n not in src.tensors:
            raise CliError(f"quillstore: tensor '{n}' not found in '{src.path}'")
    return names or list(src.tensors)


def _all_stats(args: argparse.Namespace) -> dict[str, dict[str, Any]]:
    """Each tensor's statistics; only dtype, shape, nbytes and why (`opaque`) for one
    stored as raw bytes of a type nothing decodes."""
    where = argument(args.file, args.storage_options)
    if kind_of(where) == FILE:
        with open_file(args.file, args.storage_options) as r:
            return {n: r.stats(n) for n in (args.names or r.keys())}
    from ..report import in_parallel
    from ..report._measure import tensor_stats
    with open_any(where) as src:
        names = _chosen(src, args.names)
        return dict(zip(names, in_parallel(lambda n: tensor_stats(src.tensors[n]), names)))


def run(args: argparse.Namespace) -> int:
    if args.hist:
        return _run_hist(args)
    stats = _all_stats(args)
    if args.json:
        print_json(stats)
        return OK
    t = table(("name", "left"), ("dtype", "left"), ("shape", "left"),
              *((c, "right") for c in STAT_COLUMNS))
    for n, s in stats.items():
        t.add_row(n, s["dtype"], shape_text(s["shape"]),
                  *(number_text(s[c]) if c in s else "" for c in STAT_COLUMNS))
    console().print(t, markup=False)
    return OK


def _run_hist(args: argparse.Namespace) -> int:
    from ..report import in_parallel, open_source, summarize
    from ._plot import spark
    check_bins(args.bins)
    with open_source(argument(args.file, args.storage_options)) as src:
        names = _chosen(src, args.names)
        found = in_parallel(lambda n: summarize(src.tensors[n], args.bins), names)
    if args.json:
        print_json({n: None if f is None else {**f["stats"], "edges": f["edges"], **f["hist"]}
                    for n, f in zip(names, found)})
        return OK
    t = table(("name", "left"), ("dtype", "left"), ("shape", "left"),
              *((c, "right") for c in STAT_COLUMNS), ("histogram", "left"), ("apart", "left"))
    for n, f in zip(names, found):
        tensor = src.tensors[n]
        if f is None:
            t.add_row(n, tensor.dtype, shape_text(tensor.shape), *([""] * len(STAT_COLUMNS)), "",
                      tensor.opaque or "")
            continue
        h = f["hist"]
        apart = ", ".join(f"{h[k]:,} {w}" for k, w in (("nan", "NaN"), ("posinf", "+inf"),
                                                          ("neginf", "-inf"), ("zeros", "zero"))
                          if h[k])
        t.add_row(n, tensor.dtype, shape_text(tensor.shape),
                  *(number_text(f["stats"][c]) for c in STAT_COLUMNS),
                  f"{number_text(f['edges'][0])} {spark(h['counts'])} {number_text(f['edges'][-1])}",
                  apart)
    console().print(t, markup=False)
    return OK
