"""`quillstore diff`: tensors only in A, only in B, and those that differ."""
from __future__ import annotations

import argparse
from typing import Any

from .._reader import Reader
from .._redact import redact
from ._output import (DIFFERENT, OK, STAT_COLUMNS, add_storage_options, console, number_text,
                      open_file, print_json, shape_text, table)

# Bytes of each side compared at a time: memory stays bounded for any tensor size.
CHUNK = 16 << 20


def register(sub: Any) -> None:
    s = sub.add_parser("diff", help="tensors only in A, only in B, and those that differ",
                       description="Exit status: 0 identical, 1 different, 2 trouble.")
    s.add_argument("a", metavar="A")
    s.add_argument("b", metavar="B")
    s.add_argument("--json", action="store_true", help="print JSON")
    s.add_argument("--summary", action="store_true",
                   help="per tensor, how far B moved from A (|B-A|/|A|, cosine, largest "
                        "difference), largest first; A and B may also be sharded or "
                        "distributed checkpoints")
    add_storage_options(s)
    s.set_defaults(run=run)


def _same_bytes(a: Reader, b: Reader, name: str) -> bool:
    """Compares the stored bytes of `name` through positional reads, never a mapping, so
    a file cut short meanwhile is an I/O error rather than a fault."""
    size = a.info(name)["nbytes"]
    if size != b.info(name)["nbytes"]:
        return False
    buf_a, buf_b = bytearray(min(size, CHUNK)), bytearray(min(size, CHUNK))
    for offset in range(0, size, CHUNK):
        n = min(CHUNK, size - offset)
        view_a, view_b = memoryview(buf_a)[:n], memoryview(buf_b)[:n]
        a.read_into(name, view_a, offset)
        b.read_into(name, view_b, offset)
        if view_a != view_b:
            return False
    return True


def compare(path_a: str, path_b: str,
            storage_options: dict[str, Any] | None = None) -> dict[str, Any]:
    a, b = open_file(path_a, storage_options), open_file(path_b, storage_options)
    keys_a, keys_b = set(a.keys()), set(b.keys())
    meta_a, meta_b = a.metadata(), b.metadata()
    out: dict[str, Any] = {
        "only_in_a": [n for n in a.keys() if n not in keys_b],
        "only_in_b": [n for n in b.keys() if n not in keys_a],
        "different": [],
        "metadata": {k: [meta_a.get(k), meta_b.get(k)] for k in sorted(set(meta_a) | set(meta_b))
                     if meta_a.get(k) != meta_b.get(k)},
    }
    for name in a.keys():
        if name not in keys_b:
            continue
        ia, ib = a.info(name), b.info(name)
        entry: dict[str, Any] = {"name": name}
        if ia["dtype"] != ib["dtype"]:
            entry["dtype"] = [ia["dtype"], ib["dtype"]]
        if ia["shape"] != ib["shape"]:
            entry["shape"] = [ia["shape"], ib["shape"]]
        if ia["metadata"] != ib["metadata"]:
            entry["tensor_metadata"] = [ia["metadata"], ib["metadata"]]
        if not _same_bytes(a, b, name):
            entry["bytes"] = "differ"
            entry["stats"] = [a.stats(name), b.stats(name)]
        if len(entry) > 1:
            out["different"].append(entry)
    return out


def run(args: argparse.Namespace) -> int:
    if args.summary:
        return _run_summary(args)
    d = compare(args.a, args.b, args.storage_options)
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
        if "stats" in e:
            t = table(("    ", "left"), *((c, "right") for c in STAT_COLUMNS), show_edge=False)
            for side, s in zip(("    A", "    B"), e["stats"]):
                t.add_row(side, *(number_text(s[c]) for c in STAT_COLUMNS))
            con.print(t, markup=False)
    return DIFFERENT


def _run_summary(args: argparse.Namespace) -> int:
    from ..report import changes
    d = changes(args.a, args.b, storage_options=args.storage_options)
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
