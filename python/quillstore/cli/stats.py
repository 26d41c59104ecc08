"""`quillstore stats`: statistics of every tensor of a file, or of the named ones."""
from __future__ import annotations

import argparse
from typing import Any

from .._location import argument
from .._redact import redact
from ._output import (OK, STAT_COLUMNS, CliError, add_storage_options, console, number_text,
                      open_file, print_json, shape_text, table)


def register(sub: Any) -> None:
    s = sub.add_parser("stats", help="statistics of every tensor, or of the named ones")
    s.add_argument("file")
    s.add_argument("names", nargs="*", metavar="NAME")
    s.add_argument("--json", action="store_true", help="print JSON instead of a table")
    s.add_argument("--hist", action="store_true",
                   help="draw a histogram of each tensor's values (log-scaled counts); FILE may "
                        "also be a sharded or distributed checkpoint, or a sharded "
                        "checkpoint's index by its URL")
    s.add_argument("--bins", type=int, default=32, help="histogram bins with --hist (default 32)")
    add_storage_options(s)
    s.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    if args.hist:
        return _run_hist(args)
    r = open_file(args.file, args.storage_options)
    names = args.names or r.keys()
    stats: dict[str, dict[str, Any]] = {n: r.stats(n) for n in names}
    if args.json:
        print_json(stats)
        return OK
    t = table(("name", "left"), ("dtype", "left"), ("shape", "left"),
              *((c, "right") for c in STAT_COLUMNS))
    for n, s in stats.items():
        t.add_row(n, s["dtype"], shape_text(s["shape"]), *(number_text(s[c]) for c in STAT_COLUMNS))
    console().print(t, markup=False)
    return OK


def _run_hist(args: argparse.Namespace) -> int:
    from ..report import in_parallel, open_source, summarize
    from ._plot import spark
    if args.bins < 1:
        raise CliError(f"quillstore: --bins must be at least 1, got {args.bins}")
    src = open_source(argument(args.file, args.storage_options))
    names = args.names or list(src.tensors)
    for n in names:
        if n not in src.tensors:
            raise CliError(f"quillstore: tensor '{n}' not found in '{redact(args.file)}'")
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
