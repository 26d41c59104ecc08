"""Sharded checkpoints: many files, one index committed last."""
import hashlib
import json
import os

import numpy as np
import pytest

import quillstore.sharded as sharded
from quillstore import QuillStoreError
from quillstore.sharded import (INDEX_NAME, load_sharded, open_sharded, save_sharded,
                                verify_sharded)


def tensors(scale=1):
    rng = np.random.default_rng(5)
    return {
        "embed": (rng.standard_normal((40, 8)) * scale).astype(np.float32),  # 1280 bytes
        "ids": np.arange(30, dtype=np.int64).reshape(5, 6) * scale,
        "half": rng.standard_normal(17).astype(np.float16),
        "flags": rng.random(9) > 0.5,
        "cplx": (rng.standard_normal(4) + 1j).astype(np.complex64),
        "empty": np.zeros((0, 3), dtype=np.uint8),
    }


def index(directory):
    with open(os.path.join(directory, INDEX_NAME)) as f:
        return json.load(f)


def shard_files(directory):
    return sorted(f for f in os.listdir(directory) if f.endswith(".quillstore"))


def test_round_trip_and_index(tmp_path):
    t = tensors()
    save_sharded(tmp_path, t, {"run": "r1"}, max_shard_size=1000,
                 tensor_metadata={"ids": {"unit": "token"}})
    doc = index(tmp_path)
    # The 1280-byte tensor exceeds the limit and gets a shard of its own.
    assert shard_files(tmp_path) == ["model-00001-of-00002.quillstore",
                                     "model-00002-of-00002.quillstore"]
    assert doc["metadata"]["total_size"] == sum(a.nbytes for a in t.values())
    assert list(doc["weight_map"]) == list(t)
    assert doc["weight_map"]["embed"] == "model-00001-of-00002.quillstore"
    for name, entry in doc["shards"].items():
        raw = (tmp_path / name).read_bytes()
        assert entry == {"size": len(raw), "sha256": hashlib.sha256(raw).hexdigest()}
    loaded = load_sharded(tmp_path, verify=True)
    assert list(loaded) == list(t)
    for k, v in t.items():
        assert loaded[k].dtype == v.dtype and np.array_equal(loaded[k], v), k
    with open_sharded(tmp_path / INDEX_NAME) as f:
        assert f.metadata() == {"run": "r1"} and "half" in f and len(f) == len(t)
        assert np.array_equal(f.get_slice("embed")[3:9:2, 1], t["embed"][3:9:2, 1])
        out = np.empty_like(t["embed"])
        assert f.read_into("embed", out) is out and np.array_equal(out, t["embed"])
        for call in (f.get_tensor, lambda name: f.read_into(name, out)):
            with pytest.raises(QuillStoreError, match="tensor 'nope' not found"):
                call("nope")


def test_overwrite_uses_fresh_names_and_sweeps_only_its_own_files(tmp_path):
    save_sharded(tmp_path, tensors(), max_shard_size=1000)
    first = shard_files(tmp_path)
    (tmp_path / "README.txt").write_text("keep me")
    (tmp_path / "model-00007-of-00009.quillstore").write_bytes(b"left by a crashed save")
    (tmp_path / "model-00001-of-00002.quillstore.qs.tmp.4242").write_bytes(b"partial")
    save_sharded(tmp_path, tensors(2), max_shard_size=1000)
    second = shard_files(tmp_path)
    assert not set(first) & set(second)  # a generation tag while the old index names them
    assert all(n.startswith("model-0000") and len(n.split("-")) == 5 for n in second)
    assert sorted(os.listdir(tmp_path)) == sorted([*second, INDEX_NAME, "README.txt"])
    assert np.array_equal(load_sharded(tmp_path)["ids"], tensors(2)["ids"])
    save_sharded(tmp_path, tensors(3), max_shard_size=1000)
    assert shard_files(tmp_path) == first  # plain names are free again


def test_failed_save_keeps_the_old_checkpoint(tmp_path):
    save_sharded(tmp_path, tensors(), max_shard_size=1000)
    before = sorted(os.listdir(tmp_path))
    bad = {"a": np.zeros(400, np.float32), "b": np.array(["text"])}  # second shard unsavable
    with pytest.raises(TypeError, match="tensor 'b' has dtype <U4"):
        save_sharded(tmp_path, bad, max_shard_size=1000)
    assert sorted(os.listdir(tmp_path)) == before
    assert np.array_equal(load_sharded(tmp_path, verify=True)["ids"], tensors()["ids"])


def test_empty_checkpoint(tmp_path):
    save_sharded(tmp_path / "e", {})
    assert shard_files(tmp_path / "e") == ["model-00001-of-00001.quillstore"]
    assert load_sharded(tmp_path / "e") == {}


@pytest.mark.parametrize("where, name", [
    ("weight_map", "../outside.quillstore"), ("weight_map", "/etc/passwd"),
    ("weight_map", "sub/model.quillstore"), ("weight_map", ".."), ("shards", "../x"),
    ("weight_map", "a\\b"),
])
def test_hostile_index_is_refused(tmp_path, where, name):
    save_sharded(tmp_path, tensors(), max_shard_size=1000)
    doc = index(tmp_path)
    if where == "weight_map":
        doc["weight_map"]["ids"] = name
    else:
        doc["shards"][name] = {"size": 0, "sha256": "0" * 64}
    (tmp_path / INDEX_NAME).write_text(json.dumps(doc))
    expected = (f"quillstore: sharded index '{tmp_path / INDEX_NAME}' names {name!r}, which is "
                f"not a plain file name inside the checkpoint's directory")
    with pytest.raises(QuillStoreError) as e:
        load_sharded(tmp_path)
    assert str(e.value) == expected
    # Saving over it neither trusts nor deletes what the hostile index names.
    (tmp_path.parent / "outside.quillstore").write_bytes(b"not ours")
    save_sharded(tmp_path, tensors(), max_shard_size=1000)
    assert (tmp_path.parent / "outside.quillstore").read_bytes() == b"not ours"


@pytest.mark.parametrize("damage, verify, message", [
    ("append", False, "has {size} bytes, the index records {recorded}"),
    ("flip", True, "does not match the SHA-256 digest in the index"),
    ("delete", False, "cannot be read: No such file or directory"),
])
def test_damaged_shard_is_named(tmp_path, damage, verify, message):
    save_sharded(tmp_path, tensors(), max_shard_size=1000)
    shard = "model-00002-of-00002.quillstore"
    path = tmp_path / shard
    recorded = path.stat().st_size
    if damage == "append":
        with open(path, "ab") as f:
            f.write(b"\0")
    elif damage == "flip":
        raw = bytearray(path.read_bytes())
        raw[-40] ^= 1
        path.write_bytes(bytes(raw))
    else:
        path.unlink()
    expected = (f"quillstore: shard '{shard}' of '{tmp_path}' "
                + message.format(size=recorded + 1, recorded=recorded))
    with pytest.raises(QuillStoreError) as e:
        load_sharded(tmp_path, verify=verify)
    assert str(e.value) == expected
    assert dict(verify_sharded(tmp_path)) == {"model-00001-of-00002.quillstore": None,
                                              shard: expected}
    # Tensors of the sound shard stay readable.
    assert np.array_equal(open_sharded(tmp_path).get_tensor("embed"), tensors()["embed"])


def test_malformed_index(tmp_path):
    (tmp_path / INDEX_NAME).write_text('{"weight_map": ["a"]}')
    with pytest.raises(QuillStoreError, match="has no weight_map"):
        open_sharded(tmp_path)
    (tmp_path / INDEX_NAME).write_text("{")
    with pytest.raises(QuillStoreError, match="is not valid JSON"):
        open_sharded(tmp_path)
    with pytest.raises(QuillStoreError, match="no sharded index at"):
        open_sharded(tmp_path / "missing")


def test_torch_tensors_in_and_out(tmp_path):
    torch = pytest.importorskip("torch")
    t = {"w": torch.randn(6, 4).t(), "b": torch.arange(5, dtype=torch.bfloat16)}
    save_sharded(tmp_path, t, max_shard_size=60)
    got = load_sharded(tmp_path, framework="torch")
    assert len(sharded.read_index(tmp_path).files()) == 2
    for k, v in t.items():
        assert got[k].dtype == v.dtype and torch.equal(got[k], v), k
