"""`quillstore diff`: tensors only in A, only in B, and those that differ."""
from __future__ import annotations

import argparse
from typing import Any

from .._redact import redact
from .._any import FILE, Contents, Tensor, file_contents, kind_of, open_any
from .._errors import QuillStoreError, named
from .._location import argument
from ._output import (DIFFERENT, OK, STAT_COLUMNS, add_command, add_storage_options, console,
                      number_text, open_file, options_for, print_json, shape_text, table)

# Bytes of each side compared at a time: memory stays bounded for any tensor size.
CHUNK = 16 << 20


def register(sub: Any) -> None:
    s = add_command(sub, "diff", "tensors only in A, only in B, and those that differ",
                    "A and B are quillstore or safetensors files (or directories holding one "
                    "model.safetensors) or sharded or distributed checkpoints "
                    "(their directories, indexes or metadata), local or URLs. FP8 and FP4 "
                    "tensors are compared by their values.")
    s.add_argument("a", metavar="A")
    s.add_argument("b", metavar="B")
    s.add_argument("--json", action="store_true", help="print JSON")
    s.add_argument("--summary", action="store_true",
                   help="per tensor, how far B moved from A (|B-A|/|A|, cosine, largest "
                        "difference), largest first")
    add_storage_options(s, operands=2)
    s.set_defaults(run=run)


def _operand(path: str, options: dict[str, Any] | None) -> Contents:
    """Operand A or B opened; a failure names it. A file is read by positional reads,
    never a mapping, so a file cut short meanwhile is an I/O error rather than a fault."""
    where = argument(path, options)
    try:
        if kind_of(where) == FILE:
            return file_contents(open_file(path, options))
        return open_any(where)
    except (QuillStoreError, OSError) as exc:
        raise named(exc, where) from None


def _same_bytes(a: Tensor, b: Tensor) -> bool:
    """Whether the two tensors hold the same bytes, piece by piece, read in chunks."""
    boxes_a = sorted((p.offsets, p.sizes, i) for i, p in enumerate(a.pieces))
    boxes_b = sorted((p.offsets, p.sizes, i) for i, p in enumerate(b.pieces))
    if [x[:2] for x in boxes_a] != [x[:2] for x in boxes_b]:
        # Chunked apart differently: equal when no value changed.
        from ..report import compare as compare_values
        c = compare_values(a, b)
        return c is not None and c["changed"] == 0 and a.dtype == b.dtype
    for (_, _, i), (_, _, j) in zip(boxes_a, boxes_b):
        pa, pb = a.pieces[i], b.pieces[j]
        size = pa.file.row(pa.item)[3] - pa.file.row(pa.item)[2]
        if size != pb.file.row(pb.item)[3] - pb.file.row(pb.item)[2]:
            return False
        buf_a, buf_b = bytearray(min(size, CHUNK)), bytearray(min(size, CHUNK))
        for offset in range(0, size, CHUNK):
            n = min(CHUNK, size - offset)
            view_a, view_b = memoryview(buf_a)[:n], memoryview(buf_b)[:n]
            for p, view in ((pa, view_a), (pb, view_b)):
                try:
                    p.file.read_into(p.item, view, offset)
                except (QuillStoreError, OSError) as exc:
                    raise named(exc, p.file.about, p.item) from None
            if view_a != view_b:
                return False
    return True


def _tensor_metadata(t: Tensor) -> dict[str, str]:
    # A tensor of pieces (a distributed checkpoint's) has none of its own.
    return t.pieces[0].file.info(t.pieces[0].item)["metadata"] if len(t.pieces) == 1 else {}


def compare(path_a: str, path_b: str, storage_options: dict[str, Any] | None = None,
            storage_options_b: dict[str, Any] | None = None) -> dict[str, Any]:
    """What differs between A and B (`storage_options` reach A's URLs, and B's unless
    `storage_options_b` are given)."""
    from ..report._measure import tensor_stats
    with _operand(path_a, storage_options) as a, \
            _operand(path_b, storage_options if storage_options_b is None
                     else storage_options_b) as b:
        ta, tb = a.tensors, b.tensors
        meta_a, meta_b = a.metadata, b.metadata
        out: dict[str, Any] = {
            "only_in_a": [n for n in ta if n not in tb],
            "only_in_b": [n for n in tb if n not in ta],
            "different": [],
            "metadata": {k: [meta_a.get(k), meta_b.get(k)]
                         for k in sorted(set(meta_a) | set(meta_b))
                         if meta_a.get(k) != meta_b.get(k)},
        }
        for name, x in ta.items():
            y = tb.get(name)
            if y is None:
                continue
            entry: dict[str, Any] = {"name": name}
            if x.dtype != y.dtype:
                entry["dtype"] = [x.dtype, y.dtype]
            if x.shape != y.shape:
                entry["shape"] = [x.shape, y.shape]
            md_x, md_y = _tensor_metadata(x), _tensor_metadata(y)
            if md_x != md_y:
                entry["tensor_metadata"] = [md_x, md_y]
            if not _same_bytes(x, y):
                entry["bytes"] = "differ"
                entry["stats"] = [tensor_stats(t) for t in (x, y)]
            if len(entry) > 1:
                out["different"].append(entry)
    return out


def run(args: argparse.Namespace) -> int:
    if args.summary:
        return _run_summary(args)
    d = compare(args.a, args.b, *options_for(args.storage_options, 2))
    same = not (d["only_in_a"] or d["only_in_b"] or d["different"] or d["metadata"])
    if args.json:
        print_json({"identical": same, **d})
        return OK if same else DIFFERENT
    con = console()
    if same:
        con.print(f"{redact(args.a)} and {redact(args.b)}: identical", markup=False)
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
        if "stats" in e and not any("opaque" in s for s in e["stats"]):
            t = table(("    ", "left"), *((c, "right") for c in STAT_COLUMNS), show_edge=False)
            for side, s in zip(("    A", "    B"), e["stats"]):
                t.add_row(side, *(number_text(s[c]) for c in STAT_COLUMNS))
            con.print(t, markup=False)
    return DIFFERENT


def _run_summary(args: argparse.Namespace) -> int:
    from ..report import changes
    opt_a, opt_b = options_for(args.storage_options, 2)
    d = changes(args.a, args.b, storage_options=opt_a, storage_options_b=opt_b)
    same = not (d["only_in_a"] or d["only_in_b"] or d["dtype_or_shape"]
                or any(r["changed"] for r in d["tensors"]))
    if args.json:
        # JSON has no infinity: a change from an all-zero A is "inf".
        rows = [{**r, "relative": "inf"} if r["relative"] == float("inf") else r
                for r in d["tensors"]]
        print_json({"identical": same, **d, "tensors": rows})
        return OK if same else DIFFERENT
    con = console()
    t = table(("name", "left"), ("|B-A|/|A|", "right"), ("cosine", "right"),
              ("max |B-A|", "right"), ("changed", "right"))
    for r in d["tensors"]:
        t.add_row(r["name"], number_text(r["relative"]),
                  "-" if r["cosine"] is None else number_text(r["cosine"]),
                  number_text(r["max_abs_diff"]), f"{r['changed']:,} of {r['count']:,}")
    if d["tensors"]:
        con.print(t, markup=False)
    for label, names in (("only in A", d["only_in_a"]), ("only in B", d["only_in_b"])):
        for n in names:
            con.print(f"{label}: {n}", markup=False)
    for e in d["dtype_or_shape"]:
        con.print(f"changed type: {e['name']}: {e['dtype'][0]} {shape_text(e['shape'][0])} -> "
                  f"{e['dtype'][1]} {shape_text(e['shape'][1])}", markup=False)
    if same:
        con.print(f"{redact(args.a)} and {redact(args.b)}: identical values", markup=False)
    return OK if same else DIFFERENT
