"""Every kind of source reads the same bytes; opening refuses what cannot be read."""
import hashlib
import os
import subprocess
import sys

import pytest

from quillstore import QuillStoreError
from quillstore.sources import Piece, RetryPolicy, fetch, open_source

np = pytest.importorskip("numpy")
pytestmark = pytest.mark.timeout(120)

DATA = np.random.default_rng(7).integers(0, 256, 3_000_011, dtype=np.uint8).tobytes()
FAST = RetryPolicy(attempts=2, backoff=0.01)


@pytest.fixture(scope="module")
def published(nginx_server, s3_server):
    """DATA as a local file, behind nginx and in the S3 server."""
    path = nginx_server.root / "data.bin"
    path.write_bytes(DATA)
    return {"path": path, "http": f"{nginx_server.url}/data.bin",
            "s3": s3_server.put("quill-test", "dir/data.bin", DATA)}


def open_kind(kind, published, s3_server):
    pytest.importorskip("obstore")
    if kind == "local":
        return open_source(published["path"])
    if kind == "file-url":
        return open_source(published["path"].as_uri())
    if kind == "http":
        return open_source(published["http"])
    if kind == "s3":
        return open_source(published["s3"], s3_server.storage_options())
    if kind == "s3-store":
        from obstore.store import S3Store
        store = S3Store("quill-test", endpoint=s3_server.url, access_key_id=s3_server.key,
                        secret_access_key=s3_server.secret, region=s3_server.region,
                        client_options={"allow_http": True})
        return open_source(store, path="dir/data.bin")
    if kind == "fsspec":
        fsspec = pytest.importorskip("fsspec")
        fs = fsspec.filesystem("memory")
        fs.pipe_file("/quill/data.bin", DATA)
        return open_source(fs, path="/quill/data.bin")
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["local", "file-url", "http", "s3", "s3-store", "fsspec"])
def test_every_source_reads_the_bytes_exactly(kind, published, s3_server):
    with open_kind(kind, published, s3_server) as src:
        assert src.size == len(DATA)
        assert src.version or kind == "fsspec"  # the memory file system keeps none
        whole = np.empty(len(DATA), np.uint8)
        # Blocks of an odd size, so every block boundary falls inside a piece.
        fetch(src, [Piece(0, len(DATA), whole)], block_size=262_139, concurrency=4)
        assert whole.tobytes() == DATA
        tail = bytearray(5)
        fetch(src, [Piece(len(DATA) - 5, 5, tail)])
        assert bytes(tail) == DATA[-5:]


@pytest.mark.parametrize("kind", ["local", "http", "s3"])
def test_an_empty_object(kind, nginx_server, s3_server):
    (nginx_server.root / "empty.bin").write_bytes(b"")
    if kind == "s3":
        pytest.importorskip("obstore")
    target = {"local": nginx_server.root / "empty.bin",
              "http": f"{nginx_server.url}/empty.bin",
              "s3": s3_server.put("quill-test", "empty.bin", b"")}[kind]
    with open_source(target, s3_server.storage_options() if kind == "s3" else None) as src:
        assert src.size == 0
        digest = fetch(src, [Piece(0, 0, bytearray())], verify=(0, 0))
    assert digest == hashlib.sha256().digest()


def test_object_store_credentials_from_the_environment(published, s3_server, monkeypatch):
    pytest.importorskip("obstore")
    for name, value in {"AWS_ACCESS_KEY_ID": s3_server.key,
                        "AWS_SECRET_ACCESS_KEY": s3_server.secret,
                        "AWS_ENDPOINT_URL": s3_server.url,
                        "AWS_REGION": s3_server.region}.items():
        monkeypatch.setenv(name, value)
    with open_source(published["s3"]) as src:
        head = bytearray(16)
        fetch(src, [Piece(0, 16, head)])
        assert bytes(head) == DATA[:16]


@pytest.mark.parametrize("name, error", [
    ("missing.bin", "quillstore: io error: No such file or directory (os error 2)"),
    (".", "quillstore: io error: Is a directory (os error 21)"),
])
def test_local_files_that_cannot_be_read(tmp_path, name, error):
    with pytest.raises(QuillStoreError) as exc:
        open_source(tmp_path / name)
    assert str(exc.value) == error


def test_a_fifo_is_an_empty_object_without_waiting_for_a_writer(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    with open_source(tmp_path / "fifo") as src:
        assert src.size == 0


def test_remote_objects_that_do_not_exist(nginx_server, s3_server):
    url = f"{nginx_server.url}/absent.bin"
    with pytest.raises(QuillStoreError) as exc:
        open_source(url, retry=FAST)
    assert str(exc.value) == f"quillstore: cannot open {url}: HTTP 404 Not Found"
    pytest.importorskip("obstore")
    s3_server.put("quill-test", "other", b"x")
    with pytest.raises(QuillStoreError) as exc:
        open_source("s3://quill-test/absent.bin", s3_server.storage_options(), retry=FAST)
    assert str(exc.value).startswith("quillstore: cannot open s3://quill-test/absent.bin: ")


def test_a_local_file_that_shrinks_while_read(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(DATA)
    with open_source(path) as src:
        os.truncate(path, 1000)
        out = bytearray(len(DATA))
        with pytest.raises(QuillStoreError) as exc:
            fetch(src, [Piece(0, len(DATA), out)])
    assert str(exc.value) == "quillstore: io error: Input/output error (os error 5)"


def test_an_object_replaced_while_read(nginx_server, s3_server):
    """The version seen when opening is held against every later answer."""
    path = nginx_server.root / "replaced.bin"
    path.write_bytes(DATA)
    with open_source(f"{nginx_server.url}/replaced.bin") as src:
        os.utime(path, ns=(1, 1))  # same size, new ETag
        with pytest.raises(QuillStoreError, match=r"bytes \[0, 10\) failed: the object "
                           r"changed while it was read \(version .* when opened, now .*\)$"):
            fetch(src, [Piece(0, 10, bytearray(10))])
        path.write_bytes(DATA[:-1])
        with pytest.raises(QuillStoreError, match=r"failed: the object changed while it was "
                           rf"read \(it was {len(DATA)} bytes, now {len(DATA) - 1}\)$"):
            fetch(src, [Piece(0, 10, bytearray(10))])
    pytest.importorskip("obstore")
    url = s3_server.put("quill-test", "replaced.bin", DATA)
    with open_source(url, s3_server.storage_options(), retry=FAST) as src:
        s3_server.put("quill-test", "replaced.bin", DATA[::-1])
        with pytest.raises(QuillStoreError, match=r"bytes \[0, 10\) failed: the object "
                           r"changed while it was read"):
            fetch(src, [Piece(0, 10, bytearray(10))], retry=FAST)


def test_options_that_do_not_apply_are_refused():
    with pytest.raises(ValueError) as exc:
        open_source("http://127.0.0.1:9/x", {"key": "k"})
    assert str(exc.value) == ("quillstore: storage options ['key'] are not understood for "
                              "http:// URLs (only 'headers' and 'credential_headers')")


def test_import_does_not_load_the_remote_libraries():
    code = ("import sys, quillstore, quillstore.sources; "
            "print([m for m in ('obstore', 'fsspec', 'numpy') if m in sys.modules])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "[]", out.stderr


# --- local files the page cache does not hold: read around it ---

BIG = np.random.default_rng(8).integers(0, 256, (9 << 20) + 4_099, dtype=np.uint8).tobytes()


def evicted(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


@pytest.mark.parametrize("cold", [True, False])
@pytest.mark.parametrize("pieces", [
    [(0, len(BIG))],                                      # the whole file, to its odd end
    [(4_097, 5 << 20)],                                   # unaligned start and length
    [(100, 3 << 20), ((3 << 20) + 100, 1), ((3 << 20) + 101, (5 << 20) + 7)],  # touching
    [(len(BIG) - (4 << 20) - 3, (4 << 20) + 3)],          # ends with the file
], ids=["whole", "unaligned", "touching", "tail"])
def test_a_local_file_reads_the_same_cached_or_not(tmp_path, pieces, cold):
    path = tmp_path / "big.bin"
    path.write_bytes(BIG)
    if cold:
        evicted(path)
    outs = [bytearray(n) for _, n in pieces]
    with open_source(path) as src:
        fetch(src, [Piece(o, n, out) for (o, n), out in zip(pieces, outs)],
              block_size=(6 << 20) + 1)
    for (o, n), out in zip(pieces, outs):
        assert out == BIG[o:o + n]


def test_direct_reads_leave_the_page_cache_alone_and_stop_at_the_end(tmp_path):
    import _qsengine
    path = tmp_path / "big.bin"
    path.write_bytes(BIG)
    evicted(path)
    with open_source(path) as src:
        fd, direct = src._fd, src._direct_fd()
        assert direct is not None
        for _ in range(2):  # read around the cache: it still holds nothing the second time
            out = [bytearray(5), bytearray(0), bytearray((4 << 20) + 9)]
            assert _qsengine.read_direct(fd, direct, 1, out) is True
            assert b"".join(out) == BIG[1:(4 << 20) + 15]
        with pytest.raises(QuillStoreError) as exc:  # beyond the end: EIO, as a shrunk file
            _qsengine.read_direct(fd, direct, len(BIG) - 10, [bytearray(11)])
        assert exc.value.errno == 5
        warm = open(path, "rb").read()
        assert warm == BIG
        assert _qsengine.read_direct(fd, direct, 0, [bytearray(len(BIG))]) is False


def test_a_cold_local_file_that_shrinks_while_read(tmp_path):
    path = tmp_path / "big.bin"
    path.write_bytes(BIG)
    evicted(path)
    with open_source(path) as src:
        os.truncate(path, 5 << 20)
        out = bytearray(len(BIG))
        with pytest.raises(QuillStoreError) as exc:
            fetch(src, [Piece(0, len(BIG), out)])
    assert str(exc.value) == "quillstore: io error: Input/output error (os error 5)"


def test_residency_is_told_by_the_cache(tmp_path):
    path = tmp_path / "big.bin"
    path.write_bytes(BIG)
    ranges = [(0, 100), (4_097, 5 << 20), (len(BIG) - 9, len(BIG))]
    with open_source(path) as src:
        assert path.read_bytes() == BIG
        assert src.resident(ranges) is True
        evicted(path)
        assert src.resident(ranges) is False
        assert src.resident([]) is False
