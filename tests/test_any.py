"""open_any: a file, a sharded or a distributed checkpoint, told apart by what is there."""
import numpy as np
import pytest

import quillstore
from quillstore import QuillStoreError, open_any
from quillstore.sharded import save_sharded

ARRAYS = {"w": np.arange(12, dtype=np.float32).reshape(3, 4), "b": np.ones(5, np.int64)}


def file_(tmp_path):
    quillstore.save(tmp_path / "m.quillstore", ARRAYS)
    return tmp_path / "m.quillstore"


def sharded_dir(tmp_path):
    save_sharded(tmp_path / "s", ARRAYS, max_shard_size=40)
    return tmp_path / "s"


def sharded_index(tmp_path):
    return sharded_dir(tmp_path) / "model.quillstore.index.json"


def distributed_dir(tmp_path):
    torch = pytest.importorskip("torch")
    import torch.distributed.checkpoint as dcp
    from quillstore.dcp import QuillstoreWriter
    dcp.save({k: torch.from_numpy(v) for k, v in ARRAYS.items()},
             storage_writer=QuillstoreWriter(tmp_path / "d"), no_dist=True)
    return tmp_path / "d"


@pytest.mark.filterwarnings("ignore:torch.distributed is disabled")
@pytest.mark.parametrize("make, kind, files", [
    (file_, "file", 1), (sharded_dir, "sharded", 2), (sharded_index, "sharded", 2),
    (distributed_dir, "distributed", 1),
])
def test_each_kind_opens_as_tensors_of_pieces(tmp_path, make, kind, files):
    with open_any(make(tmp_path)) as got:
        assert (got.kind, got.files, sorted(got.tensors)) == (kind, files, sorted(ARRAYS))
        for name, array in ARRAYS.items():
            t = got.tensors[name]
            assert t.shape == list(array.shape) and t.nbytes == array.nbytes
            out = np.empty_like(array)
            (piece,) = t.pieces
            piece.file.read_into(piece.item, out.reshape(-1).view(np.uint8))
            assert np.array_equal(out, array)


def test_a_directory_that_is_no_checkpoint(tmp_path):
    with pytest.raises(QuillStoreError) as e:
        open_any(tmp_path)
    assert str(e.value) == (f"quillstore: '{tmp_path}' is a directory but neither a sharded "
                            f"nor a distributed checkpoint")
