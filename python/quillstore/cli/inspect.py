"""`quillstore inspect`: flags, sizes, metadata and the table of tensors of a
file, a sharded or a distributed checkpoint."""
from __future__ import annotations

import argparse
from typing import Any

from .. import sharded
from .._any import DISTRIBUTED, FILE, SERIES, kind_of, open_any
from .._location import argument
from .._redact import redact
from ._output import (OK, add_command, add_storage_options, console, open_file, print_json,
                      shape_text, table)


def register(sub: Any) -> None:
    s = add_command(sub, "inspect", "flags, sizes, metadata and the table of tensors",
                    "FILE is a quillstore or safetensors file (or a directory holding one "
                    "model.safetensors) or a sharded or distributed checkpoint (its "
                    "directory, index or metadata), local or a URL (a URL ending in '/' is "
                    "a directory).")
    s.add_argument("file")
    s.add_argument("--json", action="store_true", help="print JSON instead of a table")
    add_storage_options(s)
    s.set_defaults(run=run)


def describe(path: str, storage_options: dict[str, Any] | None = None) -> dict[str, Any]:
    r = open_file(path, storage_options)
    return {
        "path": redact(path),
        "format": r.format,
        "file_size": r.file_size,
        "header_length": r.header_length,
        "data_start": r.data_start,
        "stored_data": r.stored_blob,
        "compressed": r.is_compressed,
        "checksum": r.has_checksum,
        "metadata": r.metadata(),
        "tensors": [{"name": n, **{k: v for k, v in r.info(n).items()
                                   if k not in ("name", "torch_dtype", "numpy_dtype")}}
                    for n in r.keys()],
    }


def run(args: argparse.Namespace) -> int:
    kind = kind_of(argument(args.file, args.storage_options))
    if kind == SERIES:
        from ._series import inspect_run
        return inspect_run(args)
    if kind != FILE:
        return _run_checkpoint(args)
    d = describe(args.file, args.storage_options)
    if args.json:
        for t in d["tensors"]:
            t["data_offsets"] = list(t["data_offsets"])
        print_json(d)
        return OK
    con = console()
    flags = [n for n in ("compressed", "checksum") if d[n]]
    data = sum(t["nbytes"] for t in d["tensors"])
    con.print(f"[bold]{d['path']}[/bold]", markup=True)
    if d["format"] != "quillstore":
        con.print(f"  format    {d['format']}")
    con.print(f"  flags     {', '.join(flags) or 'none'}")
    con.print(f"  file      {d['file_size']:,} bytes (header {d['header_length']:,} bytes, "
              f"data from offset {d['data_start']:,})")
    stored = f" (stored zstd-compressed in {d['stored_data']:,})" if d["compressed"] else ""
    con.print(f"  tensors   {len(d['tensors']):,} holding {data:,} bytes{stored}")
    for key, value in d["metadata"].items():
        con.print(f"  metadata  {key} = {value}", markup=False)
    t = table(("name", "left"), ("dtype", "left"), ("shape", "left"), ("bytes", "right"),
              ("offsets", "right"))
    for info in d["tensors"]:
        b, e = info["data_offsets"]
        t.add_row(info["name"], info["dtype"], shape_text(info["shape"]), f"{info['nbytes']:,}",
                  f"[{b}, {e})")
    if d["tensors"]:
        con.print()
        con.print(t, markup=False)
    return OK


def _run_checkpoint(args: argparse.Namespace) -> int:
    where = argument(args.file, args.storage_options)
    if kind_of(where) == DISTRIBUTED:
        return _run_distributed(args)
    d = sharded.describe_sharded(where)
    if args.json:
        print_json(d)
        return OK
    lines = [f"  shard     {sh['name']} ({sh['size']:,} bytes)" for sh in d["shards"]]
    lines += [f"  metadata  {key} = {value}" for key, value in d["metadata"].items()]
    return _print_checkpoint(d, f"  sharded   {len(d['shards'])} shards", lines,
                             ("shard", "left"), lambda info: info["shard"])


def _run_distributed(args: argparse.Namespace) -> int:
    with open_any(argument(args.file, args.storage_options)) as c:
        d: dict[str, Any] = {"path": redact(args.file), "kind": c.kind, "files": c.files,
             "tensors": [{"name": t.name, "dtype": t.dtype, "shape": t.shape,
                          "nbytes": t.nbytes, "chunks": len(t.pieces)}
                         for t in c.tensors.values()]}
    if args.json:
        print_json(d)
        return OK
    return _print_checkpoint(d, f"  distributed  {d['files']} files", [],
                             ("chunks", "right"), lambda info: str(info["chunks"]))


def _print_checkpoint(d: dict[str, Any], summary: str, lines: list[str],
                      last: tuple[str, str], cell: Any) -> int:
    """A checkpoint's description: its path, `summary` with the tensors' count and bytes,
    `lines`, then a table of its tensors whose last column (`last`: title, alignment) holds `cell(info)`."""
    con = console()
    data = sum(t["nbytes"] for t in d["tensors"])
    con.print(f"[bold]{d['path']}[/bold]", markup=True)
    con.print(f"{summary}, {len(d['tensors']):,} tensors holding {data:,} bytes")
    for line in lines:
        con.print(line, markup=False)
    t = table(("name", "left"), ("dtype", "left"), ("shape", "left"), ("bytes", "right"),
              last)
    for info in d["tensors"]:
        t.add_row(info["name"], info["dtype"], shape_text(info["shape"]), f"{info['nbytes']:,}",
                  cell(info))
    if d["tensors"]:
        con.print()
        con.print(t, markup=False)
    return OK
