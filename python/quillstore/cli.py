"""The `quillstore` command: inspect, stats, verify, diff and convert files.

Each command has one function that picks how to read a path (`open_source` for the
commands that look inside one file, FORMATS for conversion), so new kinds of input
plug in at one place. Errors are one line on stderr and a non-zero exit status.
"""
from __future__ import annotations

import argparse
import functools
import json
import os
import sys
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import Any, NoReturn

from rich.console import Console
from rich.table import Table

from _quillstore import QuillStoreError

from . import _convert
from ._api import save
from ._deps import require
from ._reader import Reader

# Exit statuses.
OK, DIFFERENT, TROUBLE = 0, 1, 2
# Above this many bytes a conversion or verification shows a progress bar (on a terminal).
PROGRESS_BYTES = 64 << 20


class CliError(Exception):
    """A failure reported as one line, with its exit status."""

    def __init__(self, message: str, status: int = TROUBLE) -> None:
        super().__init__(message)
        self.status = status


def _console() -> Console:
    # Off a terminal (pipes, files, tests) keep long names on one line.
    return Console(highlight=False, width=None if sys.stdout.isatty() else 200)


def _print_json(value: Any) -> None:
    sys.stdout.write(json.dumps(value, indent=2, ensure_ascii=False) + "\n")


def _progress(size: int) -> Any:
    """A progress bar on stderr, shown for work on at least PROGRESS_BYTES on a terminal."""
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn
    show = size >= PROGRESS_BYTES and sys.stderr.isatty()
    return Progress(TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
                    console=Console(stderr=True), transient=True, disable=not show)


def _shape(shape: Sequence[int]) -> str:
    return "[" + ", ".join(str(d) for d in shape) + "]"


# --- reading one quillstore file ------------------------------------------------------

def open_source(path: str) -> Reader:
    """The reader for a path the inspecting commands were given."""
    if os.path.isdir(path):
        raise CliError(f"quillstore: '{path}' is a directory, not a quillstore file")
    return Reader(path)


def describe(path: str) -> dict[str, Any]:
    r = open_source(path)
    f = r.file
    return {
        "path": path,
        "file_size": r.file_size,
        "header_length": r.header_length,
        "data_start": r.data_start,
        "stored_data": r.stored_blob,
        "compressed": f.is_compressed(),
        "checksum": f.has_checksum(),
        "metadata": f.metadata(),
        "tensors": [{k: v for k, v in f.info(n).items() if k not in ("torch_dtype", "numpy_dtype")}
                    for n in f.keys()],
    }


def cmd_inspect(args: argparse.Namespace) -> int:
    d = describe(args.file)
    if args.json:
        for t in d["tensors"]:
            t["data_offsets"] = list(t["data_offsets"])
        _print_json(d)
        return OK
    con = _console()
    flags = [n for n in ("compressed", "checksum") if d[n]]
    data = sum(t["nbytes"] for t in d["tensors"])
    con.print(f"[bold]{d['path']}[/bold]", markup=True)
    con.print(f"  flags     {', '.join(flags) or 'none'}")
    con.print(f"  file      {d['file_size']:,} bytes (header {d['header_length']:,} bytes, "
              f"data from offset {d['data_start']:,})")
    stored = f" (stored zstd-compressed in {d['stored_data']:,})" if d["compressed"] else ""
    con.print(f"  tensors   {len(d['tensors']):,} holding {data:,} bytes{stored}")
    for key, value in d["metadata"].items():
        con.print(f"  metadata  {key} = {value}", markup=False)
    table = Table(box=None, header_style="bold", pad_edge=False)
    for col in ("name", "dtype", "shape", "bytes", "offsets"):
        table.add_column(col, justify="right" if col in ("bytes", "offsets") else "left",
                         no_wrap=col != "name", overflow="fold")
    for t in d["tensors"]:
        b, e = t["data_offsets"]
        table.add_row(t["name"], t["dtype"], _shape(t["shape"]), f"{t['nbytes']:,}",
                      f"[{b}, {e})")
    if d["tensors"]:
        con.print()
        con.print(table, markup=False)
    return OK


STAT_COLUMNS = ("count", "min", "max", "mean", "stddev", "nnz")


def _fmt(value: Any) -> str:
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def cmd_stats(args: argparse.Namespace) -> int:
    r = open_source(args.file)
    names = args.names or r.keys()
    stats: dict[str, dict[str, Any]] = {n: dict(r.file.stats(n)) for n in names}
    if args.json:
        _print_json(stats)
        return OK
    table = Table(box=None, header_style="bold", pad_edge=False)
    table.add_column("name", overflow="fold")
    for col in ("dtype", "shape") + STAT_COLUMNS:
        table.add_column(col, justify="left" if col in ("dtype", "shape") else "right",
                         no_wrap=True)
    for n, s in stats.items():
        table.add_row(n, s["dtype"], _shape(s["shape"]), *(_fmt(s[c]) for c in STAT_COLUMNS))
    _console().print(table, markup=False)
    return OK


# --- verify ----------------------------------------------------------------------------

# What a failure to open means for verification: the file is damaged, or it cannot be
# verified at all (missing, not ours, from a newer version).
_NOT_VERIFIABLE = ("quillstore: io error", "quillstore: bad magic", "is newer than this library",
                   "unknown flag bits", "reserved for a future version",
                   "quillstore: malformed header: file is empty")


def verify_one(path: str) -> tuple[int, str]:
    """(status, one-line verdict) for one path."""
    from _quillstore import QsFile
    if os.path.isdir(path):
        return TROUBLE, "not a quillstore file (a directory)"
    try:
        f = QsFile(path, True)
    except QuillStoreError as exc:
        text = str(exc)
        if any(marker in text for marker in _NOT_VERIFIABLE):
            return TROUBLE, f"cannot verify: {text}"
        return DIFFERENT, f"DAMAGED: {text}"
    if not f.has_checksum():
        return TROUBLE, "no checksum footer, cannot verify"
    return OK, f"OK ({len(f)} tensors, SHA-256 verified)"


def cmd_verify(args: argparse.Namespace) -> int:
    size = sum(os.path.getsize(p) for p in args.files if os.path.isfile(p))
    worst = OK
    con = _console()
    with _progress(size) as bar:
        task = bar.add_task("verifying", total=len(args.files))
        for path in args.files:
            status, verdict = verify_one(path)
            con.print(f"{path}: {verdict}", markup=False, soft_wrap=True)
            # Damage outranks files that could not be verified.
            worst = status if worst == OK or status == DIFFERENT else worst
            bar.advance(task)
    return worst


# --- diff ------------------------------------------------------------------------------

CHUNK = 16 << 20


def _same_bytes(a: memoryview, b: memoryview) -> bool:
    if len(a) != len(b):
        return False
    return all(a[i:i + CHUNK] == b[i:i + CHUNK] for i in range(0, len(a), CHUNK))


def compare(path_a: str, path_b: str) -> dict[str, Any]:
    a, b = open_source(path_a), open_source(path_b)
    keys_b = set(b.keys())
    keys_a = set(a.keys())
    out: dict[str, Any] = {
        "only_in_a": [n for n in a.keys() if n not in keys_b],
        "only_in_b": [n for n in b.keys() if n not in keys_a],
        "different": [],
        "metadata": {k: [a.metadata().get(k), b.metadata().get(k)]
                     for k in sorted(set(a.metadata()) | set(b.metadata()))
                     if a.metadata().get(k) != b.metadata().get(k)},
    }
    for name in a.keys():
        if name not in keys_b:
            continue
        ia, ib = a.file.info(name), b.file.info(name)
        entry: dict[str, Any] = {"name": name}
        if ia["dtype"] != ib["dtype"]:
            entry["dtype"] = [ia["dtype"], ib["dtype"]]
        if ia["shape"] != ib["shape"]:
            entry["shape"] = [ia["shape"], ib["shape"]]
        if ia["metadata"] != ib["metadata"]:
            entry["tensor_metadata"] = [ia["metadata"], ib["metadata"]]
        if not _same_bytes(a.raw(name), b.raw(name)):
            entry["bytes"] = "differ"
            entry["stats"] = [a.file.stats(name), b.file.stats(name)]
        if len(entry) > 1:
            out["different"].append(entry)
    return out


def cmd_diff(args: argparse.Namespace) -> int:
    d = compare(args.a, args.b)
    same = not (d["only_in_a"] or d["only_in_b"] or d["different"] or d["metadata"])
    if args.json:
        _print_json({"identical": same, **d})
        return OK if same else DIFFERENT
    con = _console()
    if same:
        con.print(f"{args.a} and {args.b}: identical", markup=False)
        return OK
    for label, names in (("only in A", d["only_in_a"]), ("only in B", d["only_in_b"])):
        for n in names:
            con.print(f"{label}: {n}", markup=False)
    for key, (va, vb) in d["metadata"].items():
        con.print(f"metadata {key}: {va!r} != {vb!r}", markup=False)
    for e in d["different"]:
        parts = [f"{k} {e[k][0]} != {e[k][1]}" for k in ("dtype", "shape", "tensor_metadata")
                 if k in e]
        if "bytes" in e:
            parts.append("bytes differ")
        con.print(f"differs: {e['name']}: {'; '.join(parts)}", markup=False)
        if "stats" in e:
            table = Table(box=None, header_style="bold", pad_edge=False, show_edge=False)
            table.add_column("    ")
            for col in STAT_COLUMNS:
                table.add_column(col, justify="right", no_wrap=True)
            for side, s in zip(("    A", "    B"), e["stats"]):
                table.add_row(side, *(_fmt(s[c]) for c in STAT_COLUMNS))
            con.print(table, markup=False)
    return DIFFERENT


# --- convert ---------------------------------------------------------------------------

Tensors = dict[str, Any]
# A source yields, per tensor name, a function that reads that tensor.
Loaders = dict[str, Callable[[], Any]]


def _read_quillstore(path: str) -> tuple[Loaders, dict[str, str]]:
    r = Reader(path)
    return {n: functools.partial(r.array, n, copy=False) for n in r.keys()}, r.metadata()


def _read_npz(path: str) -> tuple[Loaders, dict[str, str]]:
    np = require("numpy", "reading .npz files")
    z = np.load(path, allow_pickle=False)
    return {n: functools.partial(z.__getitem__, n) for n in z.files}, {}


def _read_npy(path: str) -> tuple[Loaders, dict[str, str]]:
    np = require("numpy", "reading .npy files")
    array = np.load(path, allow_pickle=False, mmap_mode="r")
    return {Path(path).stem: lambda: array}, {}


def _read_safetensors(path: str) -> tuple[Loaders, dict[str, str]]:
    st = require("safetensors", "reading .safetensors files")
    require("numpy", "reading .safetensors files")
    try:
        import ml_dtypes  # noqa: F401 - registers bfloat16 with NumPy for the reader
    except ImportError:
        pass
    f = st.safe_open(path, framework="np")
    return {n: functools.partial(f.get_tensor, n) for n in f.keys()}, dict(f.metadata() or {})


def _read_torch(path: str) -> tuple[Loaders, dict[str, str]]:
    torch = require("torch", "reading PyTorch files")
    # weights_only: tensors and plain containers only, never arbitrary pickled objects.
    state = torch.load(path, map_location="cpu", weights_only=True, mmap=True)
    if not isinstance(state, dict) or not all(torch.is_tensor(v) for v in state.values()):
        raise CliError(f"quillstore: '{path}' does not hold a flat dict of tensors")
    return {n: functools.partial(lambda v: v, v) for n, v in state.items()}, {}


def _as_numpy(tensors: Tensors) -> Tensors:
    out = {}
    for name, value in tensors.items():
        if _convert.is_torch_tensor(value):
            rec = _convert.to_record(name, value)
            value = _convert.numpy_view(rec.data, rec.dtype, rec.shape)
        out[name] = value
    return out


def _as_torch(tensors: Tensors) -> Tensors:
    out = {}
    for name, value in tensors.items():
        if not _convert.is_torch_tensor(value):
            rec = _convert.to_record(name, value)
            value = _convert.torch_view(rec.data.copy(), rec.dtype, rec.shape)
        out[name] = value
    return out


def _write_quillstore(path: str, tensors: Tensors, metadata: dict[str, str],
                      args: argparse.Namespace) -> None:
    save(path, tensors, metadata, checksum=args.checksum, compress=args.compress,
         compress_level=args.level)


def _write_npz(path: str, tensors: Tensors, metadata: dict[str, str],
               args: argparse.Namespace) -> None:
    np = require("numpy", "writing .npz files")
    arrays = _numpy_portable(_as_numpy(tensors))
    # savez appends ".npz" to names without it; write through a file object instead.
    with open(path, "wb") as out:
        (np.savez_compressed if args.compress else np.savez)(out, **arrays)


def _write_npy(path: str, tensors: Tensors, metadata: dict[str, str],
               args: argparse.Namespace) -> None:
    np = require("numpy", "writing .npy files")
    if len(tensors) != 1:
        raise CliError(f"quillstore: a .npy file holds one array, not {len(tensors)}")
    (array,) = _numpy_portable(_as_numpy(tensors)).values()
    with open(path, "wb") as out:
        np.save(out, array, allow_pickle=False)


def _numpy_portable(arrays: Tensors) -> Tensors:
    # NumPy's own files cannot describe bfloat16 without pickling it.
    for name, a in arrays.items():
        if a.dtype.name == "bfloat16":
            raise CliError(f"quillstore: tensor '{name}' is bfloat16, which .npy/.npz files "
                           "cannot hold; convert to .quillstore, .safetensors or .pt")
    return arrays


def _write_safetensors(path: str, tensors: Tensors, metadata: dict[str, str],
                       args: argparse.Namespace) -> None:
    stn = require("safetensors.numpy", "writing .safetensors files")
    arrays = {n: a if a.flags.c_contiguous else a.copy() for n, a in _as_numpy(tensors).items()}
    stn.save_file(arrays, path, metadata=metadata or None)


def _write_torch(path: str, tensors: Tensors, metadata: dict[str, str],
                 args: argparse.Namespace) -> None:
    torch = require("torch", "writing PyTorch files")
    torch.save(_as_torch(tensors), path)


Reader_ = Callable[[str], tuple[Loaders, dict[str, str]]]
Writer_ = Callable[[str, Tensors, dict[str, str], argparse.Namespace], None]

# format -> (file name endings, reader, writer)
FORMATS: dict[str, tuple[tuple[str, ...], Reader_, Writer_]] = {
    "quillstore": ((".quillstore", ".qs"), _read_quillstore, _write_quillstore),
    "safetensors": ((".safetensors",), _read_safetensors, _write_safetensors),
    "npz": ((".npz",), _read_npz, _write_npz),
    "npy": ((".npy",), _read_npy, _write_npy),
    "torch": ((".pt", ".pth", ".bin"), _read_torch, _write_torch),
}


def format_of(path: str, given: str | None) -> str:
    if given:
        return given
    suffix = Path(path).suffix.lower()
    for name, (endings, _, _) in FORMATS.items():
        if suffix in endings:
            return name
    raise CliError(f"quillstore: cannot tell the format of '{path}' from its name; "
                   f"pass --from/--to ({', '.join(FORMATS)})")


def cmd_convert(args: argparse.Namespace) -> int:
    src_fmt, dst_fmt = format_of(args.src, args.src_format), format_of(args.dst, args.dst_format)
    if not os.path.isfile(args.src):
        raise CliError(f"quillstore: '{args.src}' is not a file")
    loaders, metadata = FORMATS[src_fmt][1](args.src)
    tensors: Tensors = {}
    with _progress(os.path.getsize(args.src)) as bar:
        task = bar.add_task(f"reading {Path(args.src).name}", total=len(loaders))
        for name, load in loaders.items():
            tensors[name] = load()
            bar.advance(task)
        bar.update(task, description=f"writing {Path(args.dst).name}")
        FORMATS[dst_fmt][2](args.dst, tensors, metadata, args)
    total = sum(_nbytes(v) for v in tensors.values())
    _console().print(f"{args.src} ({src_fmt}) -> {args.dst} ({dst_fmt}): {len(tensors)} tensors, "
                     f"{total:,} bytes", markup=False, soft_wrap=True)
    return OK


def _nbytes(value: Any) -> int:
    if _convert.is_torch_tensor(value):
        return int(value.numel() * value.element_size())
    return int(value.nbytes)


# --- entry point -----------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise CliError(f"quillstore: {message} (see quillstore --help)")


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(prog="quillstore", description="Look inside, check and convert quillstore files.")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)

    s = sub.add_parser("inspect", help="flags, sizes, metadata and the table of tensors")
    s.add_argument("file")
    s.add_argument("--json", action="store_true", help="print JSON instead of a table")
    s.set_defaults(run=cmd_inspect)

    s = sub.add_parser("stats", help="statistics of every tensor, or of the named ones")
    s.add_argument("file")
    s.add_argument("names", nargs="*", metavar="NAME")
    s.add_argument("--json", action="store_true", help="print JSON instead of a table")
    s.set_defaults(run=cmd_stats)

    s = sub.add_parser("verify", help="check SHA-256 footers",
                       description="Exit status: 0 every file verified, 1 a file is damaged, "
                                   "2 a file has no footer, is missing or is not a quillstore "
                                   "file (1 wins over 2).")
    s.add_argument("files", nargs="+", metavar="FILE")
    s.set_defaults(run=cmd_verify)

    s = sub.add_parser("diff", help="tensors only in A, only in B, and those that differ",
                       description="Exit status: 0 identical, 1 different, 2 trouble.")
    s.add_argument("a", metavar="A")
    s.add_argument("b", metavar="B")
    s.add_argument("--json", action="store_true", help="print JSON")
    s.set_defaults(run=cmd_diff)

    s = sub.add_parser("convert", help="convert between quillstore, .safetensors, .npz, "
                                       ".npy and .pt/.bin files")
    s.add_argument("src", metavar="SRC")
    s.add_argument("dst", metavar="DST")
    s.add_argument("--from", dest="src_format", choices=list(FORMATS))
    s.add_argument("--to", dest="dst_format", choices=list(FORMATS))
    s.add_argument("--compress", action="store_true", help="zstd-compress (quillstore, npz)")
    s.add_argument("--level", type=int, default=3, help="zstd level (default 3)")
    s.add_argument("--checksum", action="store_true", help="add a SHA-256 footer (quillstore)")
    s.set_defaults(run=cmd_convert)
    return p


def _one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split()) or type(exc).__name__
    return text if text.startswith("quillstore") else f"quillstore: {text}"


def main(argv: Iterable[str] | None = None) -> int:
    try:
        args = build_parser().parse_args(None if argv is None else list(argv))
        status: int = args.run(args)
        sys.stdout.flush()
        return status
    except CliError as exc:
        print(_one_line(exc), file=sys.stderr)
        return exc.status
    except KeyboardInterrupt:
        print("quillstore: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (| head): not an error of ours.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return OK
    except Exception as exc:  # every failure is one line, never a traceback
        print(_one_line(exc), file=sys.stderr)
        return TROUBLE
