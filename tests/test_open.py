"""Opening container files: prefix and region checks, footer, decompression, descriptors."""
import os
import random
import struct
import subprocess
import sys
import textwrap

import pytest
import zstandard

from _quillstore import QsFile, QuillStoreError
from conftest import (canonical_header, descriptors_on, make_file, rle_frame, rle_frames,
                      unsanitized_allocation)

MALFORMED = "quillstore: malformed header: "
MISMATCH = "quillstore: SHA-256 checksum mismatch \u2014 file is corrupted or has been tampered with"
INCOMPLETE = MALFORMED + "zstd decompression failed: incomplete frame"

# One F32 tensor of shape [2, 3]: 24 blob bytes.
W_BLOB = bytes(range(24))
W_HEADER = canonical_header([("w", "F32", [2, 3], 0, 24, {})])


def write(tmp_path, raw, name="f.quillstore"):
    path = tmp_path / name
    path.write_bytes(raw)
    return str(path)


def open_error(path, verify=False):
    with pytest.raises(QuillStoreError) as exc:
        QsFile(path, verify=verify)
    return str(exc.value)


def padded_header(tensors, length_mod_8):
    """A header text whose length is congruent to `length_mod_8` modulo 8 (JSON allows trailing blanks)."""
    text = canonical_header(tensors)
    return text + b" " * ((length_mod_8 - len(text)) % 8)


def prefix(*, magic=b"QSGUILDS", version=1, flags=0, header_length=0):
    return magic + struct.pack("<IIQ", version, flags, header_length)


# --- the prefix and region checks, each with its boundary and its place in the order ---

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TOO_SHORT = MALFORMED + "file is too short ({} bytes, need at least 24 for the prefix)"


@pytest.mark.parametrize("raw, expected", [
    (prefix()[:1], TOO_SHORT.format(1)),
    (prefix()[:23], TOO_SHORT.format(23)),
    # too short wins over everything the 23 bytes already get wrong
    (prefix(magic=PNG_SIGNATURE, version=2)[:23], TOO_SHORT.format(23)),
    (prefix(magic=PNG_SIGNATURE),
     "quillstore: bad magic bytes (expected 'QSGUILDS', got \"\ufffdPNG\\r\\n\\u{1a}\\n\"). "
     "This file is not a quillstore file."),
    (prefix(magic=b"qsguilds", version=2, flags=0xC),
     "quillstore: bad magic bytes (expected 'QSGUILDS', got \"qsguilds\"). "
     "This file is not a quillstore file."),
    (prefix(version=0),
     "quillstore: file format version 0 is newer than this library supports. Please upgrade quillstore."),
    (prefix(version=2, flags=0x80000000, header_length=2**64 - 1),
     "quillstore: file format version 2 is newer than this library supports. Please upgrade quillstore."),
    (prefix(flags=0x80000000),
     "quillstore: file uses unknown flag bits 0x80000000. Please upgrade quillstore."),
    (prefix(flags=0xC),
     "quillstore: file uses unknown flag bits 0x00000008. Please upgrade quillstore."),
    (prefix(flags=0xB),
     "quillstore: file uses unknown flag bits 0x00000008. Please upgrade quillstore."),
    (prefix(flags=0x4, header_length=2**64 - 1),
     "quillstore: file uses encryption which is reserved for a future version of quillstore and not yet supported."),
    (prefix(flags=0x7),
     "quillstore: file uses encryption which is reserved for a future version of quillstore and not yet supported."),
    (prefix(header_length=0xFFFFFFFFFFFFFFF0) + b"x" * 40,
     MALFORMED + "header claims 18446744073709551600 bytes but file only has 40 bytes after prefix"),
    (prefix(header_length=2**64 - 1),
     MALFORMED + "header claims 18446744073709551615 bytes but file only has 0 bytes after prefix"),
    (prefix(header_length=9) + b"x" * 8,
     MALFORMED + "header claims 9 bytes but file only has 8 bytes after prefix"),
    (prefix(header_length=2) + b"{}" + b"\0" * 4, MALFORMED + "file ends inside header padding"),
    (prefix(header_length=2, flags=2) + b"{}" + b"\0" * 5, MALFORMED + "file ends inside header padding"),
    (prefix(header_length=8, flags=2) + b"x" * 8 + b"\0" * 31, MALFORMED + "file too short for checksum footer"),
    (prefix(header_length=3, flags=3) + b"xyz" + b"\0" * 36, MALFORMED + "file too short for checksum footer"),
], ids=lambda v: v[:40] if isinstance(v, str) else None)
def test_prefix_and_region_checks(tmp_path, raw, expected):
    path = write(tmp_path, raw)
    assert open_error(path) == expected
    assert open_error(path, verify=True) == expected


@pytest.mark.parametrize("mod", range(8))
def test_header_padding_boundary(tmp_path, mod):
    # The file must reach data_start exactly; one byte less is inside the padding
    # (or, with no padding, inside the header text).
    header = padded_header([], mod)
    raw = make_file(header)
    assert len(raw) % 8 == 0
    assert len(QsFile(write(tmp_path, raw))) == 0
    cut = raw[:-1]
    expected = (MALFORMED + "file ends inside header padding" if mod else
                MALFORMED + f"header claims {len(header)} bytes but file only has {len(header) - 1} bytes after prefix")
    assert open_error(write(tmp_path, cut, "cut")) == expected


def test_footer_room_boundary(tmp_path):
    # data_start + 32 bytes: an empty blob and a footer; 31 bytes are not enough.
    raw = make_file(padded_header([], 2), checksum=True)
    for verify in (False, True):
        f = QsFile(write(tmp_path, raw), verify=verify)
        assert (len(f), f.has_checksum(), f.verify()) == (0, True, True)
    short = write(tmp_path, raw[:-1], "short")
    assert open_error(short) == MALFORMED + "file too short for checksum footer"


def test_prefix_of_24_bytes_reaches_the_header_reader(tmp_path):
    path = write(tmp_path, prefix())
    assert open_error(path) == MALFORMED + "EOF while parsing a value at line 1 column 0"


# --- the path itself ---

def test_missing_file(tmp_path):
    assert open_error(str(tmp_path / "absent.quillstore")) == \
        "quillstore: io error: No such file or directory (os error 2)"


def test_empty_file(tmp_path):
    assert open_error(write(tmp_path, b"")) == MALFORMED + "file is empty (0 bytes)"


def test_directory(tmp_path):
    assert open_error(str(tmp_path)) == "quillstore: io error: Is a directory (os error 21)"


@pytest.mark.parametrize("path", ["a\0b", "\0", "f.quillstore\0"])
def test_nul_in_path(tmp_path, path):
    # The part before the NUL exists, so a truncated name would have opened.
    write(tmp_path, make_file(W_HEADER, W_BLOB), "a")
    write(tmp_path, make_file(W_HEADER, W_BLOB), "f.quillstore")
    assert open_error(str(tmp_path / path)) == \
        "quillstore: io error: file name contained an unexpected NUL byte"


def open_in_child(path, memory_limit=None, report_peak=False):
    """Opens `path` in a fresh interpreter; returns what it printed (exception class and
    text, then with `report_peak` the rise of its peak resident memory in bytes)."""
    code = textwrap.dedent("""
        import resource, sys
        import _quillstore as q
        limit, report_peak = int(sys.argv[2]), sys.argv[3] == "True"
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            q.QsFile(sys.argv[1])
        except Exception as e:
            print(type(e).__name__, e)
        if report_peak:
            print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
    """)
    args = [sys.executable, "-c", code, str(path), str(memory_limit or 0), str(report_peak)]
    out = subprocess.run(args, capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    assert open_in_child(fifo) == "QuillStoreError " + MALFORMED + "file is empty (0 bytes)\n"


# Holds a write lease on argv[1] and gives it up when the kernel asks (SIGIO).
LEASE_HOLDER = textwrap.dedent("""
    import fcntl, os, signal, sys, time
    fd = os.open(sys.argv[1], os.O_RDONLY)
    signal.signal(signal.SIGIO, lambda *_: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK))
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
    except OSError as e:
        print("unsupported", e, flush=True)
        sys.exit()
    print("leased", flush=True)
    time.sleep(60)
""")


def test_leased_file_waits_for_the_lease_holder(tmp_path):
    # Opening a file that another process holds a write lease on asks that
    # process to give the lease up; the open must wait for it, not fail.
    path = write(tmp_path, make_file(W_HEADER, W_BLOB))
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, path],
                              stdout=subprocess.PIPE, text=True)
    try:
        ready = holder.stdout.readline()
        if ready.startswith("unsupported"):
            pytest.skip(f"no file leases here: {ready.strip()}")
        assert ready == "leased\n"
        assert QsFile(path).get_bytes("w") == W_BLOB
    finally:
        holder.kill()
        holder.wait()


# --- the footer ---

def damage(raw, offset):
    out = bytearray(raw)
    out[offset] ^= 0x01
    return bytes(out)


@pytest.mark.parametrize("where", ["blob", "header", "padding", "footer"])
def test_footer_checked_only_when_asked(tmp_path, where):
    header = padded_header([("w", "F32", [2, 3], 0, 24, {"k": "v"})], 5)
    raw = make_file(header, W_BLOB, checksum=True)
    data_start = 24 + len(header) + 3
    offset = {"blob": data_start + 5, "header": 24 + header.index(b'"v"') + 1,
              "padding": data_start - 1, "footer": len(raw) - 1}[where]
    path = write(tmp_path, damage(raw, offset))
    f = QsFile(path)
    assert f.keys() == ["w"]
    assert open_error(path, verify=True) == MISMATCH


def test_nonzero_padding_is_part_of_the_digest(tmp_path):
    header = padded_header([("w", "F32", [2, 3], 0, 24, {})], 1)
    raw = make_file(header, W_BLOB, padding=b"\xff" * 7, checksum=True)
    f = QsFile(write(tmp_path, raw), verify=True)
    assert f.get_bytes("w") == W_BLOB
    assert f.verify() is True


def test_verify_without_footer_opens(tmp_path):
    for flags, blob in ((0, W_BLOB), (1, zstandard.ZstdCompressor().compress(W_BLOB))):
        f = QsFile(write(tmp_path, make_file(W_HEADER, blob, flags=flags)), verify=True)
        assert f.get_bytes("w") == W_BLOB


def test_footer_is_checked_before_the_header(tmp_path):
    bad_header = canonical_header([("w", "F32", [2, 3], 0, 24, {})], fmt="nope")
    header_error = MALFORMED + "expected format='quillstore', got 'nope'"
    damaged = make_file(bad_header, W_BLOB, checksum=True, footer=b"\0" * 32)
    path = write(tmp_path, damaged)
    assert open_error(path, verify=True) == MISMATCH
    assert open_error(path, verify=False) == header_error
    # With an intact footer the header error comes through with verify on too.
    intact = write(tmp_path, make_file(bad_header, W_BLOB, checksum=True), "intact")
    assert open_error(intact, verify=True) == header_error


def test_footer_is_checked_before_decompression(tmp_path):
    stored = zstandard.ZstdCompressor().compress(W_BLOB)
    raw = make_file(W_HEADER, stored[:-1], flags=1, checksum=True, footer=b"\0" * 32)
    path = write(tmp_path, raw)
    assert open_error(path, verify=True) == MISMATCH
    assert open_error(path) == INCOMPLETE


# --- compressed blobs ---

def skippable(payload):
    return struct.pack("<II", 0x184D2A50, len(payload)) + payload


def frame(data):
    return zstandard.ZstdCompressor(level=3).compress(data)


# Spans several decoder output pieces and input pieces in both frames.
FIRST = random.Random(1).randbytes(200_000) + bytes(300_000)
SECOND = bytes(range(256)) * 800


@pytest.mark.parametrize("stored", [
    frame(FIRST) + frame(SECOND),
    skippable(b"meta") + frame(FIRST) + skippable(b"") + frame(SECOND) + skippable(b"tail"),
    frame(FIRST) + frame(b"") + frame(SECOND),
], ids=["two-frames", "with-skippable-frames", "with-empty-frame"])
def test_concatenated_frames_are_joined(tmp_path, stored):
    n1, n2 = len(FIRST), len(SECOND)
    header = canonical_header([("a", "U8", [n1], 0, n1, {}), ("b", "U8", [n2], n1, n1 + n2, {}),
                               ("across", "U8", [10], n1 - 5, n1 + 5, {})])
    f = QsFile(write(tmp_path, make_file(header, stored, flags=1)))
    assert f.is_compressed() is True
    assert f.get_all_bytes() == {"a": FIRST, "b": SECOND, "across": FIRST[-5:] + SECOND[:5]}


def test_streamed_frame_without_content_size(tmp_path):
    comp = zstandard.ZstdCompressor().compressobj()
    stored = comp.compress(FIRST) + comp.flush()
    header = canonical_header([("a", "U8", [len(FIRST)], 0, len(FIRST), {})])
    assert QsFile(write(tmp_path, make_file(header, stored, flags=1))).get_bytes("a") == FIRST


def stated_frame(data, stated):
    """One raw block in a single-segment frame whose header states `stated` bytes."""
    head = struct.pack("<IBI", 0xFD2FB528, 0xA0, stated)
    return head + (1 | len(data) << 3).to_bytes(3, "little") + data


# The decoder sizes its output from the stated size; a frame whose content
# disagrees with it is refused, never read past or trusted.
@pytest.mark.parametrize("stated, expected", [
    (100, None),
    (101, MALFORMED + "zstd decompression failed: Data corruption detected"),
    (99, MALFORMED + "zstd decompression failed: Destination buffer is too small"),
    (0, MALFORMED + "zstd decompression failed: Destination buffer is too small"),
    (2**32 - 1, MALFORMED + "zstd decompression failed: Frame requires too much memory for decoding"),
])
def test_stated_frame_size_must_match_the_content(tmp_path, stated, expected):
    data = bytes(range(100))
    header = canonical_header([("a", "U8", [100], 0, 100, {})])
    path = write(tmp_path, make_file(header, stated_frame(data, stated), flags=1))
    if expected is None:
        assert QsFile(path).get_bytes("a") == data
    else:
        assert open_error(path) == expected


def test_only_a_skippable_frame_is_an_empty_blob(tmp_path):
    header = canonical_header([("z", "F32", [0], 0, 0, {})])
    f = QsFile(write(tmp_path, make_file(header, skippable(b"x" * 10), flags=1)))
    assert f.get_bytes("z") == b""


TRAILING = 1 << 20  # what a compressed blob may hold past its last tensor


def exceeds(end):
    return MALFORMED + ("zstd decompression failed: data blob inflates past "
                        f"{end + TRAILING} bytes, the most its header allows")


def peak_of_open(path, memory_limit=None):
    """What opening `path` in a fresh interpreter printed, and how far its peak resident
    memory rose while opening."""
    out = open_in_child(path, memory_limit, report_peak=True).splitlines()
    return "\n".join(out[:-1]), int(out[-1])


ONE_MIB_HEADER = canonical_header([("t", "U8", [1 << 20], 0, 1 << 20, {})])


# The header's largest end offset bounds the blob (with room for trailing bytes that
# belong to no tensor): decoding stops right past that, however far the stream would
# inflate, and holds no more than that in memory.
@pytest.mark.parametrize("header, stored, expected", [
    (ONE_MIB_HEADER, rle_frame(1 << 30), exceeds(1 << 20)),
    (ONE_MIB_HEADER, rle_frame(1 << 30, stated=True), exceeds(1 << 20)),
    (ONE_MIB_HEADER, rle_frames(1 << 30), exceeds(1 << 20)),
    (canonical_header([]), rle_frame(4 << 30), exceeds(0)),
    # Nothing to bound by: the stream is checked first, as before, in constant memory.
    (b"{", rle_frame(1 << 30), MALFORMED + "EOF while parsing an object at line 1 column 1"),
    (b"{", rle_frame(1 << 30)[:-1], INCOMPLETE),
], ids=["no-size", "states-size", "many-frames", "empty-header", "bad-header", "bad-both"])
def test_bomb_is_refused_in_bounded_memory(tmp_path, header, stored, expected):
    assert len(stored) < 200_000
    path = write(tmp_path, make_file(header, stored, flags=1))
    message, peak = peak_of_open(path)
    assert message == "QuillStoreError " + expected
    assert peak < (1 << 20) + TRAILING + (64 << 20)


def test_blob_far_past_the_last_tensor_is_refused(tmp_path):
    header = canonical_header([("a", "U8", [60], 40, 100, {}), ("b", "U8", [40], 0, 40, {})])
    for size in (100, 100 + TRAILING):
        f = QsFile(write(tmp_path, make_file(header, frame(bytes(size)), flags=1)))
        assert f.get_bytes("a") == bytes(60)
    too_far = write(tmp_path, make_file(header, frame(bytes(101 + TRAILING)), flags=1))
    assert open_error(too_far) == exceeds(100)


@unsanitized_allocation
def test_declared_blob_larger_than_memory_is_a_memory_error(tmp_path):
    # A header may declare more than the machine holds: running out of memory
    # must surface as MemoryError, not a crash.
    header = canonical_header([("z", "U8", [4 << 30], 0, 4 << 30, {})])
    path = write(tmp_path, make_file(header, rle_frame(4 << 30), flags=1))
    assert open_in_child(path, memory_limit=256 << 20) == "MemoryError \n"
    small = write(tmp_path, make_file(ONE_MIB_HEADER, rle_frame(1 << 20), flags=1), "small")
    assert QsFile(small).get_bytes("t") == bytes(1 << 20)


@pytest.mark.parametrize("stored, expected", [
    (frame(W_BLOB)[:-1], INCOMPLETE),
    (frame(W_BLOB)[:5], INCOMPLETE),
    (frame(b"") + frame(W_BLOB)[:-3], INCOMPLETE),
    (b"", INCOMPLETE),
    (skippable(b"abc")[:-1], INCOMPLETE),
    (frame(W_BLOB) + b"\x28\xb5", INCOMPLETE),
    (frame(W_BLOB) + b"junk", MALFORMED + "zstd decompression failed: Unknown frame descriptor"),
    (b"not a zstd stream", MALFORMED + "zstd decompression failed: Unknown frame descriptor"),
], ids=["cut-by-one", "cut-in-frame-header", "second-frame-cut", "empty", "skippable-cut",
        "next-magic-cut", "trailing-junk", "not-zstd"])
def test_bad_compressed_blob(tmp_path, stored, expected):
    for checksum in (False, True):
        path = write(tmp_path, make_file(W_HEADER, stored, flags=1, checksum=checksum))
        assert open_error(path, verify=checksum) == expected


def test_offsets_checked_against_decompressed_length(tmp_path):
    blob = bytes(4096)
    stored = frame(blob)
    assert len(stored) < 100
    ok = canonical_header([("t", "U8", [4096], 0, 4096, {})])
    assert QsFile(write(tmp_path, make_file(ok, stored, flags=1))).get_bytes("t") == blob
    over = canonical_header([("t", "U8", [4097], 0, 4097, {})])
    assert open_error(write(tmp_path, make_file(over, stored, flags=1), "over")) == \
        "quillstore: tensor 't' has invalid data_offsets [0, 4097) (blob length is 4096)"


@pytest.mark.parametrize("checksum", [False, True])
def test_offsets_checked_against_stored_blob(tmp_path, checksum):
    # With a footer the 32 footer bytes follow the blob but do not count.
    header = canonical_header([("t", "U8", [9], 0, 9, {})])
    path = write(tmp_path, make_file(header, b"12345678", checksum=checksum))
    assert open_error(path) == "quillstore: tensor 't' has invalid data_offsets [0, 9) (blob length is 8)"
    header = canonical_header([("t", "U8", [8], 0, 8, {})])
    f = QsFile(write(tmp_path, make_file(header, b"12345678", checksum=checksum), "ok"))
    assert f.get_bytes("t") == b"12345678"


# --- descriptors and mappings ---

@pytest.mark.parametrize("flags", [0, 1, 2, 3])
def test_descriptor_lifetime(tmp_path, flags):
    blob = frame(W_BLOB) if flags & 1 else W_BLOB
    path = write(tmp_path, make_file(W_HEADER, blob, flags=flags & 1, checksum=bool(flags & 2)))
    assert descriptors_on(path) == (0, False)
    f = QsFile(path, verify=True)
    if flags & 1:
        # A compressed file is done with the file once it is open.
        assert descriptors_on(path) == (0, False)
    else:
        assert descriptors_on(path) == (1, True)
    assert f.get_bytes("w") == W_BLOB
    del f
    assert descriptors_on(path) == (0, False)


def test_open_and_drop_in_a_loop_leaks_nothing(tmp_path):
    plain = write(tmp_path, make_file(W_HEADER, W_BLOB, checksum=True), "plain")
    packed = write(tmp_path, make_file(W_HEADER, frame(W_BLOB), flags=1), "packed")
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(300):
        for path in (plain, packed):
            QsFile(path, verify=True).get_all_bytes()
    assert len(os.listdir("/proc/self/fd")) == before


# --- every cut and random damage is refused, never a crash ---

def sample_files():
    tensors = [("b", "F32", [2, 3], 0, 24, {"k": "v"}), ("a", "U8", [5], 24, 29, {}),
               ("s", "F64", [], 29, 37, {})]
    blob = bytes(range(37))
    header = canonical_header(tensors, {"g": "1"})
    for flags in (0, 1, 2, 3):
        stored = frame(blob) if flags & 1 else blob
        yield flags, make_file(header, stored, flags=flags & 1, checksum=bool(flags & 2))


@pytest.mark.parametrize("flags, raw", list(sample_files()), ids=lambda v: None if isinstance(v, bytes) else f"flags{v}")
def test_every_cut_is_refused(tmp_path, flags, raw):
    f = QsFile(write(tmp_path, raw), verify=True)
    assert f.get_bytes("a") == bytes(range(24, 29))
    path = str(tmp_path / "cut")
    for n in range(len(raw)):
        with open(path, "wb") as out:
            out.write(raw[:n])
        for verify in (False, True):
            with pytest.raises(QuillStoreError):
                QsFile(path, verify=verify)
    assert descriptors_on(path) == (0, False)


def exercise(path, verify):
    """Opens `path` and, if that works, runs every query; only QuillStoreError may come out."""
    try:
        f = QsFile(path, verify=verify)
    except QuillStoreError:
        return
    everything = f.get_all_bytes()
    assert list(everything) == f.keys()
    for name, data in everything.items():
        assert len(data) == f.info(name)["nbytes"]
    try:
        f.verify()
    except QuillStoreError:
        pass


@pytest.mark.parametrize("flags, raw", list(sample_files()), ids=lambda v: None if isinstance(v, bytes) else f"flags{v}")
def test_random_damage_never_crashes(tmp_path, flags, raw):
    rng = random.Random(flags)
    path = str(tmp_path / "damaged")
    for _ in range(400):
        damaged = bytearray(raw)
        for _ in range(rng.randint(1, 4)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        with open(path, "wb") as out:
            out.write(damaged)
        exercise(path, verify=False)
        exercise(path, verify=True)
    assert descriptors_on(path) == (0, False)
