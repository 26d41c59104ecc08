"""Runs (checkpoint series) on the command line: `inspect` lists their steps,
`verify` checks every stored tensor a retained step uses, once."""
from __future__ import annotations

import argparse
import time

from .._errors import QuillStoreError
from .._location import Location, argument
from .._names import SERIES_NAME
from ..series import Series
from ._output import DIFFERENT, OK, TROUBLE, console, print_json, table


def _run(where: Location) -> Series:
    return Series(where.parent() if where.basename() == SERIES_NAME else where)


def inspect_run(args: argparse.Namespace) -> int:
    run = _run(argument(args.file, args.storage_options))
    rows = run.describe()
    if args.json:
        print_json({"path": run.name, "steps": rows})
        return OK
    con = console()
    stored = run.stored_bytes()
    con.print(f"[bold]{run.name}[/bold]", markup=True)
    con.print(f"  series    {len(rows)} steps kept, latest {run.latest()}, "
              f"{stored:,} bytes stored", markup=False)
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
    run = _run(where)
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
