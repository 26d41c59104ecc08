"""append_file: the rewritten file, carried-over settings, checks and refusals."""
import os

import pytest
import zstandard

import _quillstore as qs
from conftest import canonical_header, make_file, parse_file
from test_save import one_frame, pattern, raises

OLD = [
    ("a", "F32", [2], pattern(8), {"unit": "m"}),
    ("b", "U8", [12], pattern(12, seed=2), {}),
]
NEW = [
    ("c", "I16", [2], b"\x01\x00\xff\xff", {"note": "new"}),
    ("e", "F64", [0], b"", {}),
]


def saved(tmp_path, tensors, flags=0, name="f.qs", **options):
    path = tmp_path / name
    qs.save_file(str(path), tensors, checksum=bool(flags & 2), compress=bool(flags & 1),
                 **options)
    return path


# Large tensors take the kernel's file-to-file copy where the settings allow.
LARGE_OLD = [
    ("a", "U8", [1 << 20], os.urandom(1 << 20), {}),
    ("b", "U8", [12], pattern(12, seed=2), {}),
    ("c0", "I32", [100000], os.urandom(400000), {}),
]


@pytest.mark.parametrize("old", [OLD, LARGE_OLD], ids=["small", "large"])
@pytest.mark.parametrize("flags", [0, 1, 2, 3])
def test_append_equals_a_save_of_everything_at_level_3(tmp_path, flags, old):
    path = saved(tmp_path, old, flags, global_metadata={"g": "1"}, compress_level=19)
    qs.append_file(str(path), NEW)
    reference = saved(tmp_path, old + NEW, flags, name="ref.qs", global_metadata={"g": "1"})
    assert path.read_bytes() == reference.read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["f.qs", "ref.qs"]
    with qs.QsFile(str(path), verify=True) as f:
        assert f.keys() == [t[0] for t in old + NEW]
        assert (f.is_compressed(), f.has_checksum()) == (bool(flags & 1), bool(flags & 2))


def test_new_tensors_continue_after_the_existing_blob(tmp_path):
    path = saved(tmp_path, [("x", "U64", [], bytes(8), {}), ("y", "I32", [3], bytes(12), {})])
    qs.append_file(str(path), [("z", "F32", [], b"\0\0\x80\x3f", {})])
    _, header, blob, _ = parse_file(path.read_bytes())
    assert header["tensors"]["z"]["data_offsets"] == [20, 24]
    assert len(blob) == 24


@pytest.mark.parametrize("extra,expected", [
    (None, {"a": "1", "b": "2"}),
    ({}, {"a": "1", "b": "2"}),
    ({"c": "4", "b": "3"}, {"a": "1", "b": "3", "c": "4"}),
])
def test_global_metadata_merge(tmp_path, extra, expected):
    path = saved(tmp_path, OLD, global_metadata={"b": "2", "a": "1"})
    qs.append_file(str(path), [], extra)
    _, header, _, _ = parse_file(path.read_bytes())
    assert list(header["global_metadata"].items()) == list(expected.items())


def test_empty_append_rewrites_a_foreign_file_canonically(tmp_path):
    # Written by another program: its own created_by, whitespace and key
    # order, and unused bytes after the last tensor.
    header = ('{"tensors": {"t": {"metadata": {"z": "1", "a": "2"}, "data_offsets": [0, 2],'
              ' "shape": [1], "dtype": "I16"}}, "created_by": "someone else",'
              ' "global_metadata": {"k": "v"}, "format_version": 1, "format": "quillstore"}  \n')
    path = tmp_path / "foreign.qs"
    path.write_bytes(make_file(header, b"\x07\x00trailing", checksum=True))
    qs.append_file(str(path), [])
    entries = [("t", "I16", [1], 0, 2, {"a": "2", "z": "1"})]
    assert path.read_bytes() == make_file(canonical_header(entries, {"k": "v"}), b"\x07\x00",
                                          checksum=True)


def test_new_tensors_skip_the_name_and_metadata_limits(tmp_path):
    path = saved(tmp_path, OLD)
    new = [("", "U8", [1], b"\x01", {}), ("n" * 5000, "U8", [], b"\x02", {}),
           ("big", "U8", [], b"\x03", {"k": "v" * (2 * 1048576)})]
    qs.append_file(str(path), new)
    _, header, blob, _ = parse_file(path.read_bytes())
    assert list(header["tensors"]) == ["a", "b", "", "n" * 5000, "big"]
    assert header["tensors"]["big"]["metadata"] == {"k": "v" * (2 * 1048576)}
    assert blob == OLD[0][3] + OLD[1][3] + b"\x01\x02\x03"


REFUSALS = [
    ([("a", "U8", [1], b"x", {})], "quillstore: duplicate tensor name 'a' in header"),
    ([("n", "U8", [1], b"x", {}), ("n", "U8", [1], b"y", {})],
     "quillstore: duplicate tensor name 'n' in header"),
    # the size check comes before the duplicate check
    ([("a", "F32", [2, 3], bytes(20), {})],
     "quillstore: malformed header: tensor 'a' (dtype=F32, shape=[2, 3]) expects 24 bytes but 20 were passed"),
    ([("a", "U8", [2**32, 2**32], b"", {})],
     "quillstore: malformed header: tensor 'a' (dtype=U8, shape=[4294967296, 4294967296]) "
     "has a byte count that overflows 64 bits"),
    ([("h", "U8", [-(2**63), 0], b"", {})],
     "quillstore: malformed header: tensor 'h' has a shape dimension that overflows i64"),
]


@pytest.mark.parametrize("flags", [0, 3])
@pytest.mark.parametrize("tensors,message", REFUSALS)
def test_refused_append_leaves_the_file_unchanged(tmp_path, tensors, message, flags):
    path = saved(tmp_path, OLD, flags)
    before = path.read_bytes()
    raises(message, qs.append_file, str(path), tensors, {"x": "y"})
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["f.qs"]


@pytest.mark.parametrize("content,message", [
    (None, "quillstore: io error: No such file or directory (os error 2)"),
    (b"", "quillstore: malformed header: file is empty (0 bytes)"),
    (b"NOTQUILL" + bytes(16),
     "quillstore: bad magic bytes (expected 'QSGUILDS', got \"NOTQUILL\"). This file is not a quillstore file."),
])
def test_unreadable_existing_file(tmp_path, content, message):
    path = tmp_path / "x.qs"
    if content is not None:
        path.write_bytes(content)
    raises(message, qs.append_file, str(path), NEW)
    assert os.listdir(tmp_path) == ([] if content is None else ["x.qs"])
    if content is not None:
        assert path.read_bytes() == content


CHECKSUM_MISMATCH = ("quillstore: SHA-256 checksum mismatch \u2014 file is corrupted or has been "
                     "tampered with")


@pytest.mark.parametrize("flags", [2, 3])
@pytest.mark.parametrize("where", ["header", "padding", "blob", "footer"])
def test_damaged_checksummed_file_is_refused(tmp_path, flags, where):
    path = saved(tmp_path, OLD, flags, global_metadata={"pad": "x"})
    raw = bytearray(path.read_bytes())
    n = int.from_bytes(raw[16:24], "little")
    start = (24 + n + 7) & ~7
    assert start > 24 + n  # the header must be followed by padding
    pos = {"header": 30, "padding": 24 + n, "blob": start + 3, "footer": len(raw) - 1}[where]
    raw[pos] ^= 0x20
    path.write_bytes(raw)
    raises(CHECKSUM_MISMATCH, qs.append_file, str(path), NEW)
    assert path.read_bytes() == raw
    assert os.listdir(tmp_path) == ["f.qs"]


# Tensors in another order than their bytes, with a gap, a shared range, an
# empty range at the very end and unused bytes: every one must keep its bytes.
IRREGULAR_BLOB = bytes(range(40))
IRREGULAR = [
    ("late", "U16", [4], 24, 32, {}),
    ("early", "U8", [8], 0, 8, {"m": "1"}),
    ("same", "I8", [2, 4], 0, 8, {}),
    ("inner", "U8", [3], 2, 5, {}),
    ("void", "F32", [0], 40, 40, {}),
    ("gapped", "U32", [], 10, 14, {}),
]


@pytest.mark.parametrize("flags", [0, 1, 2, 3])
def test_irregular_layout_keeps_every_tensors_bytes(tmp_path, flags):
    stored = zstandard.ZstdCompressor().compress(IRREGULAR_BLOB) if flags & 1 else IRREGULAR_BLOB
    path = tmp_path / "irregular.qs"
    path.write_bytes(make_file(canonical_header(IRREGULAR, {"g": "h"}), stored,
                               flags=flags & 1, checksum=bool(flags & 2)))
    qs.append_file(str(path), [NEW[0]])

    got_flags, header, stored, _ = parse_file(path.read_bytes())
    assert got_flags == flags
    blob = one_frame(stored) if flags & 1 else stored
    expected, offset = [], 0
    for name, dtype, shape, begin, end, md in IRREGULAR:
        expected.append((name, dtype, shape, offset, offset + end - begin, md))
        offset += end - begin
    expected.append(("c", "I16", [2], offset, offset + 4, {"note": "new"}))
    assert header == parse_file(make_file(canonical_header(expected, {"g": "h"})))[1]
    assert blob == b"".join(IRREGULAR_BLOB[b:e] for _, _, _, b, e, _ in IRREGULAR) + NEW[0][3]


def test_large_irregular_layout_keeps_every_tensors_bytes(tmp_path):
    n = 300_000
    blob = os.urandom(3 * n + 8)
    layout = [("x", "U8", [n], n, 2 * n, {}), ("y", "U8", [n], 0, n, {}),
              ("z", "U8", [n], 0, n, {}), ("w", "U8", [n], 2 * n + 8, 3 * n + 8, {})]
    path = tmp_path / "big.qs"
    path.write_bytes(make_file(canonical_header(layout), blob))
    qs.append_file(str(path), [NEW[0]])
    with qs.QsFile(str(path)) as f:
        assert f.get_all_bytes() == {**{name: blob[b:e] for name, _, _, b, e, _ in layout},
                                     "c": NEW[0][3]}
