"""save_file: exact bytes on disk, the per-tensor checks and the atomic commit."""
import hashlib
import os
import random
import struct
import subprocess
import sys
import textwrap

import pytest
import zstandard

import _quillstore as qs
from conftest import CREATED_BY, canonical_header, make_file, parse_file

DTYPE_SIZES = {
    "BOOL": 1, "U8": 1, "I8": 1, "U16": 2, "I16": 2, "F16": 2, "BF16": 2, "I32": 4,
    "U32": 4, "F32": 4, "I64": 8, "U64": 8, "F64": 8, "C64": 8, "C128": 16,
}
MIB = 1048576


def pattern(n, seed=1):
    return bytes((seed * 31 + i * 7) % 251 for i in range(n))


def save(path, tensors, **options):
    qs.save_file(str(path), tensors, **options)
    return path.read_bytes()


def one_frame(stored):
    """The content of `stored`, which must be exactly one complete zstd frame."""
    d = zstandard.ZstdDecompressor().decompressobj()
    out = d.decompress(stored)
    assert d.eof and d.unused_data == b""
    return out


def expected_file(entries, blob, flags, global_metadata=None, stored=None):
    """The whole file the writer must produce; `stored` replaces the raw blob when compressed."""
    return make_file(canonical_header(entries, global_metadata),
                     blob if stored is None else stored,
                     flags=flags & 1, checksum=bool(flags & 2))


def laid_out(tensors):
    """(name, dtype, shape, begin, end, md) entries for tensors placed back to back."""
    entries, offset = [], 0
    for name, dtype, shape, data, md in tensors:
        entries.append((name, dtype, shape, offset, offset + len(data), md))
        offset += len(data)
    return entries


def raises(message, fn, *args, **kwargs):
    with pytest.raises(qs.QuillStoreError) as exc:
        fn(*args, **kwargs)
    assert str(exc.value) == message


EXAMPLE_HEADER = b"""{
  "format": "quillstore",
  "format_version": 1,
  "created_by": "%s",
  "global_metadata": {},
  "tensors": {
    "w": {
      "dtype": "F32",
      "shape": [
        2,
        3
      ],
      "data_offsets": [
        0,
        24
      ],
      "metadata": {}
    }
  }
}""" % CREATED_BY.encode()


def test_example_file_bytes(tmp_path):
    data = pattern(24)
    raw = save(tmp_path / "w.quillstore", [("w", "F32", [2, 3], data, {})])
    n = len(EXAMPLE_HEADER)
    pad = (8 - n % 8) % 8
    assert raw == b"QSGUILDS" + struct.pack("<IIQ", 1, 0, n) + EXAMPLE_HEADER + b"\0" * pad + data


ALL_DTYPES = [(f"t_{name.lower()}", name, [3, 2], pattern(6 * size, seed=i), {"k": name})
              for i, (name, size) in enumerate(DTYPE_SIZES.items())]
SCALARS_AND_EMPTIES = [
    ("scalar", "C128", [], pattern(16), {}),
    ("zero", "F64", [4, 0, 2], b"", {"why": "no elements"}),
    ("tail", "U8", [3], b"\x01\x02\x03", {}),
]
# Around the writer's buffer and chunk sizes: small pieces collect, large
# ones go straight to the file and are hashed chunk by chunk.
LARGE = [
    ("head", "U8", [5], pattern(5), {}),
    ("big", "U8", [2 * MIB + 3], os.urandom(2 * MIB + 3), {}),
    ("mid", "F32", [65536], os.urandom(262144), {}),
    ("odd", "I16", [131071], os.urandom(262142), {}),
]


# Past 8 MiB zstd's worker threads compress the blob in jobs of 4 MiB: still one frame.
BY_WORKERS = [
    ("words", "U8", [12 * MIB], (os.urandom(4096) + bytes(4096)) * (12 * MIB // 8192), {}),
    ("tail", "U8", [MIB + 1], os.urandom(MIB + 1), {}),
]


@pytest.mark.parametrize("flags", [0, 1, 2, 3])
@pytest.mark.parametrize("tensors", [[], ALL_DTYPES, SCALARS_AND_EMPTIES, LARGE, BY_WORKERS],
                         ids=["empty", "all-dtypes", "scalar-zero-tail", "large", "by-workers"])
def test_file_bytes_for_every_flag_combination(tmp_path, tensors, flags):
    gmd = {"b": "2", "a": "1"}
    raw = save(tmp_path / "f.qs", tensors, global_metadata=gmd,
               checksum=bool(flags & 2), compress=bool(flags & 1))
    blob = b"".join(t[3] for t in tensors)
    stored = None
    if flags & 1:
        _, _, stored, _ = parse_file(raw)
        assert one_frame(stored) == blob
        # The frame states its size, so readers can size their output.
        assert zstandard.frame_content_size(stored) == len(blob)
    assert raw == expected_file(laid_out(tensors), blob, flags, gmd, stored)
    if flags & 2:
        assert raw[-32:] == hashlib.sha256(raw[24:-32]).digest()


def test_padding_brings_every_header_length_to_the_blob_alignment(tmp_path):
    seen = set()
    for extra in range(8):
        tensors = [("p", "U16", [2], b"\xaa\xbb\xcc\xdd", {"v": "x" * extra})]
        raw = save(tmp_path / "p.qs", tensors, checksum=True)
        n = struct.unpack_from("<Q", raw, 16)[0]
        seen.add(n % 8)
        start = 24 + n + (8 - n % 8) % 8
        assert start % 8 == 0
        assert raw[24 + n:start] == b"\0" * (start - 24 - n)
        assert raw[start:-32] == b"\xaa\xbb\xcc\xdd"
        assert raw == expected_file(laid_out(tensors), b"\xaa\xbb\xcc\xdd", 2)
    assert seen == set(range(8))


def test_layout_order_and_maps(tmp_path):
    tensors = [
        ("b", "U8", [8], pattern(8), {}),
        ("a", "F32", [0, 5], b"", {"z": "1", "\u00e9": "2", "A": "3", "a": "4"}),
        ("c\"\\\n\t\x01\u00fc", "I8", [3], b"xyz", {}),
    ]
    _, header, blob, _ = parse_file(save(tmp_path / "o.qs", tensors))
    assert list(header["tensors"]) == ["b", "a", "c\"\\\n\t\x01\u00fc"]
    assert [t["data_offsets"] for t in header["tensors"].values()] == [[0, 8], [8, 8], [8, 11]]
    assert list(header["tensors"]["a"]["metadata"]) == ["A", "a", "z", "\u00e9"]
    assert blob == pattern(8) + b"xyz"


def test_absent_and_empty_global_metadata_give_the_same_file(tmp_path):
    tensors = [("x", "I32", [1], b"\0\0\0\1", {})]
    assert save(tmp_path / "a.qs", tensors) == save(tmp_path / "b.qs", tensors, global_metadata={})


def test_compression_level_reaches_zstd_unchanged(tmp_path):
    # Words in random order leave the levels room to differ; a plain
    # repetition compresses alike at every level once the size is declared.
    rng = random.Random(7)
    words = [b"quillstore", b"blob", b"tensor", b"shard", b"weight", b"bias"]
    data = b" ".join(rng.choice(words) for _ in range(20000))
    tensors = [("d", "U8", [len(data)], data, {})]

    def stored(level, compress=True):
        raw = save(tmp_path / f"l{level}.qs", tensors, compress=compress, compress_level=level)
        return parse_file(raw)[2]

    frames = {level: stored(level) for level in (-5, 0, 1, 3, 19, 22, 100)}
    for frame in frames.values():
        assert one_frame(frame) == data
    assert frames[0] == frames[3]  # zstd's default level
    assert frames[100] == frames[22]  # clamped to zstd's maximum
    assert frames[-5] != frames[1] and frames[19] != frames[1]
    assert stored(100, compress=False) == data


NAME_4097 = "n" * 4097
BIG_MD = {"k": "v" * MIB}


def md_msg(name, size):
    return f"quillstore: malformed header: tensor '{name}' has {size} bytes of metadata, over the 1 MiB limit"


REFUSALS = [
    ([("w", "F32", [2, 3], bytes(20), {})],
     "quillstore: malformed header: tensor 'w' (dtype=F32, shape=[2, 3]) expects 24 bytes but 20 were passed"),
    # the size check comes before every other check
    ([("", "C128", [], bytes(15), BIG_MD)],
     "quillstore: malformed header: tensor '' (dtype=C128, shape=[]) expects 16 bytes but 15 were passed"),
    ([("", "U8", [1], b"x", BIG_MD)], "quillstore: malformed header: tensor name cannot be empty"),
    ([(NAME_4097, "U8", [], b"x", BIG_MD)],
     f"quillstore: malformed header: tensor name '{NAME_4097}' is too long (max 4096 bytes)"),
    ([("a", "U8", [], b"x", {}), ("a", "U8", [], b"x", BIG_MD)],
     "quillstore: duplicate tensor name 'a' in header"),
    ([("m", "U8", [], b"x", BIG_MD)], md_msg("m", MIB + 9)),
    # the first failing tensor decides
    ([("ok", "U8", [], b"x", {}), ("w", "U16", [3], b"x", {}), ("", "U8", [], b"x", {})],
     "quillstore: malformed header: tensor 'w' (dtype=U16, shape=[3]) expects 6 bytes but 1 were passed"),
    # the binding passes -2**63 on as the dimension 2**63
    ([("h", "U8", [-(2**63)], b"", {})],
     "quillstore: malformed header: tensor 'h' (dtype=U8, shape=[9223372036854775808]) "
     "expects 9223372036854775808 bytes but 0 were passed"),
    # passes every per-tensor check (0 bytes), refused by the header validation
    ([("ok", "U8", [1], b"x", {}), ("h", "U8", [-(2**63), 0], b"", {})],
     "quillstore: malformed header: tensor 'h' has a shape dimension that overflows i64"),
    # true byte counts beyond 64 bits are refused rather than wrapped
    ([("o", "U8", [2**32, 2**32], b"", {})],
     "quillstore: malformed header: tensor 'o' (dtype=U8, shape=[4294967296, 4294967296]) "
     "has a byte count that overflows 64 bits"),
    ([("", "F32", [2**62], b"", BIG_MD)],
     "quillstore: malformed header: tensor '' (dtype=F32, shape=[4611686018427387904]) "
     "has a byte count that overflows 64 bits"),
    ([("o", "C128", [2**30, 2**30, 2**30], b"", {})],
     "quillstore: malformed header: tensor 'o' (dtype=C128, shape=[1073741824, 1073741824, "
     "1073741824]) has a byte count that overflows 64 bits"),
]


@pytest.mark.parametrize("tensors,message", REFUSALS)
def test_refused_save_touches_nothing(tmp_path, tensors, message):
    target = tmp_path / "t.qs"
    target.write_bytes(b"old contents")
    raises(message, qs.save_file, str(target), tensors)
    assert os.listdir(tmp_path) == ["t.qs"]
    assert target.read_bytes() == b"old contents"


def test_byte_count_fitting_64_bits_is_accepted(tmp_path):
    # 2^62 * 2^1 elements of 2 bytes would overflow, but a zero dimension
    # makes the true count 0.
    tensors = [("z", "F16", [2**62, 2, 0], b"", {}), ("u", "U8", [2**63 - 1, 0], b"", {})]
    _, header, blob, _ = parse_file(save(tmp_path / "z.qs", tensors))
    assert header["tensors"]["z"]["data_offsets"] == [0, 0]
    assert header["tensors"]["u"]["shape"] == [2**63 - 1, 0]
    assert blob == b""


@pytest.mark.parametrize("name,accepted", [
    ("a" * 4096, True),
    ("a" * 4097, False),
    ("\u00e9" * 2000, True),  # 4000 bytes
    ("\u00e9" * 2048, True),  # 4096 bytes
    ("\u00e9" * 2049, False),  # 4098 bytes
    ("\U0001f600" * 1024, True),  # 4096 bytes in 1024 characters
    ("\U0001f600" * 1024 + "a", False),
])
def test_name_length_counts_utf8_bytes(tmp_path, name, accepted):
    tensors = [(name, "U8", [], b"\x07", {})]
    if accepted:
        _, header, _, _ = parse_file(save(tmp_path / "n.qs", tensors))
        assert list(header["tensors"]) == [name]
    else:
        raises(f"quillstore: malformed header: tensor name '{name}' is too long (max 4096 bytes)",
               qs.save_file, str(tmp_path / "n.qs"), tensors)


@pytest.mark.parametrize("metadata,size", [
    ({"k" * 10: "v" * (MIB - 18)}, MIB),
    ({"k" * 10: "v" * (MIB - 17)}, MIB + 1),
    ({"k" * 10: "\u00e9" * ((MIB - 18) // 2)}, MIB),  # counted in bytes, not characters
    ({"k" * 10: "\u00e9" * ((MIB - 18) // 2) + "v"}, MIB + 1),
    ({"a": "x" * (MIB // 2 - 9), "b": "y" * (MIB // 2 - 9)}, MIB),
    ({"a": "x" * (MIB // 2 - 9), "b": "y" * (MIB // 2 - 8)}, MIB + 1),
])
def test_metadata_limit_is_inclusive(tmp_path, metadata, size):
    target = tmp_path / "m.qs"
    tensors = [("m", "U8", [], b"\x01", metadata)]
    if size <= MIB:
        _, header, _, _ = parse_file(save(target, tensors))
        assert header["tensors"]["m"]["metadata"] == metadata
    else:
        raises(md_msg("m", size), qs.save_file, str(target), tensors)
        assert not target.exists()


def temp_name(target):
    return f"{target}.qs.tmp.{os.getpid()}"


def test_rename_failure_removes_the_temporary_file(tmp_path):
    target = tmp_path / "dir.qs"
    target.mkdir()
    (target / "inside").write_bytes(b"keep")
    tensors = [("w", "F32", [2, 3], pattern(24), {})]
    raises("quillstore: io error: Is a directory (os error 21)",
           qs.save_file, str(target), tensors, checksum=True, compress=True)
    assert os.listdir(tmp_path) == ["dir.qs"]
    assert os.listdir(target) == ["inside"]


def test_stale_temporary_file_is_truncated_and_reused(tmp_path):
    target = tmp_path / "t.quillstore"
    with open(temp_name(target), "wb") as f:
        f.write(b"\xff" * 10000)
    target.write_bytes(b"previous")
    raw = save(target, [("x", "U8", [1], b"\x05", {})])
    assert os.listdir(tmp_path) == ["t.quillstore"]
    assert raw == expected_file([("x", "U8", [1], 0, 1, {})], b"\x05", 0)



@pytest.mark.parametrize("dangling", [False, True])
def test_symlink_at_the_temporary_name_is_not_written_through(tmp_path, dangling):
    # Anyone who can write the directory can plant such a link; following it
    # would overwrite, or create, a file anywhere the caller may write.
    elsewhere = tmp_path / "elsewhere"
    if not dangling:
        elsewhere.write_bytes(b"unrelated")
    target = tmp_path / "t.qs"
    target.write_bytes(b"previous")
    os.symlink(elsewhere, temp_name(target))
    raises("quillstore: io error: Too many levels of symbolic links (os error 40)",
           qs.save_file, str(target), [("x", "U8", [1], b"\x05", {})])
    assert target.read_bytes() == b"previous"
    if dangling:
        assert not elsewhere.exists()
    else:
        assert elsewhere.read_bytes() == b"unrelated"


def test_new_file_mode_follows_umask(tmp_path):
    old = os.umask(0o027)
    try:
        save(tmp_path / "u.qs", [])
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "u.qs").st_mode & 0o777 == 0o640


@pytest.mark.parametrize("path,message", [
    ("missing-dir/x.qs", "quillstore: io error: No such file or directory (os error 2)"),
    ("x\0y.qs", "quillstore: io error: file name contained an unexpected NUL byte"),
])
def test_unopenable_temporary_file(tmp_path, monkeypatch, path, message):
    monkeypatch.chdir(tmp_path)
    raises(message, qs.save_file, path, [("x", "U8", [], b"\0", {})])
    assert os.listdir(tmp_path) == []


def test_write_failure_leaves_target_and_no_temporary_file(tmp_path):
    # A file size limit makes write() first come up short and then fail, in a
    # child so the limit and the ignored signal stay there.
    target = tmp_path / "big.qs"
    target.write_bytes(b"original")
    script = textwrap.dedent(f"""
        import os, resource, signal, sys
        import _quillstore as qs
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, resource.RLIM_INFINITY))
        try:
            qs.save_file({str(target)!r}, [("b", "U8", [100000], bytes(100000), {{}})])
        except qs.QuillStoreError as e:
            print(os.getpid(), e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=os.environ, check=True).stdout.strip()
    pid, message = out.split(" ", 1)
    assert message == "quillstore: io error: File too large (os error 27)"
    assert target.read_bytes() == b"original"
    assert not os.path.exists(f"{target}.qs.tmp.{pid}")


def test_save_by_bare_name_into_a_directory_that_cannot_be_listed(tmp_path):
    # A write-only directory (-wx) takes new files but cannot be opened to
    # sync it. The child drops root, which would ignore the mode.
    drop = tmp_path / "drop"
    drop.mkdir()
    drop.chmod(0o333)
    script = textwrap.dedent(f"""
        import os
        import _quillstore as qs
        os.chdir({str(drop)!r})
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
        qs.save_file("t.qs", [("x", "U8", [1], b"\\x05", {{}})])
    """)
    subprocess.run([sys.executable, "-c", script], env=os.environ, check=True)
    drop.chmod(0o755)
    assert os.listdir(drop) == ["t.qs"]
    assert (drop / "t.qs").read_bytes() == expected_file([("x", "U8", [1], 0, 1, {})], b"\x05", 0)
