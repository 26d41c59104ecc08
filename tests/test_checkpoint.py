"""The crash-safe protocol of checkpoint directories, shared by sharded and
distributed checkpoints: names, documents, commit and sweep."""
import fcntl
import os
import signal
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quillstore.sharded as sharded
from quillstore import QuillStoreError, _documents
from quillstore._checkpoint import CheckpointWriter
from quillstore._location import location
from quillstore._names import (DATA_RE, INDEX_NAME, LEFTOVER_RE, METADATA_NAME, SHARD_RE,
                               UNLOCKED_LEFTOVER_RE, data_names, shard_names)


def read_document(path, what):
    return location(path).read_document(what)


def test_names_match_their_patterns_and_avoid_taken_ones():
    plain = shard_names(3, set())
    assert plain == [f"model-0000{k}-of-00003.quillstore" for k in (1, 2, 3)]
    tagged = shard_names(3, {plain[1]})
    assert not set(tagged) & set(plain) and all(SHARD_RE.fullmatch(n) for n in tagged)
    data = data_names(2, set())
    assert all(DATA_RE.fullmatch(n) for n in data) and data != data_names(2, set())


@pytest.mark.parametrize("name, leftover", [
    ("model-00001-of-00003.quillstore.qs.tmp.77", True),
    ("model-00001-of-00003-0a1b2c.quillstore.qs.tmp.77", True),
    ("data-00002-0123abcd.quillstore.qs.tmp.9", True),
    (INDEX_NAME + ".qs.tmp.5", True),
    (METADATA_NAME + ".qs.tmp.123456789012345678", True),
    # Shortened by the writer to a beginning of the name, then a hash.
    ("model-00001-of-000~89abcdef.qs.tmp.77", True),
    ("model-00001-of-00003-0a~89abcdef.qs.tmp.77", True),
    ("data-00002-01~89abcdef.qs.tmp.77", True),
    ("model.quillstore.ind~89abcdef.qs.tmp.77", True),
    ("m~89abcdef.qs.tmp.77", True),
    # Names no writer of a checkpoint makes, or the core would not take as temporary.
    ("model-00001-of-00003.quillstore.qs.tmp.077", False),
    ("model-00001-of-00003.quillstore.qs.tmp.1234567890123456789", False),
    ("model-00001-of-00003.quillstore.qs.tmp.", False),
    ("model-0001-of-00003.quillstore.qs.tmp.7", False),
    ("model-00001-of-00003.safetensors.qs.tmp.7", False),
    ("model-x~89abcdef.qs.tmp.77", False),
    ("notes~89abcdef.qs.tmp.77", False),
    ("model-00001~89abcde.qs.tmp.77", False),
    ("notes.txt.qs.tmp.5", False),
    ("model-\u0661\u0662\u0663\u0664\u0665-of-00003.quillstore.qs.tmp.7", False),
    (INDEX_NAME + ".tmp.5", False),  # an earlier version's unlocked document write
])
def test_leftover_names(name, leftover):
    assert bool(LEFTOVER_RE.fullmatch(name)) == leftover
    assert bool(UNLOCKED_LEFTOVER_RE.fullmatch(name)) == name.endswith(".json.tmp.5")


@pytest.mark.parametrize("content, message", [
    (b"[1, 2]", "is not a JSON object"),
    (b"{", "is not valid JSON: Expecting property name enclosed in double quotes: "
           "line 1 column 2 (char 1)"),
    (b"\xff{}", "is not valid JSON: 'utf-8' codec can't decode byte 0xff in position 0: "
                "invalid start byte"),
    (b"[" * 100_000 + b"]" * 100_000, "is nested too deeply"),
])
def test_documents_are_refused_with_a_clear_error(tmp_path, content, message):
    path = tmp_path / "doc.json"
    path.write_bytes(content)
    with pytest.raises(QuillStoreError) as e:
        read_document(str(path), "sharded index")
    assert str(e.value) == f"quillstore: sharded index '{path}' {message}"
    assert e.value.kind == "MalformedHeader"  # damage, sorted as the core sorts it


def test_oversized_and_missing_documents(tmp_path, monkeypatch):
    path = tmp_path / "doc.json"
    path.write_bytes(b'{"a": "' + b"x" * 100 + b'"}')
    monkeypatch.setattr(_documents, "MAX_DOCUMENT_BYTES", 64)
    with pytest.raises(QuillStoreError, match="is larger than 0 MiB"):
        read_document(str(path), "index")
    with pytest.raises(FileNotFoundError) as e:
        read_document(str(tmp_path / "none.json"), "index")
    assert isinstance(e.value, QuillStoreError) and e.value.errno == 2
    assert str(e.value) == f"quillstore: no index at '{tmp_path / 'none.json'}'"


def hold_lock(path):
    """A descriptor holding the writer's lock on `path`, as a live writer does."""
    fd = os.open(path, os.O_WRONLY)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, 0, 0, 0, 0))
    return fd


def test_sweep_removes_only_what_the_commit_made_stale(tmp_path):
    dead = ["model-00001-of-00002.quillstore.qs.tmp.12", INDEX_NAME + ".qs.tmp.13",
            "model-00001-of-00002-0a~0123abcd.qs.tmp.14", INDEX_NAME + ".tmp.3"]
    live = ["model-00002-of-00002.quillstore.qs.tmp.15", "data-00001-0123~0123abcd.qs.tmp.16"]
    for name in ["keep.quillstore", "model-00001-of-00002.quillstore", "old-named.bin",
                 "data-00000-0123abcd.quillstore", "notes.txt", "notes.txt.qs.tmp.17",
                 *dead, *live]:
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / "model-00009-of-00009.quillstore").mkdir()
    outside = tmp_path.parent / f"{tmp_path.name}-outside"
    outside.write_bytes(b"not ours")
    (tmp_path / "old-link.bin").symlink_to(outside)
    held = [hold_lock(tmp_path / name) for name in live]
    try:
        CheckpointWriter(location(str(tmp_path)), INDEX_NAME, SHARD_RE).sweep(
            {"keep.quillstore"}, {"old-named.bin", "old-link.bin", "model-00009-of-00009.quillstore"})
        # Another kind's data files, unrelated files, live writers' files and
        # what cannot be removed stay; a link goes, never what it leads to.
        assert sorted(os.listdir(tmp_path)) == sorted([
            "data-00000-0123abcd.quillstore", "keep.quillstore", "notes.txt",
            "notes.txt.qs.tmp.17", "model-00009-of-00009.quillstore", *live])
        assert outside.read_bytes() == b"not ours"
    finally:
        for fd in held:
            os.close(fd)


def test_a_commit_that_failed_removes_the_files_of_its_save(tmp_path):
    # The document cannot be written (its directory is missing) and is not there:
    # this save's files go, nothing else.
    writer = CheckpointWriter(location(str(tmp_path)), os.path.join("missing", INDEX_NAME),
                              SHARD_RE)
    for name in ("model-00001-of-00001.quillstore", "other.bin"):
        (tmp_path / name).write_bytes(b"x")
    writer.written.append("model-00001-of-00001.quillstore")
    with pytest.raises(FileNotFoundError):
        writer.commit({"weight_map": {}}, indent=2, keep=["model-00001-of-00001.quillstore"])
    assert sorted(os.listdir(tmp_path)) == ["other.bin"]


@pytest.mark.parametrize("plant, message", [
    (os.mkfifo, "quillstore: sharded index '{path}' is not a regular file"),
    (os.mkdir, "quillstore: cannot read sharded index '{path}': Is a directory"),
], ids=["fifo", "directory"])
def test_documents_that_are_not_files(tmp_path, plant, message):
    path = tmp_path / "doc.json"
    plant(path)
    with pytest.raises(QuillStoreError) as e:
        read_document(str(path), "sharded index")
    assert str(e.value) == message.format(path=path)


# A child process saves a second checkpoint over the first and kills itself
# at one point of the commit; the directory must then load as one of the two.
KILL_CHILD = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    import quillstore._checkpoint as checkpoint
    import quillstore.sharded as sharded
    from quillstore.destinations import LocalDestination
    kind, point, directory = sys.argv[1:4]
    die = lambda *a, **k: os.kill(os.getpid(), signal.SIGKILL)
    def after(fn):
        def wrapped(*a, **k):
            fn(*a, **k)
            die()
        return wrapped
    if kind == "dcp":
        import torch
        import torch.distributed.checkpoint as dcp
        import quillstore.dcp as qdcp
    if point == "data":        # rank file or shard written, nothing committed
        LocalDestination.save = after(LocalDestination.save)
    elif point == "rename":    # new index or metadata flushed beside the old, not yet renamed
        def flushed(self, data, precondition=None):
            with open(f"{self.name}.qs.tmp.{os.getpid()}", "wb") as f:
                f.write(data)
                os.fsync(f.fileno())
            die()
        LocalDestination.put = flushed
    elif point == "cleanup":   # committed, old files not yet removed
        checkpoint.CheckpointWriter.sweep = die
    if kind == "dcp":
        values = {"w": torch.full((64, 64), 2.0), "b": torch.full((3,), 2.0)}
        dcp.save({"model": values, "step": 2}, storage_writer=qdcp.QuillstoreWriter(directory),
                 no_dist=True)
    else:
        values = {"w": np.full((64, 64), 2.0, np.float32), "b": np.full(3, 2.0, np.float32)}
        sharded.save_sharded(directory, values, max_shard_size=1000)
""")


def save_first(kind, directory):
    if kind == "dcp":
        torch = pytest.importorskip("torch")
        import torch.distributed.checkpoint as dcp
        from quillstore.dcp import QuillstoreWriter
        values = {"w": torch.full((64, 64), 1.0), "b": torch.full((3,), 1.0)}
        dcp.save({"model": values, "step": 1}, storage_writer=QuillstoreWriter(directory),
                 no_dist=True)
    else:
        values = {"w": np.full((64, 64), 1.0, np.float32), "b": np.full(3, 1.0, np.float32)}
        sharded.save_sharded(directory, values, max_shard_size=1000)


def load_survivor(kind, directory):
    """(values as NumPy arrays, step) of the checkpoint in `directory`, verified."""
    if kind == "dcp":
        import torch
        import torch.distributed.checkpoint as dcp
        from quillstore.dcp import QuillstoreReader, verify
        sd = {"model": {"w": torch.zeros(64, 64), "b": torch.zeros(3)}, "step": 0}
        dcp.load(sd, storage_reader=QuillstoreReader(directory, verify=True), no_dist=True)
        assert verify(directory) == []
        return {k: v.numpy() for k, v in sd["model"].items()}
    return sharded.load_sharded(directory, verify=True)


@pytest.mark.filterwarnings("ignore:torch.distributed is disabled")
@pytest.mark.parametrize("kind", ["dcp", "sharded"])
@pytest.mark.parametrize("point, survivor", [("data", 1.0), ("rename", 1.0), ("cleanup", 2.0)])
def test_killed_writer_leaves_a_complete_checkpoint(tmp_path, kind, point, survivor):
    directory = str(tmp_path / "ckpt")
    save_first(kind, directory)
    child = subprocess.run([sys.executable, "-c", KILL_CHILD, kind, point, directory],
                           timeout=120, capture_output=True)
    assert child.returncode == -signal.SIGKILL, child.stderr.decode()
    got = load_survivor(kind, directory)
    for k, v in got.items():
        assert np.array_equal(v, np.full_like(v, survivor)), k
    # The next save commits and sweeps whatever the killed one left behind.
    save_first(kind, directory)
    if kind == "dcp":
        assert len([f for f in os.listdir(directory) if f != METADATA_NAME]) == 1
    else:
        assert len(os.listdir(directory)) == 1 + len(sharded.read_index(directory).files())
