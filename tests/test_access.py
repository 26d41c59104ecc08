"""Queries on an open file: lookup, file order, byte ranges and verify()."""
import os

import pytest
import zstandard

from _quillstore import QsFile, QuillStoreError, save_file
from conftest import canonical_header, make_file

MISMATCH = "quillstore: SHA-256 checksum mismatch \u2014 file is corrupted or has been tampered with"
VERIFY_COMPRESSED = ("quillstore: malformed header: verify() on an already-open compressed file is not "
                     "supported; pass verify=True to quillstore.open() instead")

# The blob has a gap (bytes 4-7), ranges out of blob order, two tensors sharing
# one range, zero-length ranges and trailing bytes that no tensor covers.
BLOB = bytes(range(100, 160))
TENSORS = [
    ("b", "F32", [2, 3], 8, 32, {"z": "1", "a": "2"}),
    ("a", "U8", [4], 0, 4, {}),
    ("c", "I16", [2], 32, 36, {}),
    ("same_as_c", "U16", [2], 32, 36, {}),
    ("scalar", "F64", [], 36, 44, {}),
    ("empty", "BF16", [3, 0], 44, 44, {}),
    ("at_end", "U8", [0], 60, 60, {}),
]
EXPECTED = {
    "b": BLOB[8:32], "a": BLOB[0:4], "c": BLOB[32:36], "same_as_c": BLOB[32:36],
    "scalar": BLOB[36:44], "empty": b"", "at_end": b"",
}
# Flags 0 to 3: each storage kind, with and without footer.
FLAGS = [0, 1, 2, 3]


def build(header, flags, blob=BLOB):
    """A file with `flags`: bit 0 compresses the blob, bit 1 adds the footer."""
    stored = zstandard.ZstdCompressor().compress(blob) if flags & 1 else blob
    return make_file(header, stored, flags=flags & 1, checksum=bool(flags & 2))


@pytest.fixture(params=FLAGS, ids=lambda f: f"flags{f}")
def sample(request, tmp_path):
    # A header length that is not a multiple of 8, so the blob sits after padding.
    header = canonical_header(TENSORS, {"zeta": "last", "alpha": "first"}) + b" "
    assert len(header) % 8
    path = tmp_path / "sample.quillstore"
    path.write_bytes(build(header, request.param))
    return str(path)


def test_tensors_in_file_order(sample):
    f = QsFile(sample)
    assert f.keys() == [t[0] for t in TENSORS]
    everything = f.get_all_bytes()
    assert list(everything) == f.keys()
    assert everything == EXPECTED
    assert len(f) == len(TENSORS)


def test_bytes_of_each_tensor(sample):
    f = QsFile(sample)
    for name, data in EXPECTED.items():
        assert f.get_bytes(name) == data
        assert f.get_buffer(name).tobytes() == data
    assert len(f.get_bytes("scalar")) == 8
    assert f.get_bytes("same_as_c") == f.get_bytes("c")


def test_info_of_tensors(sample):
    f = QsFile(sample)
    assert f.info("b") == {"name": "b", "dtype": "F32", "torch_dtype": "torch.float32", "numpy_dtype": "<f4",
                           "shape": [2, 3], "data_offsets": (8, 32), "nbytes": 24,
                           "metadata": {"a": "2", "z": "1"}}
    assert f.info("empty")["nbytes"] == 0
    assert f.info("scalar")["shape"] == []
    assert f.metadata() == {"alpha": "first", "zeta": "last"}
    assert list(f.metadata()) == ["alpha", "zeta"]


@pytest.mark.parametrize("name", ["B", "missing", "", " b", "b ", "it's", "b\0"])
def test_absent_names(sample, name):
    f = QsFile(sample)
    assert name not in f
    expected = f"quillstore: tensor '{name}' not found in file"
    for method in (f.get_bytes, f.get_buffer, f.info):
        with pytest.raises(QuillStoreError) as exc:
            method(name)
        assert str(exc.value) == expected
    # A failed lookup leaves the object as it was.
    assert f.get_bytes("b") == EXPECTED["b"]


def test_names_are_matched_byte_for_byte(tmp_path):
    # Two spellings of "é" (precomposed and combining) are different names.
    tensors = [("\u00e9", "U8", [1], 0, 1, {}), ("e\u0301", "U8", [1], 1, 2, {}), ("", "U8", [1], 2, 3, {})]
    path = tmp_path / "names.quillstore"
    path.write_bytes(make_file(canonical_header(tensors), b"xyz"))
    f = QsFile(str(path))
    assert [f.get_bytes(n) for n in ("\u00e9", "e\u0301", "")] == [b"x", b"y", b"z"]
    assert "E\u0301" not in f


def test_file_without_tensors(tmp_path):
    path = tmp_path / "none.quillstore"
    path.write_bytes(make_file(canonical_header([]), b"trailing"))
    f = QsFile(str(path))
    assert (len(f), f.keys(), f.get_all_bytes(), f.metadata()) == (0, [], {}, {})


@pytest.mark.parametrize("flags", FLAGS)
def test_verify_outcomes(tmp_path, flags):
    header = canonical_header(TENSORS)
    path = tmp_path / "v.quillstore"
    path.write_bytes(build(header, flags))
    f = QsFile(str(path))
    if not flags & 2:
        assert f.verify() is False
    elif flags & 1:
        for _ in range(2):
            with pytest.raises(QuillStoreError) as exc:
                f.verify()
            assert str(exc.value) == VERIFY_COMPRESSED
        # The footer of a compressed file is checked at opening instead.
        assert QsFile(str(path), verify=True).get_all_bytes() == EXPECTED
    else:
        assert [f.verify(), f.verify()] == [True, True]
    assert (f.has_checksum(), f.is_compressed()) == (bool(flags & 2), bool(flags & 1))


def test_verify_on_an_open_file_finds_damage(tmp_path):
    header = canonical_header(TENSORS)
    raw = bytearray(make_file(header, BLOB, checksum=True))
    raw[-33] ^= 0xFF  # last blob byte, covered by no tensor
    path = tmp_path / "d.quillstore"
    path.write_bytes(bytes(raw))
    f = QsFile(str(path))
    assert f.get_all_bytes() == EXPECTED
    for _ in range(2):
        with pytest.raises(QuillStoreError) as exc:
            f.verify()
        assert str(exc.value) == MISMATCH
    assert f.get_bytes("b") == EXPECTED["b"]


@pytest.mark.parametrize("flags", FLAGS)
def test_replaced_file_keeps_old_bytes(tmp_path, flags):
    path = str(tmp_path / "r.quillstore")
    with open(path, "wb") as out:
        out.write(build(canonical_header(TENSORS), flags))
    f = QsFile(path)
    # Replace the file the way the writer does: a new file renamed over the old one.
    new_blob = bytes(reversed(BLOB))
    new_tensors = [("b", "F32", [2, 3], 0, 24, {})]
    new_path = path + ".new"
    with open(new_path, "wb") as out:
        out.write(build(canonical_header(new_tensors), flags, new_blob))
    os.replace(new_path, path)

    assert f.keys() == [t[0] for t in TENSORS]
    assert f.get_all_bytes() == EXPECTED
    if flags == 2:
        assert f.verify() is True
    assert QsFile(path).get_all_bytes() == {"b": new_blob[:24]}


def test_file_truncated_in_place_is_refused_not_a_crash(tmp_path):
    # Another program rewriting the file in place (as cp does) must not bring
    # the interpreter down when the old object reads its mapping.
    path = str(tmp_path / "f.qs")
    big = bytes(range(256)) * 64
    save_file(path, [("a", "U8", [8], bytes(8), {}), ("b", "U8", [len(big)], big, {})],
                 checksum=True)
    f = QsFile(path)
    with open(path, "r+b") as fh:
        fh.truncate(100)
    eio = "quillstore: io error: Input/output error (os error 5)"
    for call in (lambda: f.get_bytes("b"), lambda: f.stats("b"), f.get_all_bytes, f.all_stats,
                 f.verify):
        with pytest.raises(QuillStoreError) as info:
            call()
        assert str(info.value) == eio
    with open(path, "r+b") as fh:
        fh.truncate(0)
    with pytest.raises(QuillStoreError):
        f.get_bytes("a")
