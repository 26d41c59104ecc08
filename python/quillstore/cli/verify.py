"""`quillstore verify`: check SHA-256 footers, and every digest a checkpoint records."""
from __future__ import annotations

import argparse
import os
from typing import Any

from .. import sharded
from .._any import DISTRIBUTED, FILE, kind_of
from .._errors import NoDigestError, QuillStoreError
from .._location import Location, argument
from .._reader import Reader
from ._output import DIFFERENT, OK, TROUBLE, add_storage_options, console, local_size, progress

# Failures that say a file cannot be verified at all, rather than that it is
# damaged: it is missing or unreadable, not a quillstore file, or from a newer
# version of the format.
_NOT_VERIFIABLE = frozenset({"Io", "BadMagic", "UnsupportedVersion", "UnknownFlags",
                             "ReservedFeature"})


def register(sub: Any) -> None:
    s = sub.add_parser("verify", help="check SHA-256 footers",
                       description="Exit status: 0 every file verified, 1 a file is damaged, "
                                   "2 a file has no footer (a safetensors file carries no "
                                   "digest), is missing or is not a quillstore file (1 wins "
                                   "over 2).")
    s.add_argument("files", nargs="+", metavar="FILE")
    add_storage_options(s)
    s.set_defaults(run=run)


def _not_verifiable(exc: QuillStoreError, where: Location) -> bool:
    kind = getattr(exc, "kind", None)
    # An empty file is no quillstore file at all, not a damaged one.
    return kind in _NOT_VERIFIABLE or (kind == "MalformedHeader" and local_size(where) == 0
                                       and where.is_local and os.path.isfile(where.local_path))


def verify_one(path: str, storage_options: dict[str, Any] | None = None) -> tuple[int, str]:
    """(status, one-line verdict) for one path or URL."""
    where = argument(path, storage_options)
    kind = kind_of(where)
    if kind != FILE:
        return verify_checkpoint(where, kind)
    if where.is_local and os.path.isdir(where.local_path):
        return TROUBLE, "not a quillstore file (a directory)"
    try:
        r = Reader(where, verify=True, mapping=False)
    except NoDigestError:
        return TROUBLE, "a safetensors file, structure checked: it carries no digest, cannot verify"
    except QuillStoreError as exc:
        if _not_verifiable(exc, where):
            return TROUBLE, f"cannot verify: {exc}"
        return DIFFERENT, f"DAMAGED: {exc}"
    if not r.has_checksum:
        return TROUBLE, "no checksum footer, cannot verify"
    return OK, f"OK ({len(r.keys())} tensors, SHA-256 verified)"


def verify_checkpoint(where: Location, kind: str) -> tuple[int, str]:
    """Every shard (or rank file) against the digests the index (or metadata) records."""
    try:
        if kind == DISTRIBUTED:
            from ..dcp import verify
            problems = verify(where)
            what = "distributed checkpoint"
        else:
            report = sharded.verify_sharded(where)
            problems = [p for _, p in report if p]
            what = f"{len(report)} shards"
    except QuillStoreError as exc:
        return TROUBLE, f"cannot verify: {exc}"
    if problems:
        return DIFFERENT, "DAMAGED: " + "; ".join(problems)
    return OK, f"OK ({what}, every digest verified)"


def run(args: argparse.Namespace) -> int:
    size = sum(local_size(argument(p)) for p in args.files)
    worst = OK
    con = console()
    with progress(size) as bar:
        task = bar.add_task("verifying", total=len(args.files))
        for path in args.files:
            status, verdict = verify_one(path, args.storage_options)
            con.print(f"{path}: {verdict}", markup=False, soft_wrap=True)
            # Damage outranks files that could not be verified.
            worst = status if worst == OK or status == DIFFERENT else worst
            bar.advance(task)
    return worst
