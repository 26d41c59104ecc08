"""safetensors files read by the core: told apart by their layout, their header read into
the same records a quillstore file's gives (the peer's types mapped to ours, FP8 and FP4 as
logical types), and every malformed file refused with one clear error."""
import json
import struct

import numpy as np
import pytest

import _qsengine as qe
from _quillstore import QuillStoreError
from quillstore import _dtypes, _logical
from conftest import canonical_header, make_file, safetensors_bytes

MALFORMED = "quillstore: malformed header: "
U8_2 = {"dtype": "U8", "shape": [2], "data_offsets": [0, 2]}


def parsed(raw):
    """The Header of a safetensors file's bytes, read the two ways the package reads one:
    from fetched bytes and by the core's File; both must agree."""
    regions = qe.safetensors_regions(raw, len(raw))
    assert regions is not None
    header = qe.parse_safetensors(raw, len(raw))
    return header, regions


def refusal(raw, tmp_path):
    """(kind, message) of the error both ways of reading `raw` raise, which must agree."""
    path = tmp_path / "bad.safetensors"
    path.write_bytes(raw)
    faults = []
    for call in (lambda: qe.parse_safetensors(raw, len(raw)), lambda: qe.File(str(path))):
        with pytest.raises(QuillStoreError) as exc:
            call()
        faults.append((exc.value.kind, str(exc.value)))
    assert faults[0] == faults[1]
    return faults[0]


def test_facts_agree_with_the_package_tables():
    facts = qe.SAFETENSORS
    assert facts["length_size"] == 8 and facts["max_header_length"] == 100_000_000
    assert facts["logical_key"] == _logical.KEY
    names = [t[0] for t in facts["types"]]
    # The peer's own list, in its order (its error messages list them so).
    assert names == ["BOOL", "F4", "F6_E2M3", "F6_E3M2", "U8", "I8", "F8_E5M2", "F8_E4M3",
                     "F8_E8M0", "F8_E4M3FNUZ", "F8_E5M2FNUZ", "I16", "U16", "F16", "BF16", "I32",
                     "U32", "F32", "C64", "F64", "I64", "U64"]
    for name, bits, stored, logical in facts["types"]:
        if logical:
            assert stored == _logical.STORED and name in _dtypes.LOGICAL
            assert _dtypes.LOGICAL[name][2] == 8 // bits
        elif stored is not None:
            assert stored == name and name in _dtypes.DTYPES


@pytest.mark.parametrize("dtype, shape, nbytes, row", [
    ("F32", [2, 3], 24, ("F32", (2, 3), {})),
    ("BF16", [], 2, ("BF16", (), {})),
    ("C64", [1], 8, ("C64", (1,), {})),
    ("BOOL", [0, 5], 0, ("BOOL", (0, 5), {})),
    ("F8_E4M3", [4], 4, ("U8", (4,), {"quillstore.dtype": "F8_E4M3"})),
    ("F8_E8M0", [2, 2], 4, ("U8", (2, 2), {"quillstore.dtype": "F8_E8M0"})),
    # F4 packs two elements a byte: the record keeps the storage's shape.
    ("F4", [3, 4], 6, ("U8", (3, 2), {"quillstore.dtype": "F4"})),
])
def test_types_map_to_the_records_of_our_files(dtype, shape, nbytes, row):
    raw = safetensors_bytes({"t": {"dtype": dtype, "shape": shape, "data_offsets": [0, nbytes]}},
                            bytes(nbytes))
    header, _ = parsed(raw)
    assert header.tensors() == [("t", row[0], row[1], 0, nbytes, row[2])]


def test_header_layout_metadata_and_order(tmp_path):
    # Tensors in any order in the document, covering the data in offset order; the
    # header text padded with spaces as the peer pads it.
    header = {"__metadata__": {"format": "pt", "b": "2"},
              "z": {"dtype": "I64", "shape": [1], "data_offsets": [4, 12]},
              "a": {"dtype": "F16", "shape": [2], "data_offsets": [0, 4]}}
    raw = safetensors_bytes(header, bytes(range(12)), pad=True)
    n = struct.unpack("<Q", raw[:8])[0]
    h, regions = parsed(raw)
    assert regions == {"header_length": n, "data_start": 8 + n, "stored_blob": 12,
                       "is_compressed": False, "has_checksum": False}
    assert h.keys() == ["z", "a"] and h.metadata() == {"b": "2", "format": "pt"}
    assert h.info("z") == ("I64", (1,), 4, 12, {})
    assert (h.file_size, h.header_length, h.data_start, h.stored_blob) == (len(raw), n, 8 + n, 12)
    assert not h.has_checksum and not h.is_compressed
    path = tmp_path / "m.safetensors"
    path.write_bytes(raw)
    with qe.File(str(path)) as f:
        assert f.tensors() == h.tensors() and f.metadata() == h.metadata()
        assert f.data_start == 8 + n and f.verify() is False
        out = bytearray(8)
        f.read_into("z", out)
        assert out == bytes(range(4, 12))
        assert f.stats("a")["count"] == 2
        assert f.digest("a") == qe.digest(bytes(range(4)))


@pytest.mark.parametrize("text", [
    b'{}', b' \n\t{}', b'{"__metadata__": null}', b'{"__metadata__": {}}',
    # Forms the peer's JSON reader takes: a dtype as {"NAME": null}, an entry as an
    # array, unknown members skipped.
    b'{"a": {"dtype": {"U8": null}, "shape": [2], "data_offsets": [0, 2]}}',
    b'{"a": ["U8", [2], [0, 2]]}',
    b'{"a": {"dtype": "U8", "shape": [2], "data_offsets": [0, 2], "other": [1, {}]}}',
])
def test_accepted_forms(text):
    data = b"xx" if b'"a"' in text else b""
    header, _ = parsed(struct.pack("<Q", len(text)) + text + data)
    assert len(header) == (1 if data else 0)


@pytest.mark.parametrize("raw", [
    make_file(canonical_header([("w", "U8", [2], 0, 2, {})]), b"xy"),  # ours, by its magic
    b"", b"{}", struct.pack("<Q", 2),  # too short to be one
    struct.pack("<Q", 2) + b"[]",  # not an object
    struct.pack("<Q", 0) + b"{}",  # the brace is not in the header it declares
    b"\x89PNG\r\n\x1a\n" + b"\0" * 16,
])
def test_other_files_are_not_taken_for_safetensors(raw):
    assert qe.safetensors_regions(raw, len(raw)) is None


def entry(dtype="U8", shape=(2,), offsets=(0, 2)):
    return {"dtype": dtype, "shape": list(shape), "data_offsets": list(offsets)}


def doc(text):
    return struct.pack("<Q", len(text)) + text


MALFORMED_FILES = [
    ("truncated-data", safetensors_bytes({"a": U8_2}, b"x"), "MalformedHeader",
     MALFORMED + "the tensors end at byte 2 of the data, but the file holds 1 bytes of data "
     "after its header"),
    ("trailing-data", safetensors_bytes({"a": U8_2}, b"xyz"), "MalformedHeader",
     MALFORMED + "the tensors end at byte 2 of the data, but the file holds 3 bytes of data "
     "after its header"),
    ("truncated-header", doc(b'{"a": {"dtype": "U8", "shape": [2], "data_offsets": [0, 2]}}')[:30],
     "MalformedHeader",
     MALFORMED + "safetensors header claims 60 bytes but file only has 22 bytes after the "
     "header length"),
    ("absurd-length", struct.pack("<Q", 2**64 - 1) + b"{}", "MalformedHeader",
     MALFORMED + "safetensors header length 18446744073709551615 is over the limit of "
     "100000000 bytes"),
    ("over-the-limit", struct.pack("<Q", 100_000_001) + b"{}", "MalformedHeader",
     MALFORMED + "safetensors header length 100000001 is over the limit of 100000000 bytes"),
    ("gap", safetensors_bytes({"a": U8_2, "b": entry(offsets=(3, 5))}, b"x" * 5),
     "MalformedHeader",
     MALFORMED + "tensor 'b' begins at byte 3 of the data, but the tensors before it end at "
     "byte 2: 1 byte between them belong to no tensor"),
    ("not-from-zero", safetensors_bytes({"a": entry(offsets=(4, 6))}, b"x" * 6), "MalformedHeader",
     MALFORMED + "tensor 'a' begins at byte 4 of the data, but the tensors before it end at "
     "byte 0: 4 bytes between them belong to no tensor"),
    ("overlap", safetensors_bytes({"a": U8_2, "b": entry(offsets=(1, 3))}, b"x" * 3),
     "MalformedHeader",
     MALFORMED + "tensor 'b' begins at byte 1 of the data, inside the tensors before it, which "
     "end at byte 2"),
    ("shared-range", safetensors_bytes({"a": U8_2, "b": U8_2}, b"xx"), "MalformedHeader",
     MALFORMED + "tensor 'b' begins at byte 0 of the data, inside the tensors before it, which "
     "end at byte 2"),
    ("end-before-begin", safetensors_bytes({"a": entry(shape=(0,), offsets=(2, 1))}, b"xx"),
     "InvalidOffsets", "quillstore: tensor 'a' has invalid data_offsets [2, 1) (blob length is 2)"),
    ("span-mismatch", safetensors_bytes({"a": entry("F32", (2,), (0, 4))}, b"x" * 4),
     "MalformedHeader",
     MALFORMED + "tensor 'a' (dtype=F32, shape=[2]) expects 8 bytes but data_offsets span 4 "
     "bytes"),
    ("unknown-dtype", safetensors_bytes({"a": entry("C128", (1,), (0, 16))}, b"x" * 16),
     "MalformedHeader",
     MALFORMED + "unknown variant `C128`, expected one of `BOOL`, `F4`, `F6_E2M3`, `F6_E3M2`, "
     "`U8`, `I8`, `F8_E5M2`, `F8_E4M3`, `F8_E8M0`, `F8_E4M3FNUZ`, `F8_E5M2FNUZ`, `I16`, `U16`, "
     "`F16`, `BF16`, `I32`, `U32`, `F32`, `C64`, `F64`, `I64`, `U64` at line 1 column 22"),
    ("dtype-without-type", safetensors_bytes({"a": entry("F6_E2M3", (4,), (0, 3))}, b"xyz"),
     "MalformedHeader", MALFORMED + "tensor 'a' has dtype F6_E2M3, which quillstore has no type for"),
    ("f4-odd-axis", safetensors_bytes({"a": entry("F4", (2, 3), (0, 3))}, b"xyz"),
     "MalformedHeader",
     MALFORMED + "tensor 'a' (dtype=F4, shape=[2, 3]) packs 2 elements to a byte along its last "
     "axis, whose length must be a multiple of 2"),
    ("f4-scalar", safetensors_bytes({"a": entry("F4", (), (0, 0))}), "MalformedHeader",
     MALFORMED + "tensor 'a' (dtype=F4, shape=[]) packs 2 elements to a byte along its last "
     "axis, whose length must be a multiple of 2"),
    ("shape-overflow", safetensors_bytes({"a": entry("F32", (2**32, 2**31), (0, 8))}, b"x" * 8),
     "MalformedHeader",
     MALFORMED + "tensor 'a' (dtype=F32, shape=[4294967296, 2147483648]) has a byte count that "
     "overflows 64 bits"),
    # Its bits overflow 64 bits, its bytes do not: judged by its bytes.
    ("bits-past-64", safetensors_bytes({"a": entry("F32", (2**61,), (0, 8))}, b"x" * 8),
     "MalformedHeader",
     MALFORMED + "tensor 'a' (dtype=F32, shape=[2305843009213693952]) expects "
     "9223372036854775808 bytes but data_offsets span 8 bytes"),
    ("dimension-overflow", safetensors_bytes({"a": entry("U8", (0, 2**63), (0, 0))}),
     "MalformedHeader", MALFORMED + "tensor 'a' has a shape dimension that overflows i64"),
    ("negative-dimension", doc(b'{"a": {"dtype": "U8", "shape": [-1], "data_offsets": [0, 0]}}'),
     "MalformedHeader",
     MALFORMED + "invalid value: integer `-1`, expected u64 at line 1 column 34"),
    ("metadata-not-string", safetensors_bytes({"__metadata__": {"k": 1}}), "MalformedHeader",
     MALFORMED + "invalid type: integer `1`, expected a string at line 1 column 24"),
    ("metadata-not-map", safetensors_bytes({"__metadata__": ["k"]}), "MalformedHeader",
     MALFORMED + "invalid type: sequence, expected a map at line 1 column 17"),
    ("metadata-twice", doc(b'{"__metadata__": {}, "__metadata__": {}}'), "MalformedHeader",
     MALFORMED + "duplicate field `__metadata__` at line 1 column 35"),
    ("duplicate-name", doc(b'{"a": ["U8", [2], [0, 2]], "a": ["U8", [2], [0, 2]]}') + b"xx",
     "DuplicateTensor", "quillstore: duplicate tensor name 'a' in header"),
    ("missing-field", doc(b'{"a": {"dtype": "U8", "shape": [2]}}') + b"xx", "MalformedHeader",
     MALFORMED + "missing field `data_offsets` at line 1 column 35"),
    ("entry-not-object", doc(b'{"a": 1}'), "MalformedHeader",
     MALFORMED + "invalid type: integer `1`, expected struct TensorInfo at line 1 column 7"),
    ("trailing-characters", doc(b'{} x'), "MalformedHeader",
     MALFORMED + "trailing characters at line 1 column 4"),
    ("invalid-utf8", doc(b'{"\xff": ["U8", [0], [0, 0]]}'), "MalformedHeader",
     MALFORMED + "invalid unicode code point at line 1 column 4"),
    ("deep-nesting", doc(b'{"a": {"x": ' + b"[" * 200 + b"]" * 200 + b"}}"), "MalformedHeader",
     MALFORMED + "recursion limit exceeded at line 1 column 138"),
]


@pytest.mark.parametrize("raw, kind, message", [c[1:] for c in MALFORMED_FILES],
                         ids=[c[0] for c in MALFORMED_FILES])
def test_malformed_files_are_refused(tmp_path, raw, kind, message):
    assert refusal(raw, tmp_path) == (kind, message)


def test_a_claimed_header_is_not_read_or_allocated_before_the_size_check(tmp_path):
    # The file's own size bounds what is read: a length just under the limit on a
    # tiny file is refused from the length field alone.
    raw = struct.pack("<Q", 99_999_999) + b"{}"
    with pytest.raises(QuillStoreError, match="claims 99999999 bytes but file only has 2"):
        qe.safetensors_regions(raw, len(raw))
    assert refusal(raw, tmp_path)[0] == "MalformedHeader"


@pytest.mark.parametrize("call, message", [
    (lambda raw: qe.parse_safetensors(raw[:5], len(raw)),
     "quillstore: parse_safetensors() needs the first 8 bytes of the file, got 5"),
    (lambda raw: qe.parse_safetensors(raw[:20], len(raw)),
     "quillstore: parse_safetensors() needs the first 68 bytes of the file (up to the data), "
     "got 20"),
])
def test_parse_needs_the_bytes_up_to_the_data(call, message):
    raw = safetensors_bytes({"a": U8_2}, b"xy")
    with pytest.raises(ValueError) as exc:
        call(raw)
    assert str(exc.value) == message and not isinstance(exc.value, QuillStoreError)


def test_verify_on_a_safetensors_file_is_refused(tmp_path):
    path = tmp_path / "m.safetensors"
    path.write_bytes(safetensors_bytes({"a": U8_2}, b"xy"))
    with pytest.raises(QuillStoreError) as exc:
        qe.File(str(path), verify=True)
    assert str(exc.value) == (MALFORMED + "the file is in the safetensors format, which carries "
                              "no digest to verify")


def test_a_large_header_reads_every_entry():
    names = [f"layer.{i}.weight" for i in range(20000)]
    header = {n: entry("F16", (2,), (4 * i, 4 * i + 4)) for i, n in enumerate(names)}
    raw = safetensors_bytes(header, bytes(4 * len(names)))
    h, _ = parsed(raw)
    assert h.keys() == names and h.info(names[-1])[2:4] == (79996, 80000)


def test_the_peers_files_read_alike(tmp_path):
    stn = pytest.importorskip("safetensors.numpy")
    arrays = {"w": np.arange(6, dtype=np.float32).reshape(2, 3), "b": np.ones(3, np.int8),
              "s": np.array(7, np.uint16), "e": np.zeros((0, 4), np.float64)}
    raw = stn.save(arrays, metadata={"k": "v"})
    h, regions = parsed(raw)
    assert regions["data_start"] % 8 == 0  # the peer pads its header
    assert h.metadata() == {"k": "v"} and sorted(h.keys()) == sorted(arrays)
    for name, a in arrays.items():
        dtype, shape, begin, end, meta = h.info(name)
        assert (shape, meta) == (a.shape, {})
        assert raw[regions["data_start"] + begin:regions["data_start"] + end] == a.tobytes()
