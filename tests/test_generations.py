"""Reads of checkpoint directories while a writer commits: every read gets one
whole generation, lazy handles keep the one they opened, and nothing read is
left open afterwards."""
import os

import numpy as np
import pytest

import quillstore.sharded as sharded
from quillstore import QuillStoreError, _checkpoint, _local_files
from quillstore.sharded import INDEX_NAME, load_sharded, open_sharded, save_sharded

NAMES = ["a", "b", "c"]


def generation(g):
    """Three tensors of one shard each, every element `g`."""
    return {n: np.full(64, g, np.float32) for n in NAMES}


def save(directory, g):
    save_sharded(directory, generation(g), {"generation": str(g)}, max_shard_size=256)


def values(loaded):
    return {n: set(np.asarray(t).ravel().tolist()) for n, t in loaded.items()}


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def commit_while_opening(monkeypatch):
    """Makes a writer commit `commits[i]` while the i-th read of the checkpoint
    opens its files: after the document was read, before any file is opened."""
    hold = _local_files.hold
    commits = []

    def racing(directory, names, what, path):
        if commits:
            commits.pop(0)()
        return hold(directory, names, what, path)

    monkeypatch.setattr(_local_files, "hold", racing)
    return commits


@pytest.mark.parametrize("commits", [1, 2, 3])
def test_sharded_load_during_commits_reads_the_newest_whole(tmp_path, commit_while_opening,
                                                            commits):
    # One commit removes the shards the index read names; two bring the plain
    # names back holding other bytes; three leave the plain names tagged again.
    save(tmp_path, 1)
    commit_while_opening.extend(lambda g=g: save(tmp_path, g) for g in range(2, 2 + commits))
    loaded = load_sharded(tmp_path, verify=True)
    assert values(loaded) == {n: {1 + commits} for n in NAMES}


def test_a_read_that_never_sees_a_settled_checkpoint_says_so(tmp_path, commit_while_opening,
                                                            monkeypatch):
    monkeypatch.setattr(_checkpoint, "GENERATION_ATTEMPTS", 3)
    save(tmp_path, 1)
    commit_while_opening.extend(lambda g=g: save(tmp_path, g) for g in range(2, 5))
    with pytest.raises(QuillStoreError) as e:
        load_sharded(tmp_path)
    assert str(e.value) == (f"quillstore: sharded index '{tmp_path / INDEX_NAME}' was replaced "
                            f"by newer commits 3 times while its files were being opened")
    assert values(load_sharded(tmp_path)) == {n: {4} for n in NAMES}


def test_lazy_handle_keeps_its_generation(tmp_path):
    save(tmp_path, 1)
    before = open_descriptors()
    with open_sharded(tmp_path, verify=True) as f:
        first = f.get_tensor("a")
        # The shards of generation 1 are gone from the directory after these,
        # and generation 3 has their plain names again.
        save(tmp_path, 2)
        save(tmp_path, 3)
        assert f.metadata() == {"generation": "1"}
        assert values({n: f.get_tensor(n) for n in NAMES}) == {n: {1} for n in NAMES}
        assert values({"b": f.get_slice("b")[::2]}) == {"b": {1}}
    assert values({"a": first}) == {"a": {1}}
    assert open_descriptors() == before
    with pytest.raises(ValueError, match=f"the checkpoint in '{tmp_path}' is closed"):
        f.get_tensor("c")
    assert values(load_sharded(tmp_path)) == {n: {3} for n in NAMES}


def test_reads_leave_nothing_open(tmp_path):
    save(tmp_path, 1)
    before = open_descriptors()
    for g in range(2, 6):
        load_sharded(tmp_path, verify=True, mmap=g % 2 == 0)
        sharded.verify_sharded(tmp_path)
        sharded.describe_sharded(tmp_path)
        f = open_sharded(tmp_path)
        f.get_tensor("a")
        del f  # dropped unclosed
        with pytest.raises(KeyError):
            with open_sharded(tmp_path) as f:
                raise KeyError("propagates")
        save(tmp_path, g)
    assert open_descriptors() == before


def test_what_was_missing_when_read_fails_by_its_name(tmp_path):
    save(tmp_path, 1)
    shard = "model-00002-of-00003.quillstore"
    os.unlink(tmp_path / shard)
    os.unlink(tmp_path / "model-00003-of-00003.quillstore")
    os.mkfifo(tmp_path / "model-00003-of-00003.quillstore")  # never opened for reading
    problems = dict(sharded.verify_sharded(tmp_path))
    assert problems[shard] == (f"quillstore: shard '{shard}' of '{tmp_path}' cannot be read: "
                               f"No such file or directory")
    assert problems["model-00003-of-00003.quillstore"] == (
        f"quillstore: shard 'model-00003-of-00003.quillstore' of '{tmp_path}' is not a "
        f"regular file")
    with open_sharded(tmp_path) as f:
        assert values({"a": f.get_tensor("a")}) == {"a": {1}}


# --- distributed checkpoints ---

def dcp_state(g):
    torch = pytest.importorskip("torch")
    return {"model": {n: torch.full((8, 8), float(g)) for n in NAMES}, "step": g}


@pytest.mark.filterwarnings("ignore:torch.distributed is disabled")
def test_distributed_load_during_commits_reads_one_generation(tmp_path, commit_while_opening):
    import torch.distributed.checkpoint as dcp
    from quillstore.dcp import QuillstoreReader, QuillstoreWriter, verify

    def save_dcp(g):
        dcp.save(dcp_state(g), storage_writer=QuillstoreWriter(tmp_path), no_dist=True)

    save_dcp(1)
    before = open_descriptors()
    commit_while_opening.extend([lambda: save_dcp(2), lambda: save_dcp(3)])
    state = dcp_state(0)
    dcp.load(state, storage_reader=QuillstoreReader(tmp_path, verify=True), no_dist=True)
    assert state["step"] == 3
    assert values(state["model"]) == {n: {3.0} for n in NAMES}

    # Files of the checkpoint read stay readable through it after a commit removed them.
    from quillstore.dcp._files import RankFiles
    from quillstore.dcp._metadata import Checkpoint
    with Checkpoint(tmp_path) as ckpt:
        save_dcp(4)
        assert not set(ckpt.files) & set(os.listdir(tmp_path))
        import torch
        files = RankFiles(ckpt)
        for loc in ckpt.metadata.storage_data.values():
            if loc["name"].startswith("model."):
                files.check(loc)
                stored = torch.frombuffer(bytearray(files.raw(loc)), dtype=torch.float32)
                assert set(stored.tolist()) == {3.0}
        files.close()
    assert verify(tmp_path) == []
    assert open_descriptors() == before
