"""What every command shares: exit statuses, the one-line error, tables on
the console, JSON for scripts, progress bars, and opening a file to look in."""
from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from typing import Any

from rich.console import Console
from rich.table import Table

from .._location import Location, argument
from .._names import single_file
from .._reader import Reader
from .._redact import redact

# Exit statuses, one rule for every command (`status_of` decides it for failures):
# 0 fine, 1 a finding (damage, a difference), 2 the input cannot be checked.
OK, FINDING, UNCHECKABLE = 0, 1, 2
DIFFERENT, TROUBLE = FINDING, UNCHECKABLE
EXIT_RULE = ("exit status: 0 fine; 1 a finding (a damaged file, shard or checkpoint, a "
             "difference); 2 the input cannot be checked (missing or unreadable, not a "
             "checkpoint, no digest to check against, bad usage)")
# Kinds of failure that are findings: what was read is damaged. Every other failure
# (missing, unreadable, not a quillstore file, from a newer version) leaves the input
# unchecked.
_DAMAGE = frozenset({"MalformedHeader", "InvalidOffsets", "DuplicateTensor",
                     "ChecksumMismatch"})
# Above this many bytes a conversion or verification shows a progress bar (on a terminal).
PROGRESS_BYTES = 64 << 20
STAT_COLUMNS = ("count", "min", "max", "mean", "stddev", "nnz")


class CliError(Exception):
    """A failure reported as one line, with its exit status."""

    def __init__(self, message: str, status: int = TROUBLE) -> None:
        super().__init__(message)
        self.status = status


def status_of(exc: BaseException) -> int:
    """The exit status a failure stands for: FINDING for damage, UNCHECKABLE for the
    rest. A header that cannot be read from bytes that are no quillstore file's at
    all (`_errors.named` marks it `foreign`) is not damage: there is nothing to check."""
    if isinstance(exc, CliError):
        return exc.status
    if getattr(exc, "kind", None) in _DAMAGE and not getattr(exc, "foreign", False):
        return FINDING
    return UNCHECKABLE


def add_command(sub: Any, name: str, help: str, description: str | None = None) -> Any:
    """A command's parser, its --help ending with the exit rule."""
    return sub.add_parser(name, help=help, description=description, epilog=EXIT_RULE)


def add_bins(parser: Any, default: int) -> None:
    """--bins, for commands that draw histograms."""
    from ..report import MAX_BINS
    parser.add_argument("--bins", type=int, default=default,
                        help=f"histogram bins, 1 to {MAX_BINS} (default {default})")


def check_bins(bins: int) -> None:
    from ..report import MAX_BINS
    if not 1 <= bins <= MAX_BINS:
        raise CliError(f"quillstore: --bins must be from 1 to {MAX_BINS}, got {bins}")


def console() -> Console:
    # Off a terminal (pipes, files, tests) keep long names on one line.
    return Console(highlight=False, width=None if sys.stdout.isatty() else 200)


def print_json(value: Any) -> None:
    sys.stdout.write(json.dumps(value, indent=2, ensure_ascii=False) + "\n")


def progress(size: int) -> Any:
    """A progress bar on stderr, shown for work on at least PROGRESS_BYTES on a terminal."""
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn
    show = size >= PROGRESS_BYTES and sys.stderr.isatty()
    return Progress(TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
                    console=Console(stderr=True), transient=True, disable=not show)


def table(*columns: tuple[str, str], **options: Any) -> Table:
    """A borderless table with bold headers; columns are (title, "left"/"right")."""
    t = Table(box=None, header_style="bold", pad_edge=False, **options)
    for title, justify in columns:
        t.add_column(title, justify=justify, no_wrap=title != "name", overflow="fold")  # type: ignore[arg-type]
    return t


def shape_text(shape: Sequence[int]) -> str:
    return "[" + ", ".join(str(d) for d in shape) + "]"


def number_text(value: Any) -> str:
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def json_object(text: str) -> dict[str, Any]:
    """An argument that is a JSON object. Refused without showing the text, which
    may hold credentials (argparse would repeat a ValueError's value)."""
    try:
        value = json.loads(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not JSON") from None
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError("not a JSON object")
    return value


_OPTIONS_HELP = ("how to reach files given as URLs (s3://, gs://, http(s)://, hf://): a JSON "
                 "object of fsspec's option names, e.g. '{\"anon\": true}' or "
                 "'{\"endpoint_url\": \"http://...\"}'; credentials otherwise come from the "
                 "AWS_*/GOOGLE_* variables")


def add_storage_options(parser: Any, operands: int = 1) -> None:
    """--storage-options, for commands that read files that may be URLs; a command of
    two operands takes it once for both or once for each (see `options_for`)."""
    if operands == 1:
        parser.add_argument("--storage-options", type=json_object, default=None,
                            metavar="JSON", help=_OPTIONS_HELP)
        return
    parser.add_argument("--storage-options", type=json_object, action="append", default=None,
                        metavar="JSON", help=_OPTIONS_HELP + "; given once it applies to "
                        "both operands, given twice the first is A's and the second B's")


def options_for(given: list[dict[str, Any]] | None, operands: int) -> list[dict[str, Any] | None]:
    """Each operand's storage options from the --storage-options given."""
    if not given:
        return [None] * operands
    if len(given) == 1:
        return [given[0]] * operands
    if len(given) != operands:
        raise CliError(f"quillstore: --storage-options is given once for all operands or "
                       f"once for each of the {operands}, not {len(given)} times")
    return [*given]


def open_file(path: str, storage_options: dict[str, Any] | None = None) -> Reader:
    """The reader for a path or URL the inspecting commands were given. Nothing is
    mapped: they read by positional reads, so a file that shrinks under them is an
    I/O error, not a fault. A directory of one model.safetensors is that file."""
    where = single_file(argument(path, storage_options))
    if where.is_local and os.path.isdir(where.local_path):
        raise CliError(f"quillstore: '{where}' is a directory, not a quillstore file")
    return Reader(where, mapping=False)


def local_size(where: Location) -> int:
    """Bytes of a local file, for progress bars (0 for anything else)."""
    return os.path.getsize(where.local_path) if where.is_local and \
        os.path.isfile(where.local_path) else 0


def one_line(exc: BaseException) -> str:
    """The error as the one line a command prints, credentials hidden."""
    text = redact(" ".join(str(exc).split())) or type(exc).__name__
    return text if text.startswith("quillstore") else f"quillstore: {text}"
