"""The format registry as a library: reading and writing every format."""
import numpy as np
import pytest

from quillstore import QuillStoreError, formats

ARRAYS = {"w": np.arange(12, dtype=np.float32).reshape(3, 4), "ids": np.arange(5, dtype=np.int64)}


@pytest.mark.parametrize("name, needs", [
    ("model.quillstore", None), ("model.qs", None), ("model.safetensors", "safetensors"),
    ("model.npz", None), ("model.pt", "torch"), ("ckpt", None),
])
def test_every_format_round_trips(tmp_path, name, needs):
    if needs:
        pytest.importorskip(needs)
    path = tmp_path / name
    # A directory that does not exist yet says nothing of its format.
    fmt = "sharded" if name == "ckpt" else None
    formats.write(path, ARRAYS, {"run": "a"}, format=fmt)
    loaders, metadata = formats.read(path)
    assert sorted(loaders) == sorted(ARRAYS)  # safetensors keeps its own order
    for k, v in ARRAYS.items():
        got = loaders[k]()
        got = got.numpy() if hasattr(got, "numpy") and not isinstance(got, np.ndarray) else got
        assert np.array_equal(got, v) and got.dtype == v.dtype, (name, k)
    # NumPy's and PyTorch's files have no place for metadata.
    assert metadata == ({} if formats.format_of(path) in ("npz", "torch") else {"run": "a"})


def test_format_of_and_refusals(tmp_path):
    assert formats.format_of("a.QUILLSTORE") == "quillstore"
    assert formats.format_of(tmp_path) == "sharded"
    assert formats.format_of("a.txt") is None
    with pytest.raises(ValueError, match="cannot tell the format of 'a.txt' from its name"):
        formats.read("a.txt")
    with pytest.raises(ValueError, match="unknown format 'hdf5'"):
        formats.write(tmp_path / "a.h5", ARRAYS, format="hdf5")
    with pytest.raises(ValueError, match="a .npy file holds one array, not 2"):
        formats.write(tmp_path / "a.npy", ARRAYS)


def test_torch_file_must_hold_a_flat_dict_of_tensors(tmp_path):
    torch = pytest.importorskip("torch")
    torch.save({"nested": {"w": torch.ones(2)}}, tmp_path / "n.pt")
    with pytest.raises(QuillStoreError, match="does not hold a flat dict of tensors"):
        formats.read(tmp_path / "n.pt")
