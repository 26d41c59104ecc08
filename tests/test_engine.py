"""The second extension module: errors with their kind, File, headers read from bytes,
decompress, saving with digests, histograms and comparisons, atomic writes and the removal
of dead writers' temporary files."""
import fcntl
import json
import os
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest
import zstandard

import _qsengine as qe
import quillstore
from _quillstore import QsFile, QuillStoreError, save_file
from quillstore import _dtypes
from conftest import canonical_header, descriptors_on, make_file, parse_file, shrinking

MALFORMED = "quillstore: malformed header: "
EIO = "quillstore: io error: Input/output error (os error 5)"
CLOSED = "quillstore: the file is closed"

W_BLOB = bytes(range(24))
W_HEADER = canonical_header([("w", "F32", [2, 3], 0, 24, {})])


def write(tmp_path, raw, name="f.quillstore"):
    path = tmp_path / name
    path.write_bytes(raw)
    return str(path)


def frame(data):
    return zstandard.ZstdCompressor(level=3).compress(data)


def error_of(call):
    """(kind, errno, args) of the QuillStoreError that `call` raises."""
    with pytest.raises(QuillStoreError) as exc:
        call()
    return exc.value.kind, exc.value.errno, exc.value.args


def layout(f):
    return (f.file_size, f.header_length, f.data_start, f.stored_blob, f.has_checksum,
            f.is_compressed)


def described(f):
    """Everything File and Header both answer."""
    return (*layout(f), len(f), f.keys(), f.tensors(), f.metadata())


# --- the module and its errors ---

def test_module_surface():
    assert qe.__all__ == ["QuillStoreError", "ERROR_KINDS", "LAYOUT", "DTYPES", "File", "Header",
                          "Blob", "header_span", "regions", "parse_header", "parse_compressed",
                          "SAFETENSORS", "safetensors_regions", "parse_safetensors",
                          "decompress", "Inflater",
                          "save_tensors", "save_to", "digest", "digest128", "histogram",
                          "histogram_values", "compare",
                          "compare_values", "write_atomic", "remove_if_abandoned",
                          "read_direct"]
    assert qe.QuillStoreError is QuillStoreError
    assert qe.ERROR_KINDS == ("BadMagic", "UnsupportedVersion", "UnknownFlags", "ReservedFeature",
                              "MalformedHeader", "InvalidOffsets", "DuplicateTensor",
                              "TensorNotFound", "UnknownDtype", "ChecksumMismatch", "Io")
    for cls in (qe.Header, qe.Blob):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        qe.File.extra = 1


def test_layout_and_dtype_facts_hold_for_real_files(tmp_path):
    path = tmp_path / "f.quillstore"
    quillstore.save(path, {"x": np.arange(3, dtype=np.float32)}, checksum=True)
    raw = path.read_bytes()
    prefix, footer, align = (qe.LAYOUT[k] for k in ("prefix_size", "footer_size", "data_alignment"))
    header_length = int.from_bytes(raw[prefix - 8:prefix], "little")
    assert raw[:8] == quillstore.file_magic() and raw[prefix:prefix + 1] == b"{"
    with qe.File(str(path)) as f:
        assert f.data_start == -(-(prefix + header_length) // align) * align
        assert len(raw) - footer == f.data_start + 12
    assert [name for name, _ in qe.DTYPES] == quillstore.supported_dtypes()
    assert all(size == _dtypes.numpy_dtype(name).itemsize for name, size in qe.DTYPES)


# Damaged files: what opening raises, kind and whole message, with the same
# text as _quillstore. errno is None for all of them.
DAMAGED = [
    ("empty", b"", False, "MalformedHeader", MALFORMED + "file is empty (0 bytes)"),
    ("short", make_file(W_HEADER, W_BLOB)[:23], False, "MalformedHeader",
     MALFORMED + "file is too short (23 bytes, need at least 24 for the prefix)"),
    ("magic", make_file(W_HEADER, W_BLOB, magic=b"QSGUILDZ"), False, "BadMagic",
     "quillstore: bad magic bytes (expected 'QSGUILDS', got \"QSGUILDZ\"). "
     "This file is not a quillstore file."),
    ("version", make_file(W_HEADER, W_BLOB, version=2), False, "UnsupportedVersion",
     "quillstore: file format version 2 is newer than this library supports. "
     "Please upgrade quillstore."),
    ("flags", make_file(W_HEADER, W_BLOB, flags=0x10), False, "UnknownFlags",
     "quillstore: file uses unknown flag bits 0x00000010. Please upgrade quillstore."),
    ("encrypted", make_file(W_HEADER, W_BLOB, flags=0x4), False, "ReservedFeature",
     "quillstore: file uses encryption which is reserved for a future version of quillstore "
     "and not yet supported."),
    ("header-claims", make_file(W_HEADER, W_BLOB, header_length=10**6), False, "MalformedHeader",
     MALFORMED + f"header claims 1000000 bytes but file only has "
                 f"{len(make_file(W_HEADER, W_BLOB)) - 24} bytes after prefix"),
    ("padding", make_file(b"{}", padding=b"\0" * 4), False, "MalformedHeader",
     MALFORMED + "file ends inside header padding"),
    ("footer-room", make_file(W_HEADER, flags=2, footer=bytes(31)), False, "MalformedHeader",
     MALFORMED + "file too short for checksum footer"),
    ("json", make_file(b'{"format": }'), False, "MalformedHeader",
     MALFORMED + "expected value at line 1 column 12"),
    ("format", make_file(canonical_header([("w", "F32", [2, 3], 0, 24, {})], fmt="nope"), W_BLOB),
     False, "MalformedHeader", MALFORMED + "expected format='quillstore', got 'nope'"),
    ("dtype", make_file(canonical_header([("w", "X9", [2, 3], 0, 24, {})]), W_BLOB), False,
     "MalformedHeader",
     MALFORMED + "unknown variant `X9`, expected one of `BOOL`, `U8`, `I8`, `U16`, `I16`, `F16`, "
                 "`BF16`, `I32`, `U32`, `F32`, `I64`, `U64`, `F64`, `C64`, `C128` at line 8 column 19"),
    ("span", make_file(canonical_header([("w", "F32", [2, 3], 0, 20, {})]), W_BLOB), False,
     "MalformedHeader",
     MALFORMED + "tensor 'w' (dtype=F32, shape=[2, 3]) expects 24 bytes but data_offsets span 20 bytes"),
    ("offsets", make_file(W_HEADER, W_BLOB[:16]), False, "InvalidOffsets",
     "quillstore: tensor 'w' has invalid data_offsets [0, 24) (blob length is 16)"),
    ("zstd", make_file(W_HEADER, b"not a zstd stream", flags=1), False, "MalformedHeader",
     MALFORMED + "zstd decompression failed: Unknown frame descriptor"),
    ("zstd-cut", make_file(W_HEADER, frame(W_BLOB)[:-1], flags=1, checksum=True), True,
     "MalformedHeader", MALFORMED + "zstd decompression failed: incomplete frame"),
    # Offsets of a compressed file are bounded by the decompressed length.
    ("zstd-offsets", make_file(W_HEADER, frame(W_BLOB[:16]), flags=1), False, "InvalidOffsets",
     "quillstore: tensor 'w' has invalid data_offsets [0, 24) (blob length is 16)"),
    ("checksum", make_file(W_HEADER, W_BLOB, checksum=True, footer=bytes(32)), True,
     "ChecksumMismatch",
     "quillstore: SHA-256 checksum mismatch \u2014 file is corrupted or has been tampered with"),
]


@pytest.mark.parametrize("raw, verify, kind, message", [c[1:] for c in DAMAGED],
                         ids=[c[0] for c in DAMAGED])
def test_damaged_file(tmp_path, raw, verify, kind, message):
    path = write(tmp_path, raw)
    assert error_of(lambda: qe.File(path, verify=verify)) == (kind, None, (message,))
    with pytest.raises(QuillStoreError) as old:
        QsFile(path, verify=verify)
    assert old.value.args == (message,)


@pytest.mark.parametrize("where, errno, message", [
    ("absent", 2, "quillstore: io error: No such file or directory (os error 2)"),
    ("", 21, "quillstore: io error: Is a directory (os error 21)"),
    ("a\0b", None, "quillstore: io error: file name contained an unexpected NUL byte"),
])
def test_path_errors(tmp_path, where, errno, message):
    write(tmp_path, make_file(W_HEADER, W_BLOB), "a")
    path = os.path.join(str(tmp_path), where)
    assert error_of(lambda: qe.File(path)) == ("Io", errno, (message,))
    with pytest.raises(QuillStoreError) as old:
        QsFile(path)
    assert old.value.args == (message,)


def test_lookup_errors_carry_their_kind(tmp_path):
    f = qe.File(write(tmp_path, make_file(W_HEADER, W_BLOB)))
    message = "quillstore: tensor 'x' not found in file"
    for call in (lambda: f.info("x"), lambda: f.stats("x"),
                 lambda: f.read_into("x", bytearray(1))):
        assert error_of(call) == ("TensorNotFound", None, (message,))
    # The same class object, the same text: callers catch one error for both modules.
    with pytest.raises(qe.QuillStoreError) as exc:
        f.info("x")
    assert exc.value.kind is qe.ERROR_KINDS[7]


# --- File: the same answers as QsFile ---

TENSORS = [("b", "F32", [2, 3], 0, 24, {"k": "v"}), ("a", "U8", [5], 24, 29, {}),
           ("s", "F64", [], 29, 37, {"unit": "\u00b5s"}), ("z", "I32", [0, 4], 37, 37, {})]
BLOB = bytes(range(37))


@pytest.fixture(params=[0, 1, 2, 3], ids=["plain", "compressed", "checksum", "compressed-checksum"])
def sample(request, tmp_path):
    """(path, raw) of a small file of every flag combination."""
    flags = request.param
    stored = frame(BLOB) if flags & 1 else BLOB
    raw = make_file(canonical_header(TENSORS, {"g": "1"}), stored, flags=flags & 1,
                    checksum=bool(flags & 2))
    return write(tmp_path, raw), raw


def expected_description(raw):
    flags, header, stored, _ = parse_file(raw)
    header_length = struct.unpack_from("<Q", raw, 16)[0]
    rows = [(n, d, tuple(s), b, e, md) for n, d, s, b, e, md in TENSORS]
    return (len(raw), header_length, (24 + header_length + 7) // 8 * 8, len(stored),
            bool(flags & 2), bool(flags & 1), len(rows), [r[0] for r in rows], rows,
            header["global_metadata"])


def test_file_describes_the_file(sample):
    path, raw = sample
    f = qe.File(path, verify=True)
    assert described(f) == expected_description(raw)
    old = QsFile(path)
    for name in old.keys():
        info = old.info(name)
        assert f.info(name) == (info["dtype"], tuple(info["shape"]), *info["data_offsets"],
                                info["metadata"])
        assert repr(f.stats(name)) == repr(old.stats(name))  # NaN for an empty tensor
        assert name in f
    assert "B" not in f
    assert repr(f) == "<_qsengine.File with 4 tensors>"
    if old.is_compressed() and old.has_checksum():
        # As QsFile: the stored bytes the footer covers are gone once open.
        with pytest.raises(QuillStoreError) as exc:
            old.verify()
        assert error_of(f.verify) == ("MalformedHeader", None, exc.value.args)
    else:
        assert f.verify() is old.verify()


def test_tensors_of_a_large_header(tmp_path):
    path = str(tmp_path / "many.quillstore")
    save_file(path, [(f"layer.{i}.w", "U8" if i % 3 else "F16", [i % 7, 2], bytes(i % 7 * 2 * (1 if i % 3 else 2)),
                      {"i": str(i)} if i % 5 == 0 else {}) for i in range(20_000)])
    f, old = qe.File(path), QsFile(path)
    rows = f.tensors()
    assert [r[0] for r in rows] == old.keys() == f.keys()
    for row in rows[::997]:
        info = old.info(row[0])
        assert row == (row[0], info["dtype"], tuple(info["shape"]), *info["data_offsets"],
                       info["metadata"])
        assert f.info(row[0]) == row[1:]


# --- read_into ---

def test_read_into_matches_get_bytes(sample):
    path, _ = sample
    f, old = qe.File(path), QsFile(path)
    for name in old.keys():
        expected = old.get_bytes(name)
        into = bytearray(len(expected))
        f.read_into(name, into)
        assert into == expected
        view = memoryview(bytearray(len(expected) + 4))[2:-2]
        f.read_into(name, out=view, offset=0)
        assert view.tobytes() == expected
    array = np.empty((2, 3), np.float32)
    f.read_into("b", array)
    assert array.tobytes() == BLOB[:24]


@pytest.mark.parametrize("offset, length", [(0, 0), (0, 24), (0, 5), (7, 9), (23, 1), (24, 0)])
def test_read_into_a_part(sample, offset, length):
    f = qe.File(sample[0])
    out = np.full(length, 0xEE, np.uint8)
    f.read_into("b", out, offset)
    assert out.tobytes() == BLOB[offset:offset + length]


@pytest.mark.parametrize("offset, length, shown", [
    (1, 24, "1"), (0, 25, "0"), (25, 0, "25"), (24, 1, "24"), (-1, 1, "-1"), (-1, 0, "-1"),
    (2**64, 0, "18446744073709551616"), (2**70, 1, "1180591620717411303424"),
])
def test_read_into_outside_the_tensor(sample, offset, length, shown):
    f = qe.File(sample[0])
    out = bytearray(b"\xee" * length)
    with pytest.raises(ValueError) as exc:
        f.read_into("b", out, offset)
    assert type(exc.value) is ValueError
    assert str(exc.value) == (f"quillstore: cannot read {length} bytes at offset {shown} of "
                              "tensor 'b', which has 24 bytes")
    assert out == b"\xee" * length


def test_read_into_a_shrunk_file_is_eio(tmp_path):
    path = write(tmp_path, make_file(W_HEADER, W_BLOB))
    f = qe.File(path)
    os.truncate(path, 60)
    assert error_of(lambda: f.read_into("w", bytearray(24))) == ("Io", 5, (EIO,))


WRITABLE = "cannot be converted to 'writable C-contiguous buffer'"


@pytest.mark.parametrize("out, type_name", [
    (bytes(4), "bytes"), ("abcd", "str"), ([0] * 4, "list"), (None, "NoneType"),
    (memoryview(bytearray(4)).toreadonly(), "memoryview"),
    (np.zeros(8, np.uint8)[::2], "ndarray"),
    (np.zeros((4, 4), np.uint8).T, "ndarray"),
    (np.frombuffer(bytes(4), np.uint8), "ndarray"),
])
def test_read_into_needs_a_writable_contiguous_buffer(sample, out, type_name):
    f = qe.File(sample[0])
    with pytest.raises(TypeError) as exc:
        f.read_into("a", out)
    assert str(exc.value) == f"argument 'out': '{type_name}' object {WRITABLE}"


# --- argument binding: the texts the first module's helpers produce ---

@pytest.mark.parametrize("call, message", [
    (lambda f: qe.File(), "File.__new__() missing 1 required positional argument: 'path'"),
    (lambda f: qe.File(b"p"), "argument 'path': 'bytes' object cannot be converted to 'str'"),
    (lambda f: qe.File("p", verify=1), "argument 'verify': 'int' object cannot be converted to 'bool'"),
    (lambda f: qe.File("p", False, 1),
     "File.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda f: f.info(), "File.info() missing 1 required positional argument: 'name'"),
    (lambda f: f.info(5), "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda f: 5 in f, "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda f: f.stats(name="a", x=1), "File.stats() got an unexpected keyword argument 'x'"),
    (lambda f: f.read_into("a"), "File.read_into() missing 1 required positional argument: 'out'"),
    (lambda f: f.read_into("a", bytearray(1), "0"),
     "argument 'offset': 'str' object cannot be converted to 'int'"),
    (lambda f: f.__exit__(1, 2, 3, 4),
     "File.__exit__() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda f: qe.header_span("x" * 24, 30),
     "argument 'prefix': 'str' object cannot be converted to 'bytes-like object'"),
    (lambda f: qe.header_span(bytes(24), 30.0),
     "argument 'object_size': 'float' object cannot be converted to 'int'"),
    (lambda f: qe.parse_header(bytes(24), 30, "8"),
     "argument 'blob_length': 'str' object cannot be converted to 'int'"),
    (lambda f: qe.parse_header(data=bytes(24)),
     "parse_header() missing 1 required positional argument: 'object_size'"),
    (lambda f: qe.decompress([1, 2]),
     "argument 'stored': 'list' object cannot be converted to 'bytes-like object'"),
    (lambda f: qe.decompress(b"", "8"),
     "argument 'limit': 'str' object cannot be converted to 'int'"),
    (lambda f: qe.parse_compressed(bytes(24), 24),
     "parse_compressed() missing 1 required positional argument: 'stored'"),
    (lambda f: qe.write_atomic("p", "text"),
     "argument 'data': 'str' object cannot be converted to 'bytes-like object'"),
    (lambda f: qe.write_atomic(data=b""), "write_atomic() missing 1 required positional "
                                          "argument: 'path'"),
    (lambda f: qe.remove_if_abandoned(b"p.qs.tmp.1"),
     "argument 'path': 'bytes' object cannot be converted to 'str'"),
])
def test_binding_errors(sample, call, message):
    f = qe.File(sample[0])
    with pytest.raises(TypeError) as exc:
        call(f)
    assert str(exc.value) == message


# --- close ---

def test_close_releases_now_and_refuses_later_calls(tmp_path):
    path = write(tmp_path, make_file(W_HEADER, W_BLOB, checksum=True))
    f = qe.File(path)
    before = layout(f)
    assert descriptors_on(path) == (1, True)
    assert f.close() is None and f.close() is None
    assert descriptors_on(path) == (0, False)
    assert repr(f) == "<_qsengine.File (closed)>"
    assert layout(f) == before  # facts of the file, kept
    for call in (f.keys, lambda: len(f), lambda: "w" in f, lambda: f.info("w"), f.tensors,
                 f.metadata, lambda: f.read_into("w", bytearray(1)), lambda: f.stats("w"),
                 f.verify, f.__enter__):
        with pytest.raises(ValueError) as exc:
            call()
        assert type(exc.value) is ValueError and exc.value.args == (CLOSED,)


def test_with_block_closes(tmp_path):
    path = write(tmp_path, make_file(W_HEADER, W_BLOB))
    with qe.File(path) as f:
        assert f.keys() == ["w"]
    assert descriptors_on(path) == (0, False)
    with pytest.raises(KeyError):
        with qe.File(path) as g:
            raise KeyError("propagates")
    assert repr(g) == "<_qsengine.File (closed)>"
    assert f.__exit__() is None


def test_open_use_and_drop_leaks_nothing(sample):
    path, _ = sample
    before = len(os.listdir("/proc/self/fd"))
    name = "b"
    refs = sys.getrefcount(name)
    out = bytearray(24)
    for i in range(300):
        f = qe.File(path, verify=True)
        f.read_into(name, out), f.info(name), f.stats(name), f.tensors(), f.metadata()
        if i % 2:
            f.close()
        del f
    assert len(os.listdir("/proc/self/fd")) == before
    assert sys.getrefcount(name) == refs


# --- headers read from bytes ---

def read_from_bytes(raw):
    """Header of `raw` as a reader that fetches the bytes itself would get it."""
    size = len(raw)
    data = memoryview(raw)
    regions = qe.regions(data[:24], size)
    start = regions["data_start"]
    assert qe.header_span(data[:24], size) == start
    blob_length = None
    if regions["is_compressed"]:
        blob_length = len(qe.decompress(data[start:start + regions["stored_blob"]]))
    return qe.parse_header(data[:start], size, blob_length)


def outcome(call):
    try:
        return described(call())
    except QuillStoreError as exc:
        return exc.kind, exc.errno, exc.args


@pytest.mark.parametrize("raw", [c[1] for c in DAMAGED], ids=[c[0] for c in DAMAGED])
def test_header_from_bytes_fails_as_opening_does(tmp_path, raw):
    path = write(tmp_path, raw)
    assert outcome(lambda: read_from_bytes(raw)) == outcome(lambda: qe.File(path))


def test_header_from_bytes_at_every_length(sample, tmp_path):
    _, raw = sample
    assert outcome(lambda: read_from_bytes(raw)) == expected_description(raw)
    cut = str(tmp_path / "cut")
    for n in range(len(raw)):
        with open(cut, "wb") as out:
            out.write(raw[:n])
        assert outcome(lambda: read_from_bytes(raw[:n])) == outcome(lambda: qe.File(cut)), n


def test_header_queries(sample):
    path, raw = sample
    h = read_from_bytes(raw)
    f = qe.File(path)
    assert [h.info(n) for n in h.keys()] == [f.info(n) for n in f.keys()]
    assert "a" in h and "x" not in h
    assert repr(h) == "<_qsengine.Header with 4 tensors>"
    assert error_of(lambda: h.info("x")) == ("TensorNotFound", None,
                                             ("quillstore: tensor 'x' not found in file",))
    with pytest.raises(TypeError) as exc:
        h.info(name=1)
    assert str(exc.value) == "argument 'name': 'int' object cannot be converted to 'str'"


def test_regions_and_stats_from_bytes(sample):
    path, raw = sample
    f = qe.File(path)
    assert qe.regions(raw[:24], len(raw)) == {
        "header_length": f.header_length, "data_start": f.data_start,
        "stored_blob": f.stored_blob, "is_compressed": f.is_compressed,
        "has_checksum": f.has_checksum}
    h = read_from_bytes(raw)
    for name in f.keys():
        _, _, begin, end, _ = f.info(name)
        assert repr(h.stats(name, BLOB[begin:end])) == repr(f.stats(name))  # NaN for empty
    assert error_of(lambda: h.stats("x", b"")) == ("TensorNotFound", None,
                                                   ("quillstore: tensor 'x' not found in file",))
    _, _, begin, end, _ = f.info("a")
    with pytest.raises(ValueError) as exc:
        h.stats("a", bytes(end - begin + 1))
    assert str(exc.value) == (f"quillstore: Header.stats() takes the {end - begin} bytes of "
                              f"tensor 'a', got {end - begin + 1}")


def test_header_from_more_bytes_than_needed(sample):
    _, raw = sample
    size = len(raw)
    expected = described(read_from_bytes(raw))
    start = qe.header_span(raw, size)
    blob_length = len(BLOB) if raw[12] & 1 else None
    assert described(qe.parse_header(bytearray(raw), size, blob_length)) == expected
    assert described(qe.parse_header(raw[:start + 3], size, blob_length)) == expected


# W_HEADER's data_start.
W_START = (24 + len(W_HEADER) + 7) // 8 * 8


@pytest.mark.parametrize("call, message", [
    (lambda raw: qe.header_span(raw[:23], len(raw)),
     "quillstore: header_span() needs the first 24 bytes of the file, got 23"),
    (lambda raw: qe.parse_header(raw[:10], len(raw)),
     "quillstore: parse_header() needs the first 24 bytes of the file, got 10"),
    (lambda raw: qe.parse_header(raw[:W_START - 1], len(raw)),
     f"quillstore: parse_header() needs the first {W_START} bytes of the file "
     f"(up to data_start), got {W_START - 1}"),
    (lambda raw: qe.parse_header(raw, len(raw), 23),
     "quillstore: the file is not compressed and stores a data blob of 24 bytes, but "
     "blob_length is 23"),
])
def test_header_from_too_few_bytes(call, message):
    raw = make_file(W_HEADER, W_BLOB)
    assert qe.header_span(raw[:24], len(raw)) == W_START
    with pytest.raises(ValueError) as exc:
        call(raw)
    assert type(exc.value) is ValueError and str(exc.value) == message
    # An object shorter than a prefix is refused by its size.
    assert error_of(lambda: qe.header_span(raw[:5], 5))[2] == \
        (MALFORMED + "file is too short (5 bytes, need at least 24 for the prefix)",)


def test_compressed_header_needs_the_decompressed_length():
    raw = make_file(W_HEADER, frame(W_BLOB), flags=1)
    with pytest.raises(ValueError) as exc:
        qe.parse_header(raw, len(raw))
    assert type(exc.value) is ValueError and str(exc.value) == (
        "quillstore: the file is compressed: parse_header() needs blob_length, the length of "
        "the decompressed data blob")
    assert qe.parse_header(raw, len(raw), 24).stored_blob == len(frame(W_BLOB))


# --- decompress ---

def test_decompress_joins_frames_without_copying():
    first, second = os.urandom(100_000) + bytes(200_000), bytes(range(256)) * 300
    streamed = zstandard.ZstdCompressor().compressobj()
    stored = frame(first) + streamed.compress(second) + streamed.flush()
    blob = qe.decompress(bytearray(stored))
    assert len(blob) == len(first) + len(second)
    view = memoryview(blob)
    assert view.readonly and view.tobytes() == first + second
    assert np.frombuffer(blob, np.uint8).ctypes.data == \
        np.frombuffer(memoryview(blob), np.uint8).ctypes.data
    with pytest.raises(TypeError):
        view[0] = 1
    assert bytes(qe.decompress(frame(b""))) == b""


EXCEEDS_24 = "data blob inflates past 24 bytes, the most its header allows"


@pytest.mark.parametrize("stored, limit, message", [
    (b"", None, "incomplete frame"), (frame(W_BLOB)[:-1], None, "incomplete frame"),
    (frame(W_BLOB) + b"junk", None, "Unknown frame descriptor"),
    (frame(W_BLOB) + frame(b"x"), 24, EXCEEDS_24),
    (frame(W_BLOB + b"x"), 24, EXCEEDS_24),
    # A fault before the limit is reached is the stream's own.
    (frame(W_BLOB)[:-1], 24, "incomplete frame"),
])
def test_decompress_errors(stored, limit, message):
    assert error_of(lambda: qe.decompress(stored, limit)) == \
        ("MalformedHeader", None, (MALFORMED + "zstd decompression failed: " + message,))


def inflated(stored, limit=None, piece=7, room=5):
    """`stored` decoded by an Inflater fed `piece` bytes at a time into outputs of
    `room` bytes, as a reader streaming it into destinations would."""
    inflater, out = qe.Inflater(limit), bytearray()
    for at in range(0, len(stored), piece):
        chunk = memoryview(stored)[at:at + piece]
        while chunk.nbytes or inflater.pending:
            room_buf = bytearray(room)
            used, made = inflater.inflate(chunk, room_buf)
            out += room_buf[:made]
            chunk = chunk[used:]
            if not used and not made:
                break
    while inflater.pending:
        room_buf = bytearray(room)
        out += room_buf[:inflater.inflate(b"", room_buf)[1]]
    inflater.finish()
    assert inflater.produced == len(out)
    return bytes(out)


@pytest.mark.parametrize("piece, room", [(7, 5), (1 << 20, 1 << 20), (1, 100_000)])
def test_inflater_decodes_as_decompress_does_in_any_pieces(piece, room):
    first, second = os.urandom(50_000) + bytes(100_000), bytes(range(256)) * 300
    streamed = zstandard.ZstdCompressor().compressobj()
    stored = frame(first) + streamed.compress(second) + streamed.flush() + frame(b"")
    assert inflated(stored, piece=piece, room=room) == first + second
    with pytest.raises(TypeError):
        qe.Inflater().inflate(stored, b"read-only")


@pytest.mark.parametrize("stored, limit, message", [
    (b"", None, "incomplete frame"), (frame(W_BLOB)[:-1], None, "incomplete frame"),
    (frame(W_BLOB) + b"junk", None, "Unknown frame descriptor"),
    (frame(W_BLOB) + frame(b"x"), 24, EXCEEDS_24),
    (frame(W_BLOB + b"x"), 24, EXCEEDS_24),
])
def test_inflater_errors_are_decompress_errors(stored, limit, message):
    assert error_of(lambda: inflated(stored, limit)) == \
        ("MalformedHeader", None, (MALFORMED + "zstd decompression failed: " + message,))
    assert error_of(lambda: qe.decompress(stored, limit)) == error_of(lambda: inflated(stored, limit))


def test_parse_compressed_reads_the_blob_as_opening_does(tmp_path):
    header = canonical_header([("a", "U8", [4], 20, 24, {}), ("b", "U8", [20], 0, 20, {})])
    raw = make_file(header, frame(W_BLOB), flags=1)
    start = qe.header_span(raw, len(raw))
    parsed, blob = qe.parse_compressed(raw[:start], len(raw), raw[start:])
    assert parsed.keys() == ["a", "b"] and bytes(blob) == W_BLOB
    assert described(parsed) == described(qe.File(write(tmp_path, raw)))
    # Bounded by the header, the stream's faults first: the same errors as opening.
    for stored in (frame(W_BLOB + bytes(1 << 20) + b"x"), frame(W_BLOB)[:-1]):
        for text in (header, b"{"):
            raw = make_file(text, stored, flags=1)
            start = qe.header_span(raw, len(raw))
            assert error_of(lambda: qe.parse_compressed(raw, len(raw), raw[start:])) == \
                error_of(lambda: qe.File(write(tmp_path, raw)))


@pytest.mark.parametrize("raw, stored, message", [
    (make_file(W_HEADER, W_BLOB), W_BLOB,
     "quillstore: the file is not compressed: parse_compressed() reads compressed files, "
     "parse_header() the others"),
    (make_file(W_HEADER, frame(W_BLOB), flags=1), b"",
     f"quillstore: the file stores a data blob of {len(frame(W_BLOB))} bytes, but stored "
     "holds 0"),
    (make_file(W_HEADER, frame(W_BLOB), flags=1)[:30], b"",
     f"quillstore: parse_compressed() needs the first {len(make_file(W_HEADER)) } bytes of the "
     "file (up to data_start), got 30"),
], ids=["uncompressed", "stored-size", "short-header"])
def test_parse_compressed_refuses_mismatched_arguments(raw, stored, message):
    size = len(make_file(W_HEADER, frame(W_BLOB), flags=1)) if len(raw) == 30 else len(raw)
    with pytest.raises(ValueError) as exc:
        qe.parse_compressed(raw, size, stored)
    assert type(exc.value) is ValueError and str(exc.value) == message


# --- files written into a descriptor ---

SAVE_TENSORS = [("w", "F32", [2, 3], W_BLOB, {"unit": "m"}), ("s", "I64", [], bytes(8), {}),
                ("e", "U8", [0, 4], b"", {})]


def memory_file(tensors, *args, **kwargs):
    fd = os.memfd_create("t", os.MFD_CLOEXEC)
    try:
        qe.save_to(fd, tensors, *args, **kwargs)
        return os.pread(fd, os.fstat(fd).st_size, 0)
    finally:
        os.close(fd)


@pytest.mark.parametrize("options", [{}, {"checksum": True}, {"compress": True},
                                     {"compress": True, "checksum": True, "compress_level": 9}],
                         ids=["plain", "checksum", "compressed", "both"])
def test_save_to_writes_the_bytes_save_file_commits(tmp_path, options):
    path = str(tmp_path / "f.quillstore")
    save_file(path, SAVE_TENSORS, {"run": "1"}, **options)
    views = [(n, d, tuple(s), memoryview(b), m) for n, d, s, b, m in SAVE_TENSORS]
    assert memory_file(views, {"run": "1"}, **options) == (tmp_path / "f.quillstore").read_bytes()
    # Asked for, the digests are those save_tensors computes in its pass.
    fd = os.memfd_create("t", os.MFD_CLOEXEC)
    try:
        digests = qe.save_to(fd, views, {"run": "1"}, digests=True, **options)
    finally:
        os.close(fd)
    assert digests == qe.save_tensors(str(tmp_path / "g.quillstore"), views, {"run": "1"},
                                      **options)


@pytest.mark.parametrize("tensors, exc, message", [
    ([("w", "F32", [2, 3], W_BLOB)], TypeError,
     "quillstore: each tensor is a tuple (name, dtype, shape, data, metadata)"),
    ([("w", "f32", [6], W_BLOB, {})], QuillStoreError, "quillstore: unknown dtype 'f32'"),
    ([("w", "F32", [2, 2], W_BLOB, {})], QuillStoreError,
     MALFORMED + "tensor 'w' (dtype=F32, shape=[2, 2]) expects 16 bytes but 24 were passed"),
    ([("w", "U8", [1], b"a", {}), ("w", "U8", [1], b"b", {})], QuillStoreError,
     "quillstore: duplicate tensor name 'w' in header"),
    ([("w", "U8", "a", b"a", {})], TypeError, "'str' object cannot be converted to 'list'"),
    ([("w", "U8", [-1], b"a", {})], OverflowError, None),
    ([("w", "U8", [1], "a", {})], TypeError,
     "'str' object cannot be converted to 'bytes-like object'"),
    ([("w", "U8", [1], b"a", {"k": 1})], TypeError, "'int' object cannot be converted to 'str'"),
    ({}, TypeError, "argument 'tensors': 'dict' object cannot be converted to 'list'"),
])
def test_save_to_refuses_before_writing(tensors, exc, message):
    fd = os.memfd_create("t", os.MFD_CLOEXEC)
    try:
        with pytest.raises(exc) as e:
            qe.save_to(fd, tensors)
        assert message is None or str(e.value) == message
        assert os.fstat(fd).st_size == 0
    finally:
        os.close(fd)


def test_save_to_a_descriptor_it_cannot_write(tmp_path):
    path = write(tmp_path, b"")
    fd = os.open(path, os.O_RDONLY)
    try:
        assert error_of(lambda: qe.save_to(fd, SAVE_TENSORS)) == \
            ("Io", 9, ("quillstore: io error: Bad file descriptor (os error 9)",))
    finally:
        os.close(fd)
    with pytest.raises(ValueError, match="non-negative"):
        qe.save_to(-1, [])


# --- the interpreter lock ---

BIG = 64 << 20


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("big") / "big.quillstore")
    data = os.urandom(BIG)
    save_file(path, [("big", "U8", [BIG], data, {})], checksum=True)
    return path, data


@pytest.mark.parametrize("call", ["stats", "read_into", "verify", "open", "digest",
                                  "save_tensors", "histogram", "compare"])
def test_long_calls_let_other_threads_run(big_file, call, tmp_path):
    """Python code of another thread runs while the call works, and close() meanwhile is safe."""
    path, data = big_file
    f = qe.File(path)
    out = np.empty(BIG, np.uint8)
    saved = str(tmp_path / "saved.quillstore")
    work = {"stats": lambda: f.stats("big"), "read_into": lambda: f.read_into("big", out),
            "verify": f.verify, "open": lambda: qe.File(path, verify=True).keys(),
            "digest": lambda: f.digest("big"),
            "save_tensors": lambda: qe.save_tensors(saved, [("big", "U8", [BIG], data, {})],
                                                    checksum=True)[1],
            "histogram": lambda: qe.histogram(f, "big", [0, 255])["counts"],
            "compare": lambda: qe.compare(f, "big", f)["changed"]}[call]
    ticks = 0
    state = {}

    def worker():
        # Nothing between the reads of `ticks` releases the lock but the call.
        state["inside"] = True
        before = ticks
        state["result"] = work()
        state["ticks"] = ticks - before
        state["inside"] = False

    # The main thread never takes the lock from the worker by preemption; it
    # gets it only when the worker lets it go.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        closed_during_call = False
        while thread.is_alive():
            if state.get("inside") and not closed_during_call and call != "open":
                f.close()
                closed_during_call = True
            ticks += 1
            thread.join(0.0002)
    finally:
        sys.setswitchinterval(interval)
    assert state["ticks"] > 0
    assert closed_during_call or call == "open"
    expected = {"stats": lambda: QsFile(path).stats("big"), "read_into": lambda: None,
                "verify": lambda: True, "open": lambda: ["big"], "digest": lambda: qe.digest(data),
                "save_tensors": lambda: [qe.digest(data)], "histogram": lambda: [BIG],
                "compare": lambda: 0}[call]()
    assert state["result"] == expected
    if call == "read_into":
        assert out.tobytes() == data
    f.close()
    assert descriptors_on(path) == (0, False)


# --- save_tensors and digests ---

SAVED = [("w", "F32", [2, 3], np.arange(6, dtype=np.float32), {"unit": "m"}),
         ("empty", "I64", [0, 4], np.empty((0, 4), np.int64), {}),
         ("b", "BOOL", [], np.array(True), {}),
         ("raw", "U8", [5], b"\x00\x01\xfe\xff\x07", {})]


def raw_of(value):
    return value if isinstance(value, bytes) else value.tobytes()


@pytest.mark.parametrize("checksum, compress", [(False, False), (True, False), (False, True),
                                                (True, True)])
def test_save_tensors_writes_save_file_bytes_and_their_digests(tmp_path, checksum, compress):
    """The same file as save_file from the same tensors, read in place from any
    contiguous buffer; the digests are those of the head and of each tensor."""
    ours, theirs = str(tmp_path / "ours.qs"), str(tmp_path / "theirs.qs")
    head, digests = qe.save_tensors(ours, SAVED, {"g": "1"}, checksum, compress, 5)
    save_file(theirs, [(n, d, s, raw_of(v), md) for n, d, s, v, md in SAVED], {"g": "1"},
              checksum, compress, 5)
    raw = open(ours, "rb").read()
    if not compress:  # a compressed blob is the same once decompressed, checked below
        assert raw == open(theirs, "rb").read()
    f = qe.File(ours, verify=True)
    assert head == qe.digest(raw[:f.data_start])
    assert digests == [qe.digest(raw_of(v)) for _, _, _, v, _ in SAVED]
    assert digests == [f.digest(n) for n, *_ in SAVED]
    assert [f.info(n)[:3] for n, *_ in SAVED] == [(d, tuple(s), f.info(n)[2])
                                                  for n, d, s, _, _ in SAVED]
    assert {n: md for n, *_, md in SAVED} == {r[0]: r[5] for r in f.tensors()}
    for n, _, _, v, _ in SAVED:
        out = bytearray(len(raw_of(v)))
        f.read_into(n, out)
        assert bytes(out) == raw_of(v)


def test_digest_is_xxh3_64():
    # Reference values of XXH3-64 with seed 0.
    assert qe.digest(b"") == 0x2D06800538D394C2
    assert qe.digest(b"a") == 0xE6C632B61E964E1F


def test_digest128_is_xxh3_128_canonical():
    # Reference value of XXH3-128 with seed 0, big-endian; any buffer, no copy needed.
    assert qe.digest128(b"").hex() == "99aa06d3014798d86001c324468d497f"
    data = np.arange(1000, dtype=np.float32)
    assert qe.digest128(data) == qe.digest128(data.tobytes()) != qe.digest128(data[:-1])


@pytest.mark.parametrize("tensors, error, message", [
    ([("w", "F32", [2], np.zeros(3, np.float32), {})], QuillStoreError,
     "quillstore: malformed header: tensor 'w' (dtype=F32, shape=[2]) expects 8 bytes but 12 "
     "were passed"),
    ([("w", "F99", [2], b"12345678", {})], QuillStoreError, "quillstore: unknown dtype 'F99'"),
    ([("w", "U8", [2], b"12", {}), ("w", "U8", [2], b"12", {})], QuillStoreError,
     "quillstore: duplicate tensor name 'w' in header"),
    ([("w", "U8", [6], np.zeros((3, 4), np.uint8)[:, :2], {})], ValueError,
     "ndarray is not C-contiguous"),
    ([("w", "U8", [2], b"12")], TypeError,
     "quillstore: each tensor is a tuple (name, dtype, shape, data, metadata)"),
    ([("w", "U8", [-2], b"12", {})], OverflowError, None),
    ([("w", "U8", "2", b"12", {})], TypeError, "'str' object cannot be converted to 'list'"),
    ([("w", "U8", [2], b"12", {"k": 1})], TypeError, "'int' object cannot be converted to 'str'"),
    ({"w": b"12"}, TypeError, "argument 'tensors': 'dict' object cannot be converted to 'list'"),
])
def test_save_tensors_refusals_write_nothing(tmp_path, tensors, error, message):
    path = tmp_path / "f.qs"
    with pytest.raises(error) as exc:
        qe.save_tensors(str(path), tensors)
    if message is not None:
        assert str(exc.value) == message
    assert os.listdir(tmp_path) == []


# --- files that shrink under their mapping ---

# Reads argv[1] with both modules while another process rewrites it in place.
# Each module installs the bus-error handler on its first guarded read, the
# second chaining to the first; argv[2] says which goes first.
READER = """
import json, sys, time
import _qsengine, _quillstore
path, first, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
engine = [_qsengine.File(path) for _ in range(2)]
old = [_quillstore.QsFile(path) for _ in range(2)]
(engine[0] if first == "engine" else old[0]).stats("big")
print("ready", flush=True)
assert sys.stdin.readline() == "go\\n"
out = bytearray(4 << 20)
failures, reads, rounds = {}, 0, 0
calls = [lambda: engine[0].stats("big"), lambda: engine[1].read_into("big", out),
         lambda: engine[1].verify(), lambda: old[0].stats("big"), lambda: old[1].verify()]
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    for call in calls:
        try:
            call()
            reads += 1
        except _quillstore.QuillStoreError as e:
            key = json.dumps([str(e), getattr(e, "kind", None), getattr(e, "errno", None)])
            failures[key] = failures.get(key, 0) + 1
    # Fresh handles replace ones that may have lost their pages for good.
    rounds += 1
    try:
        engine[rounds % 2] = _qsengine.File(path)
        old[rounds % 2] = _quillstore.QsFile(path)
    except _quillstore.QuillStoreError:
        pass
print(json.dumps({"reads": reads, "failures": failures}))
"""

@pytest.mark.parametrize("first", ["engine", "quillstore"])
def test_both_modules_survive_a_shrinking_file(tmp_path, first):
    path = str(tmp_path / "f.quillstore")
    save_file(path, [("big", "U8", [4 << 20], os.urandom(4 << 20), {})], checksum=True)
    seconds = os.environ.get("QS_RACE_SECONDS", "2")
    reader = subprocess.Popen([sys.executable, "-c", READER, path, first, seconds],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == "ready\n"
        with shrinking(path):
            out, _ = reader.communicate("go\n", timeout=120)
    finally:
        reader.kill()
        reader.wait()
    assert reader.returncode == 0
    summary = json.loads(out)
    print(f"\nfirst={first}: {summary}")
    kinds = {tuple(json.loads(key)) for key in summary["failures"]}
    # _quillstore's errors carry no kind.
    assert kinds <= {(EIO, "Io", 5), (EIO, None, None)}
    assert {(EIO, "Io", 5), (EIO, None, None)} <= kinds


# --- write_atomic and remove_if_abandoned: the core's temporary files ---

def lock(path):
    """Holds the writer's lock on `path` through a descriptor of its own, as a
    live writer does (OFD locks of two descriptors conflict within a process too)."""
    fd = os.open(path, os.O_WRONLY)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, 0, 0, 0, 0))
    return fd


def test_write_atomic_replaces_and_removes_only_dead_writers_files(tmp_path):
    target = tmp_path / "doc.json"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    dead, live = tmp_path / "doc.json.qs.tmp.77", tmp_path / "doc.json.qs.tmp.78"
    other = tmp_path / "other.json.qs.tmp.77"
    for path in (dead, live, other):
        path.write_bytes(b"partial")
    held = lock(live)
    try:
        assert qe.write_atomic(str(target), memoryview(b"new bytes")) is None
        assert target.read_bytes() == b"new bytes"
        assert sorted(os.listdir(tmp_path)) == sorted([target.name, live.name, other.name])
        assert os.stat(target).st_mode & 0o777 == 0o640  # the old file's bits
    finally:
        os.close(held)
    qe.write_atomic(str(target), b"")
    assert target.read_bytes() == b"" and sorted(os.listdir(tmp_path)) == sorted(
        [target.name, other.name])


def test_write_atomic_errors_keep_the_old_file(tmp_path):
    assert error_of(lambda: qe.write_atomic(str(tmp_path / "no" / "doc"), b"x")) == (
        "Io", 2, ("quillstore: io error: No such file or directory (os error 2)",))
    target = tmp_path / "doc"
    target.write_bytes(b"old")
    os.symlink(tmp_path / "elsewhere", tmp_path / f"doc.qs.tmp.{os.getpid()}")
    assert error_of(lambda: qe.write_atomic(str(target), b"new")) == (
        "Io", 40, ("quillstore: io error: Too many levels of symbolic links (os error 40)",))
    assert target.read_bytes() == b"old" and not (tmp_path / "elsewhere").exists()


def plant_file(path):
    path.write_bytes(b"partial")


@pytest.mark.parametrize("plant, found, stays", [
    (plant_file, "abandoned", False),
    (lambda p: lock((plant_file(p), p)[1]), "live", True),
    (lambda p: p.mkdir(), "not a file", True),
    (lambda p: p.symlink_to(p.parent / "target"), "not a file", True),
    (lambda p: None, "gone", False),
], ids=["abandoned", "live", "directory", "link", "absent"])
def test_remove_if_abandoned(tmp_path, plant, found, stays):
    (tmp_path / "target").write_bytes(b"keep")
    path = tmp_path / "model.quillstore.qs.tmp.4242"
    held = plant(path)
    try:
        assert qe.remove_if_abandoned(str(path)) == found
        assert os.path.lexists(path) == stays
        assert (tmp_path / "target").read_bytes() == b"keep"
    finally:
        if isinstance(held, int):
            os.close(held)


@pytest.mark.parametrize("name", ["notes.txt", "a.qs.tmp.", "a.qs.tmp.0123", "a.qs.tmp.12x"])
def test_remove_if_abandoned_takes_only_temporary_names(tmp_path, name):
    (tmp_path / name).write_bytes(b"not ours")
    assert error_of(lambda: qe.remove_if_abandoned(str(tmp_path / name))) == (
        "Io", 22, ("quillstore: io error: Invalid argument (os error 22)",))
    assert (tmp_path / name).read_bytes() == b"not ours"
