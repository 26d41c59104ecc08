"""`quillstore stats`: statistics of every tensor of a file, or of the named ones."""
from __future__ import annotations

import argparse
from typing import Any

from ._output import OK, STAT_COLUMNS, console, number_text, open_file, print_json, shape_text, table


def register(sub: Any) -> None:
    s = sub.add_parser("stats", help="statistics of every tensor, or of the named ones")
    s.add_argument("file")
    s.add_argument("names", nargs="*", metavar="NAME")
    s.add_argument("--json", action="store_true", help="print JSON instead of a table")
    s.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    r = open_file(args.file)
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
