"""The one reader over local files: copies read in blocks by several threads straight
into their arrays, with the checks of opening the file; nothing left open."""
import errno
import gc
import os
import threading

import pytest

import quillstore
from quillstore import QuillStoreError
from quillstore._reader import Reader
from quillstore.sources._local import LocalSource

np = pytest.importorskip("numpy")

EIO = "quillstore: io error: Input/output error (os error 5)"
MISMATCH = "quillstore: SHA-256 checksum mismatch — file is corrupted or has been tampered with"


@pytest.fixture
def saved(tmp_path):
    rng = np.random.default_rng(1)
    arrays = {"a": rng.standard_normal((512, 256)).astype(np.float32),
              "b": rng.integers(0, 9, 100_000).astype(np.int64), "c": np.arange(7, dtype=np.uint8)}
    path = tmp_path / "f.quillstore"
    quillstore.save(path, arrays, checksum=True)
    return path, arrays


def test_copies_are_read_in_blocks_by_several_threads(saved, monkeypatch):
    path, arrays = saved
    threads, reads = set(), []
    real = LocalSource.read_into

    def recording(self, requests):
        threads.add(threading.get_ident())
        reads.extend((offset, sum(b.nbytes for b in bufs)) for offset, bufs in requests)
        return real(self, requests)

    monkeypatch.setattr(LocalSource, "read_into", recording)
    got = quillstore.load(path, verify=True,
                          storage_options={"block_size": 100_000, "concurrency": 2})
    assert all(got[n].tobytes() == a.tobytes() for n, a in arrays.items())
    # The data and the footer, in blocks of at most 100,000 bytes, read once.
    reader = Reader(path)
    blob, size = reader.stored_blob, reader.file_size
    assert max(n for _, n in reads) <= 100_000 and sum(n for _, n in reads) == blob + 32
    assert len(threads) == 2 and size == reader.data_start + blob + 32


@pytest.mark.parametrize("read", [
    lambda r: r.arrays(copy=True),
    lambda r: r.array("a", copy=True),
    lambda r: r.read_rows("a", 500, 512),
    lambda r: r.stats("b"),
    lambda r: r.copy_of("b"),
])
def test_a_file_that_shrinks_before_a_copy_is_an_io_error(saved, read):
    path, _ = saved
    reader = Reader(path, mapping=False)
    os.truncate(path, reader.data_start + 1000)
    with pytest.raises(OSError) as exc:
        read(reader)
    assert isinstance(exc.value, QuillStoreError) and exc.value.errno == errno.EIO
    assert str(exc.value).startswith(f"{EIO} (") and str(exc.value).endswith(f"{path})")
    assert exc.value.filename == str(path)


def test_a_local_digest_mismatch_says_what_the_core_says(saved):
    path, _ = saved
    raw = bytearray(path.read_bytes())
    raw[-40] ^= 1
    path.write_bytes(raw)
    for call in (lambda: quillstore.load(path, verify=True),
                 lambda: quillstore.safe_open(path, verify=True),
                 lambda: quillstore.load(path, verify=True, mmap=True)):
        with pytest.raises(QuillStoreError) as exc:
            call()
        assert exc.value.kind == "ChecksumMismatch" and str(exc.value) == f"{MISMATCH} ({path})"


def test_readers_give_back_their_descriptors(saved):
    path, _ = saved
    gc.collect()  # descriptors of earlier tests' garbage would close during the loop
    before = len(os.listdir("/proc/self/fd"))
    for i in range(50):
        reader = Reader(path, mapping=bool(i % 2))
        reader.stats("c")
        if i % 3:
            reader.close()
        del reader
    assert len(os.listdir("/proc/self/fd")) == before
