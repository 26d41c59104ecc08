"""The `quillstore` command: one module per sub-command, on one output layer.

Each command module has `register(subparsers)`, which adds its parser with
`set_defaults(run=...)`; the runner returns the exit status. Errors are one
line on stderr and a non-zero exit status, never a traceback. One exit rule
holds for every command (`_output.EXIT_RULE`, decided by `_output.status_of`).
"""
from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterable
from typing import NoReturn

from . import convert, diff, inspect, report, stats, verify
from ._output import EXIT_RULE, OK, CliError, one_line, status_of

__all__ = ["main", "build_parser", "CliError"]

COMMANDS = (inspect, stats, verify, diff, convert, report)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise CliError(f"quillstore: {message} (see quillstore --help)")


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(prog="quillstore", description="Look inside, check, compare and convert "
                "quillstore files and checkpoints.", epilog=EXIT_RULE)
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    for command in COMMANDS:
        command.register(sub)
    return p


def main(argv: Iterable[str] | None = None) -> int:
    try:
        args = build_parser().parse_args(None if argv is None else list(argv))
        status: int = args.run(args)
        sys.stdout.flush()
        return status
    except KeyboardInterrupt:
        print("quillstore: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (| head): not an error of ours.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return OK
    except Exception as exc:  # every failure is one line, never a traceback
        print(one_line(exc), file=sys.stderr)
        return status_of(exc)
