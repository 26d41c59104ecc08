"""The distributed checkpoint's metadata as JSON, both ways, without ranks."""
import json

import pytest

torch = pytest.importorskip("torch")
from torch.distributed.checkpoint.metadata import (BytesStorageMetadata,  # noqa: E402
                                                   ChunkStorageMetadata, Metadata, MetadataIndex,
                                                   StorageMeta, TensorProperties,
                                                   TensorStorageMetadata)

from quillstore import QuillStoreError, _dtypes  # noqa: E402
from quillstore.dcp import _items, _metadata  # noqa: E402


def sample():
    w = TensorStorageMetadata(
        properties=TensorProperties(dtype=torch.bfloat16), size=torch.Size([4, 3]),
        chunks=[ChunkStorageMetadata(offsets=torch.Size([0, 0]), sizes=torch.Size([2, 3])),
                ChunkStorageMetadata(offsets=torch.Size([2, 0]), sizes=torch.Size([2, 3]))])
    storage = {MetadataIndex("w", torch.Size([0, 0])): {"file": "data-00000-aa.quillstore",
                                                        "name": "w@[0,0]", "crc32": "0000abcd"},
               MetadataIndex("w", torch.Size([2, 0])): {"file": "data-00001-aa.quillstore",
                                                        "name": "w@[2,0]", "crc32": "00001234"},
               MetadataIndex("opt"): {"file": "data-00000-aa.quillstore", "name": "opt@bytes",
                                      "crc32": "deadbeef"}}
    planner = {"w": ("model", "w"), "n": [1, 2.5, None], ("a", 1): {"k": True}}
    return Metadata(state_dict_metadata={"w": w, "opt": BytesStorageMetadata()},
                    planner_data=planner, storage_data=storage, version="1.0.0",
                    storage_meta=StorageMeta(checkpoint_id="ckpt", save_id="s1", modules=["m"]))


def test_metadata_survives_json():
    md = sample()
    sizes = {"data-00000-aa.quillstore": 100, "data-00001-aa.quillstore": 200}
    doc = json.loads(json.dumps(_metadata.encode(md, sizes.__getitem__)))
    assert doc["files"] == {name: {"size": n} for name, n in sizes.items()}
    back = _metadata.decode(doc, sizes)
    assert back.planner_data == md.planner_data and back.version == md.version
    assert back.storage_data == md.storage_data
    assert back.state_dict_metadata["w"] == md.state_dict_metadata["w"]
    assert isinstance(back.state_dict_metadata["opt"], BytesStorageMetadata)
    assert (back.storage_meta.checkpoint_id, back.storage_meta.save_id,
            back.storage_meta.modules) == ("ckpt", "s1", ["m"])


@pytest.mark.parametrize("damage, error", [
    (lambda d: d["state_dict"]["w"].update(dtype="torch.nonsense"), QuillStoreError),
    (lambda d: d["state_dict"]["w"].update(layout="torch.float32"), ValueError),
    (lambda d: d["items"][0].update(file="elsewhere.quillstore"), ValueError),
    (lambda d: d["planner_data"].update(x=1), ValueError),
    (lambda d: d.pop("items"), KeyError),
])
def test_malformed_metadata_is_refused(damage, error):
    sizes = {"data-00000-aa.quillstore": 1, "data-00001-aa.quillstore": 1}
    doc = json.loads(json.dumps(_metadata.encode(sample(), sizes.__getitem__)))
    damage(doc)
    with pytest.raises(error):
        _metadata.decode(doc, sizes)


def test_planner_data_beyond_json_is_refused():
    md = sample()
    md.planner_data = {"w": object()}
    with pytest.raises(QuillStoreError, match="the planner's data holds a object"):
        _metadata.encode(md, lambda name: 0)


@pytest.mark.filterwarnings("ignore:ComplexHalf support is experimental")
def test_native_types_come_from_the_one_dtype_table():
    assert _items.NATIVE == {getattr(torch, attr) for _, attr in _dtypes.DTYPES.values()} | {
        getattr(torch, attr) for _, attr, _ in _dtypes.LOGICAL.values()}
    f8 = torch.ones(3, dtype=torch.float8_e4m3fn)
    assert _items.stored_form(f8) == (f8, None)
    kept, raw_type = _items.stored_form(torch.ones(3, dtype=torch.complex32))
    assert kept.dtype == torch.uint8 and raw_type == "torch.complex32"
