"""`quillstore report`: one checkpoint, or two compared, as a self-contained
HTML page."""
from __future__ import annotations

import argparse
import os
from typing import Any

from .._location import argument
from ._output import OK, CliError, add_storage_options, console


def register(sub: Any) -> None:
    s = sub.add_parser("report", help="an HTML page of a checkpoint (or two compared): "
                                      "findings, totals, the tensors by name, histograms",
                       description="CHECKPOINT and OTHER are quillstore files, sharded "
                                   "checkpoint directories or distributed checkpoint "
                                   "directories, or URLs of quillstore files or of sharded "
                                   "checkpoints' index files. The page opens offline.")
    s.add_argument("checkpoint", metavar="CHECKPOINT")
    s.add_argument("other", metavar="OTHER", nargs="?", help="compare CHECKPOINT (A) with this (B)")
    s.add_argument("-o", "--output", required=True, metavar="REPORT.html")
    s.add_argument("--bins", type=int, default=64, help="histogram bins (default 64)")
    add_storage_options(s)
    s.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from ..report import write_report
    if args.bins < 1:
        raise CliError(f"quillstore: --bins must be at least 1, got {args.bins}")
    for path in (args.checkpoint, args.other):
        if path is not None and not argument(path).exists():
            raise CliError(f"quillstore: '{argument(path)}' does not exist")
    doc = write_report(args.output, args.checkpoint, args.other, bins=args.bins,
                       storage_options=args.storage_options)
    size = os.path.getsize(args.output)
    console().print(f"{args.output}: {len(doc['tensors']):,} tensors, {len(doc['findings'])} "
                    f"findings, {size:,} bytes", markup=False, soft_wrap=True)
    return OK
