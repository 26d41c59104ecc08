"""Runs (checkpoint series) on the command line: `inspect` lists their steps,
`verify` checks every stored tensor a retained step uses, once."""
from __future__ import annotations

import argparse
import time

from .._errors import QuillStoreError
from .._location import Location, argument
from ..series import run_at
from ._output import DIFFERENT, OK, TROUBLE, console, print_json, table
from ._plot import spark


def inspect_run(args: argparse.Namespace) -> int:
    run = run_at(argument(args.file, args.storage_options))
    rows = run.describe()
    if args.json:
        print_json({"path": run.name, "steps": rows})
        return OK
    con = console()
    stored = run.stored_bytes()
    con.print(f"[bold]{run.name}[/bold]", markup=True)
    con.print(f"  series    {len(rows)} steps kept, latest {run.latest()}, "
              f"{stored:,} bytes stored", markup=False)
    if len(rows) > 1:
        con.print(f"  written   {spark([r['new_bytes'] for r in rows])}  (bytes each step "
                  f"wrote, oldest first, log scale)", markup=False)
    t = table(("step", "right"), ("time (UTC)", "left"), ("size", "right"),
              ("new bytes", "right"), ("tensors", "right"), ("pinned", "left"))
    for r in rows:
        when = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(r["time"]))
        t.add_row(str(r["step"]), when, f"{r['size']:,}", f"{r['new_bytes']:,}",
                  f"{r['tensors']:,}", "yes" if r["pinned"] else "")
    if rows:
        con.print()
        con.print(t, markup=False)
    return OK


def verify_run(where: Location) -> tuple[int, str]:
    """(status, verdict): every stored tensor a retained step uses against its digest."""
    run = run_at(where)
    try:
        steps = run.steps()
        findings = run.verify()
    except QuillStoreError as exc:
        return TROUBLE, f"cannot verify: {exc}"
    if findings:
        return DIFFERENT, "DAMAGED: " + "; ".join(
            f"{f['problem']} (used by step{'s' if len(f['steps']) > 1 else ''} "
            f"{', '.join(map(str, f['steps']))})" for f in findings)
    return OK, f"OK (run of {len(steps)} steps, every stored tensor verified)"
