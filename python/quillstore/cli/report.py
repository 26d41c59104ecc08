"""`quillstore report`: one checkpoint, or two compared, as a self-contained
HTML page."""
from __future__ import annotations

import argparse
import os
from typing import Any

from .._location import argument
from ._output import (OK, CliError, add_bins, add_command, add_storage_options, check_bins,
                      console, options_for)


def register(sub: Any) -> None:
    s = add_command(sub, "report", "an HTML page of a checkpoint (or two compared): "
                                   "findings, totals, the tensors by name, histograms",
                    "CHECKPOINT and OTHER are quillstore or safetensors files (or directories "
                    "holding one model.safetensors) or sharded or distributed "
                    "checkpoints (their directories, indexes or metadata), local or URLs (a "
                    "URL ending in '/' is a checkpoint's directory). A run (a checkpoint "
                    "series) alone shows the bytes each step wrote and compares two of its "
                    "steps. The page opens offline.")
    s.add_argument("checkpoint", metavar="CHECKPOINT")
    s.add_argument("other", metavar="OTHER", nargs="?", help="compare CHECKPOINT (A) with this (B)")
    s.add_argument("-o", "--output", required=True, metavar="REPORT.html")
    s.add_argument("--steps", nargs=2, type=int, metavar=("A", "B"),
                   help="the two steps of a run to compare (default: the two latest)")
    add_bins(s, 64)
    add_storage_options(s, operands=2)
    s.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from ..report import write_report
    check_bins(args.bins)
    options = options_for(args.storage_options, 1 if args.other is None else 2)
    for path, opts in zip((args.checkpoint, args.other), options):
        if path is not None and not argument(path, opts).exists():
            raise CliError(f"quillstore: '{argument(path)}' does not exist")
    # Before any measuring: the page must have somewhere to go.
    folder = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(folder):
        raise CliError(f"quillstore: cannot write the report '{args.output}': there is no "
                       f"directory '{folder}'")
    if args.steps is not None and args.other is not None:
        raise CliError("quillstore: --steps compares two steps of one run: give no OTHER")
    doc = write_report(args.output, args.checkpoint, args.other, bins=args.bins,
                       storage_options=options[0], storage_options_b=options[-1],
                       steps=None if args.steps is None else tuple(args.steps))
    size = os.path.getsize(args.output)
    console().print(f"{args.output}: {len(doc['tensors']):,} tensors, {len(doc['findings'])} "
                    f"findings, {size:,} bytes", markup=False, soft_wrap=True)
    return OK
