"""`quillstore verify`: check SHA-256 footers, and every digest a checkpoint records."""
from __future__ import annotations

import argparse
from typing import Any

from .. import sharded
from .._any import DISTRIBUTED, FILE, SERIES, SHARDED, kind_of
from .._errors import NoDigestError
from .._location import Location, argument
from .._reader import Reader
from .._redact import redact
from ._output import (FINDING, OK, UNCHECKABLE, add_command, add_storage_options, console,
                      local_size, one_line, print_json, progress, status_of)

RESULTS = {OK: "ok", FINDING: "damaged", UNCHECKABLE: "cannot verify"}


def register(sub: Any) -> None:
    s = add_command(sub, "verify", "check SHA-256 footers, and every digest a sharded or "
                                   "distributed checkpoint records",
                    "FILE is a quillstore or safetensors file (or a directory holding one "
                    "model.safetensors), a sharded or distributed checkpoint (its "
                    "directory, index or metadata), local or a URL. A file without a "
                    "footer cannot be verified (a safetensors file carries no digest: its "
                    "structure is checked). With several, the worst verdict decides: "
                    "1 (damage) over 2 (cannot verify).")
    s.add_argument("files", nargs="+", metavar="FILE")
    s.add_argument("--json", action="store_true",
                   help="print a JSON list, one object per FILE: path, kind, result "
                        "(ok, damaged, cannot verify), status and message")
    add_storage_options(s)
    s.set_defaults(run=run)


def verify_one(path: str, storage_options: dict[str, Any] | None = None) -> dict[str, Any]:
    """The verdict on one path or URL: {path, kind, result, status, message}, the
    message as the command prints it after the path."""
    kind = FILE
    try:
        where = argument(path, storage_options)
        kind = kind_of(where)
        if kind == SERIES:
            from ._series import verify_run
            status, message = verify_run(where)
        elif kind != FILE:
            status, message = verify_checkpoint(where, kind)
        else:
            status, message = _verify_file(where)
    except Exception as exc:  # a verdict, not a failure of the command
        status = status_of(exc)
        message = ("DAMAGED: " if status == FINDING else "cannot verify: ") + one_line(exc)
    return {"path": redact(path), "kind": kind, "result": RESULTS[status], "status": status,
            "message": message}


def _verify_file(where: Location) -> tuple[int, str]:
    try:
        r = Reader(where, verify=True, mapping=False)
    except NoDigestError:
        return UNCHECKABLE, ("a safetensors file, structure checked: it carries no digest, "
                             "cannot verify")
    with r:
        if not r.has_checksum:
            return UNCHECKABLE, "no checksum footer, cannot verify"
        return OK, f"OK ({len(r.keys())} tensors, SHA-256 verified)"


def verify_checkpoint(where: Location, kind: str) -> tuple[int, str]:
    """Every shard (or rank file) against the digests the index (or metadata) records."""
    if kind == DISTRIBUTED:
        from ..dcp import verify
        problems = verify(where)
        what = "distributed checkpoint"
    else:
        assert kind == SHARDED
        try:
            report = sharded.verify_sharded(where)
        except NoDigestError:
            return UNCHECKABLE, ("a sharded safetensors checkpoint, structure checked: its "
                                 "shards carry no digest, cannot verify")
        problems = [p for _, p in report if p]
        what = f"{len(report)} shards"
    if problems:
        return FINDING, "DAMAGED: " + "; ".join(problems)
    return OK, f"OK ({what}, every digest verified)"


def run(args: argparse.Namespace) -> int:
    size = sum(local_size(argument(p)) for p in args.files)
    worst = OK
    verdicts = []
    con = console()
    with progress(size) as bar:
        task = bar.add_task("verifying", total=len(args.files))
        for path in args.files:
            v = verify_one(path, args.storage_options)
            verdicts.append(v)
            if not args.json:
                con.print(redact(f"{path}: {v['message']}"), markup=False, soft_wrap=True)
            # Damage outranks files that could not be verified.
            worst = v["status"] if worst == OK or v["status"] == FINDING else worst
            bar.advance(task)
    if args.json:
        print_json(verdicts)
    return worst
