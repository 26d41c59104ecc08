"""`quillstore convert`: between quillstore, .safetensors, .npz, .npy and
PyTorch files and sharded checkpoints, through the format registry."""
from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any

from .._location import argument
from .._names import INDEX_NAME
from .._redact import redact
from ..destinations import open_destination
from ..formats import FORMATS, REMOTE_WRITE, WriteOptions, format_of, nbytes, read, write
from ._output import (OK, CliError, add_command, add_storage_options, console, local_size,
                      options_for, progress)


def register(sub: Any) -> None:
    s = add_command(sub, "convert", "convert between quillstore, .safetensors, .npz, .npy "
                                    "and .pt/.bin files and sharded checkpoints (a directory "
                                    "or its .index.json); quillstore files and sharded "
                                    "checkpoints are also written to s3:// and gs:// URLs")
    s.add_argument("src", metavar="SRC")
    s.add_argument("dst", metavar="DST")
    s.add_argument("--from", dest="src_format", choices=list(FORMATS))
    s.add_argument("--to", dest="dst_format", choices=list(FORMATS))
    s.add_argument("--compress", action="store_true", help="zstd-compress (quillstore, npz)")
    s.add_argument("--level", type=int, default=3, help="zstd level (default 3)")
    s.add_argument("--checksum", action=argparse.BooleanOptionalAction, default=None,
                   help="a SHA-256 footer on the written file (quillstore: off by default) or "
                        "on every shard (sharded: on by default)")
    s.add_argument("--max-shard-size", default="5GB",
                   help="largest shard of a sharded checkpoint, e.g. 500MB (default 5GB)")
    add_storage_options(s, operands=2)
    s.set_defaults(run=run)


def _format(path: str, given: str | None) -> str:
    name = given or format_of(path)
    if name is None:
        raise CliError(f"quillstore: cannot tell the format of '{redact(path)}' from its name; "
                       f"pass --from/--to ({', '.join(FORMATS)})")
    return name


def _check_target(args: argparse.Namespace, dst_fmt: str) -> None:
    """An existing directory takes a sharded checkpoint only when one was asked for
    (--to sharded) or is there already: a directory of other files is never filled
    with shards by a name's mistake, nor taken for a file."""
    if not os.path.isdir(args.dst):
        return
    if dst_fmt != "sharded":
        raise CliError(f"quillstore: '{args.dst}' is a directory, not a {dst_fmt} file")
    if args.dst_format != "sharded" and not os.path.isfile(os.path.join(args.dst, INDEX_NAME)):
        raise CliError(f"quillstore: '{args.dst}' is an existing directory: name the file to "
                       f"write, or pass --to sharded to write a sharded checkpoint into it")


def run(args: argparse.Namespace) -> int:
    src_fmt, dst_fmt = _format(args.src, args.src_format), _format(args.dst, args.dst_format)
    src_options, dst_options = options_for(args.storage_options, 2)
    src = argument(args.src, src_options)
    if src_fmt != "sharded" and src.is_local and not os.path.isfile(src.local_path):
        raise CliError(f"quillstore: '{src}' is not a file")
    dst = argument(args.dst, dst_options)
    if not dst.is_local:
        if dst_fmt not in REMOTE_WRITE:
            raise CliError(f"quillstore: convert writes {dst_fmt} files to local paths only; "
                           f"'{dst}' is a URL")
        try:
            open_destination(dst)  # a URL no store takes is refused before reading
        except ValueError as exc:
            raise CliError(str(exc)) from None
    _check_target(args, dst_fmt)
    loaders, metadata = read(src, src_fmt)
    options = WriteOptions(compress=args.compress, compress_level=args.level,
                           checksum=args.checksum, max_shard_size=args.max_shard_size)
    tensors: dict[str, Any] = {}
    with progress(local_size(src)) as bar:
        task = bar.add_task(f"reading {src.basename()}", total=len(loaders))
        for name, load in loaders.items():
            tensors[name] = load()
            bar.advance(task)
        bar.update(task, description=f"writing {Path(args.dst).name}")
        write(dst, tensors, metadata, dst_fmt, options)
    total = sum(nbytes(v) for v in tensors.values())
    console().print(f"{src} ({src_fmt}) -> {dst} ({dst_fmt}): {len(tensors)} tensors, "
                    f"{total:,} bytes", markup=False, soft_wrap=True)
    return OK
