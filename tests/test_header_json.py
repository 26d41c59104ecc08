"""Reading the header text: every conformance vector, plus the rules that
matter beyond them (string decoding round trips, duplicate tensor names,
nesting at the limit, refusing every cut of a valid text)."""
import base64
import json
import random
import re
import subprocess

import pytest

from conftest import CREATED_BY, DATA, canonical_header

VECTORS = [json.loads(line) for line in (DATA / "header_json.jsonl").read_text().splitlines()
           if line.strip()]

POSITION = re.compile(r"^(.*) at line (\d+) column (\d+)$", re.S)
FOUND = re.compile(r"^(invalid (?:type|value)): .*?, expected ", re.S)


def run_probe(tools, texts):
    """Reads every text in one run of header_probe; one result dict per text."""
    data = b"".join(b"%d\n" % len(t) + t for t in texts)
    out = subprocess.run([str(tools / "header_probe")], input=data, capture_output=True,
                         check=True, timeout=300).stdout
    lines = out.split(b"\n")
    assert lines[-1] == b""
    assert len(lines) - 1 == len(texts)
    return [json.loads(line) for line in lines[:-1]]


def read_one(tools, text):
    return run_probe(tools, [text])[0]


def end_position(text):
    """The position a fault found at the very end of `text` carries."""
    return text.count(b"\n") + 1, len(text) - (text.rfind(b"\n") + 1)


@pytest.fixture(scope="module")
def vector_results(cpp_tools):
    results = run_probe(cpp_tools, [base64.b64decode(v["text_b64"]) for v in VECTORS])
    return {v["id"]: r for v, r in zip(VECTORS, results)}


@pytest.mark.parametrize("vector", VECTORS, ids=[v["id"] for v in VECTORS])
def test_vector(vector, vector_results):
    got = vector_results[vector["id"]]
    if vector["ok"]:
        assert got == {"ok": True, "parsed": vector["parsed"]}
        return
    assert not got["ok"], got
    if not vector.get("found_or_position_wording_free"):
        assert got["error"] == vector["error"]
        return
    # The description of the found value is free, and the position may be
    # the one just after the whole \u escape.
    want_msg, want_line, want_col = POSITION.match(vector["error"]).groups()
    got_msg, got_line, got_col = POSITION.match(got["error"]).groups()
    assert FOUND.sub(r"\1: <found>, expected ", got_msg) == \
        FOUND.sub(r"\1: <found>, expected ", want_msg)
    assert got_line == want_line
    assert 0 <= int(got_col) - int(want_col) <= 5


def parsed(tensors=(), global_metadata=(), *, fmt="quillstore", version=1, created_by=""):
    return {"format": fmt, "format_version": version, "created_by": created_by,
            "global_metadata": [list(kv) for kv in global_metadata],
            "tensors": [[name, dtype, [str(d) for d in shape], [str(b), str(e)],
                         [list(kv) for kv in md]]
                        for name, dtype, shape, b, e, md in tensors]}


def random_text(rng, n):
    """Text mixing ASCII, every control character, quotes, backslashes and
    characters of every UTF-8 length (astral ones become surrogate pairs
    when escaped)."""
    pool = [chr(c) for c in range(0x20)] + list('"\\/ abcXYZ09') + \
           ["\u00e9", "\u0301", "\u2028", "\u4e2d", "\ufffd", "\U0001f600", "\U0010ffff"]
    return "".join(rng.choice(pool) for _ in range(n))


@pytest.mark.parametrize("ensure_ascii", [False, True], ids=["raw_utf8", "ascii_escaped"])
def test_strings_decode_exactly(cpp_tools, ensure_ascii):
    rng = random.Random(7)
    names = sorted({random_text(rng, rng.randrange(0, 40)) for _ in range(60)})
    long_value = random_text(rng, 5000)
    meta = {random_text(rng, 8): random_text(rng, 30) for _ in range(20)}
    doc = {"format": random_text(rng, 50), "format_version": 1,
           "created_by": long_value, "global_metadata": meta,
           "tensors": {n: {"dtype": "U8", "shape": [1], "data_offsets": [0, 1],
                           "metadata": {n: n}} for n in names}}
    text = json.dumps(doc, ensure_ascii=ensure_ascii).encode()
    by_bytes = sorted(meta.items(), key=lambda kv: kv[0].encode())
    assert read_one(cpp_tools, text) == {"ok": True, "parsed": parsed(
        [(n, "U8", [1], 0, 1, [(n, n)]) for n in names], by_bytes,
        fmt=doc["format"], created_by=long_value)}


def test_canonical_text_reads_back(cpp_tools):
    tensors = [(f"layer.{i}.weight", dtype, shape, 0, 0, {"role": "w", "i": str(i)})
               for i, (dtype, shape) in enumerate([("F32", [0, 3]), ("BF16", [7, 0]),
                                                   ("C128", [0]), ("BOOL", [2, 0, 5])])]
    text = canonical_header(tensors, {"b": "2", "a": "1"})
    assert read_one(cpp_tools, text) == {"ok": True, "parsed": parsed(
        [(n, d, s, b, e, sorted(md.items())) for n, d, s, b, e, md in tensors],
        [("a", "1"), ("b", "2")], created_by=CREATED_BY)}


def entry(dtype, b, e):
    return '{"dtype":"%s","shape":[%d],"data_offsets":[%d,%d]}' % (dtype, e - b, b, e)


@pytest.mark.parametrize("text, expected", [
    # A repeated tensor name keeps its first position and takes the later value.
    ('{"format":"q","format_version":1,"tensors":{"a":%s,"b":%s,"a":%s}}'
     % (entry("U8", 0, 1), entry("U8", 1, 2), entry("I8", 2, 5)),
     {"ok": True, "parsed": parsed([("a", "I8", [3], 2, 5, []), ("b", "U8", [1], 1, 2, [])],
                                   fmt="q")}),
    # The largest u32 and the first value past it.
    ('{"format":"q","format_version":4294967296,"tensors":{}}',
     {"ok": False, "error": "invalid value: integer `4294967296`, expected u32 "
                            "at line 1 column 41"}),
    # Negative zero is not an integer.
    ('{"format":"q","format_version":1,"tensors":{"w":{"dtype":"U8","shape":[-0],'
     '"data_offsets":[0,0]}}}',
     {"ok": False, "error": "invalid type: floating point `-0`, expected u64 "
                            "at line 1 column 73"}),
    # A later member's fault is not reached when an earlier one fails.
    ('{"format":1,"format_version":"x","tensors":[]}',
     {"ok": False, "error": "invalid type: integer `1`, expected a string at line 1 column 11"}),
], ids=["duplicate_tensor_position", "u32_overflow", "negative_zero", "first_fault_wins"])
def test_reading_rules(cpp_tools, text, expected):
    assert read_one(cpp_tools, text.encode()) == expected


def nested(depth, inner="0"):
    """`depth` levels alternating arrays and objects around `inner`."""
    opens = "".join("[" if k % 2 == 0 else '{"k":' for k in range(depth))
    closes = "".join("]" if k % 2 == 0 else "}" for k in reversed(range(depth)))
    return opens + inner + closes


@pytest.mark.parametrize("prefix, level", [
    ('{"format":"q","format_version":1,"tensors":{},"x":', 2),
    ('{"format":"q","format_version":1,"tensors":{"w":{"dtype":"U8","shape":[],'
     '"data_offsets":[0,1],"x":', 4),
    ('{"format":"q","format_version":1,"global_metadata":{},"tensors":{"w":{"dtype":"U8",'
     '"shape":[],"data_offsets":[0,1],"metadata":{},"x":{"y":', 5),
], ids=["top_member", "tensor_member", "inner_member"])
def test_nesting_limit_counts_every_level(cpp_tools, prefix, level):
    closing = "}}}" if level == 4 else "}}}}" if level == 5 else "}"
    at_limit = prefix + nested(128 - level) + closing
    past_limit = prefix + nested(129 - level) + closing
    ok, refused = run_probe(cpp_tools, [at_limit.encode(), past_limit.encode()])
    assert ok["ok"], ok
    # Reported at the bracket that opens level 128.
    bracket = len(prefix) + sum(1 if k % 2 == 0 else len('{"k":') for k in range(128 - level))
    assert refused == {"ok": False,
                       "error": f"recursion limit exceeded at line 1 column {bracket + 1}"}


def test_every_cut_of_a_valid_text_is_refused_at_its_end(cpp_tools):
    texts = [base64.b64decode(v["text_b64"]) for v in VECTORS if v["ok"]]
    cuts = [t[:n] for t in texts for n in range(len(t))]
    for cut, got, full in zip(cuts, run_probe(cpp_tools, cuts),
                              (t for t in texts for _ in range(len(t)))):
        if not full[len(cut):].strip(b" \t\r\n"):
            assert got["ok"], (cut, got)
            continue
        line, column = end_position(cut)
        msg = POSITION.match(got["error"]).group(1) if not got["ok"] else None
        assert got == {"ok": False, "error": f"{msg} at line {line} column {column}"}, cut
        assert msg.startswith("EOF while parsing") or msg == "invalid number", (cut, msg)


# --- large headers, read in parts by several threads -------------------------------

MD = {"init": "normal(0, 1)", "layer": "7", "role": "weight"}
BIG = 12_000  # entries: about 3 MB of canonical text, shared among threads


def big_entries(dtypes=None):
    dtypes = dtypes or {}
    return [(f"blocks.{i}.weight", dtypes.get(i, "F32"), [4], 16 * i, 16 * i + 16, MD)
            for i in range(BIG)]


def fault_message(cpp_tools, text, marker):
    """The error reading `text` must give: the one a small text gives for the same fault,
    positioned just after `marker`, its first occurrence."""
    small = canonical_header([("t", "X32", [4], 0, 16, {})])
    message = POSITION.match(read_one(cpp_tools, small)["error"]).group(1)
    at = text.index(marker) + len(marker)
    return {"ok": False, "error": f"{message} at line {text.count(b'\n', 0, at) + 1} "
                                  f"column {at - (text.rfind(b'\n', 0, at) + 1)}"}


def test_large_header_reads_as_one_pass(cpp_tools):
    entries = big_entries()
    # Repeated names, across the parts and within one: first position, last value.
    entries[9000] = ("blocks.100.weight", "I8", [16], 0, 16, {})
    entries[9500] = entries[11000] = ("blocks.11999.weight", "U8", [1], 5, 6, {})
    text = canonical_header(entries)
    assert len(text) > 2 << 20
    last = {name: (name, d, s, b, e, sorted(md.items())) for name, d, s, b, e, md in entries}
    assert read_one(cpp_tools, text) == {"ok": True, "parsed": parsed(
        [last[name] for name in dict.fromkeys(e[0] for e in entries)], created_by=CREATED_BY)}


@pytest.mark.parametrize("faults", [[5], [BIG - 5], [5, BIG - 5], [BIG // 2]],
                         ids=["first-part", "last-part", "both-parts", "middle"])
def test_large_header_reports_its_first_fault(cpp_tools, faults):
    text = canonical_header(big_entries({i: "X32" for i in faults}))
    assert read_one(cpp_tools, text) == fault_message(cpp_tools, text, b'"X32"')


@pytest.mark.parametrize("where", [1 / 4, 1 / 3, 1 / 2, 2 / 3, 3 / 4])
def test_large_header_with_a_misleading_line_break(cpp_tools, where):
    # Compact entries, but one just past `where` of the text holds an unknown member
    # whose nested object looks like the end of an entry: the part guessed to start
    # there (wherever the parts fall for this machine's threads) fails, and the text
    # reads as it would in one pass.
    entries = [(n, d, s, b, e, {**md, "note": "n" * 100}) for n, d, s, b, e, md in big_entries()]
    doc = {"format": "quillstore", "format_version": 1,
           "tensors": {n: {"dtype": d, "shape": s, "data_offsets": [b, e], "metadata": md}
                       for n, d, s, b, e, md in entries}}
    text = json.dumps(doc, separators=(",", ":")).encode()
    assert len(text) > 2 << 20
    at = text.index(b'":{', text.index(b',"blocks.', int(len(text) * where))) + 3
    text = text[:at] + b'"x":{"k":{\n    },\n    "z":1},' + text[at:]
    assert read_one(cpp_tools, text) == {"ok": True, "parsed": parsed(
        [(n, d, s, b, e, sorted(md.items())) for n, d, s, b, e, md in entries])}
