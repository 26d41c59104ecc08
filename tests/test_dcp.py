"""Distributed checkpoints through torch.distributed.checkpoint, with real ranks."""
import json
import os
import re
import socket
import struct
import sys
import time

import pytest

torch = pytest.importorskip("torch")
import torch.distributed as dist  # noqa: E402
import torch.distributed.checkpoint as dcp  # noqa: E402
import torch.multiprocessing as mp  # noqa: E402

import quillstore.sharded as sharded  # noqa: E402
from torch.distributed.checkpoint.api import CheckpointException  # noqa: E402
from quillstore import QuillStoreError  # noqa: E402
from conftest import run_cli  # noqa: E402
from quillstore.dcp import (METADATA_NAME, QuillstoreReader, QuillstoreWriter,  # noqa: E402
                            consolidate, verify)

# Single-process saves and loads here are meant to be single-process.
pytestmark = pytest.mark.filterwarnings("ignore:torch.distributed is disabled")


def reference():
    """The full tensors every test saves; odd sizes so shards are uneven."""
    g = torch.Generator().manual_seed(11)
    return {
        "w": torch.randn(7, 5, generator=g),
        "emb": torch.randn(9, 4, generator=g).to(torch.float16),
        "bias": torch.randn(10, generator=g).to(torch.bfloat16),
        "ids": torch.randint(-50, 50, (5, 3), generator=g),
        "mask": torch.rand(4, generator=g) > 0.5,
    }


def zeros_like_ref():
    return {k: torch.zeros_like(v) for k, v in reference().items()}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_ranks(fn, world, *args, timeout=180, tries=3):
    """Runs fn(rank, world, port, *args) in `world` spawned processes over gloo.

    A port found free can be taken by another program before rank 0 listens
    on it; that failure, and only that one, is tried again on a new port."""
    for attempt in range(tries):
        try:
            return run_ranks_once(fn, world, args, timeout)
        except mp.ProcessRaisedException as exc:
            if attempt + 1 == tries or "EADDRINUSE" not in str(exc):
                raise


def run_ranks_once(fn, world, args, timeout):
    ctx = mp.start_processes(rank_then_exit, args=(fn, world, free_port(), *args),
                             nprocs=world, join=False, start_method="spawn")
    deadline = time.monotonic() + timeout
    while not ctx.join(timeout=max(1.0, deadline - time.monotonic())):
        if time.monotonic() > deadline:
            for p in ctx.processes:
                p.kill()
            pytest.fail(f"ranks did not finish within {timeout} s")


def rank_then_exit(rank, fn, *args):
    """Runs one rank; once its work is done and checked, leaves without the
    interpreter's teardown, in which gloo's threads now and then abort the process
    (SIGABRT with no Python frame left) after everything passed."""
    fn(rank, *args)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


def init(rank, world, port):
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(port)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    from torch.distributed.device_mesh import init_device_mesh
    return init_device_mesh("cpu", (world,))


def save_then_reshard(rank, world, port, directory):
    """Saves parameters split by rows across the ranks, then loads them into
    a different split (by columns where there are columns) and compares."""
    from torch.distributed.tensor import Replicate, Shard, distribute_tensor
    mesh = init(rank, world, port)
    try:
        sd = {"model": {k: distribute_tensor(v, mesh, [Shard(0)]) for k, v in reference().items()},
              "step": 7}
        dcp.save(sd, storage_writer=QuillstoreWriter(directory))
        again = {"model": {k: distribute_tensor(v, mesh, [Shard(1) if v.dim() > 1 else Replicate()])
                           for k, v in zeros_like_ref().items()},
                 "step": 0}
        dcp.load(again, storage_reader=QuillstoreReader(directory, verify=rank == 1))
        for k, v in reference().items():
            assert torch.equal(again["model"][k].full_tensor(), v), k
        assert again["step"] == 7
    finally:
        dist.destroy_process_group()


@pytest.fixture(scope="module")
def two_rank_checkpoint(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("dcp") / "ckpt")
    run_ranks(save_then_reshard, 2, directory)
    return directory


def test_two_ranks_save_and_reshard_to_one(two_rank_checkpoint):
    files = sorted(os.listdir(two_rank_checkpoint))
    assert len([f for f in files if f.startswith("data-")]) == 2 and METADATA_NAME in files
    # One process, plain full tensors: every chunk of both ranks lands in place.
    sd = {"model": zeros_like_ref(), "step": 0}
    dcp.load(sd, storage_reader=QuillstoreReader(two_rank_checkpoint), no_dist=True)
    for k, v in reference().items():
        assert torch.equal(sd["model"][k], v), k
    assert sd["step"] == 7
    assert verify(two_rank_checkpoint) == []


def test_metadata_is_plain_json_with_chunks(two_rank_checkpoint):
    with open(os.path.join(two_rank_checkpoint, METADATA_NAME)) as f:
        doc = json.load(f)
    w = doc["state_dict"]["model.w"]
    assert w["dtype"] == "torch.float32" and w["size"] == [7, 5]
    assert sorted(c["offsets"] for c in w["chunks"]) == [[0, 0], [4, 0]]
    assert doc["state_dict"]["step"] == {"kind": "bytes"}
    assert {item["file"] for item in doc["items"]} == set(doc["files"])


def test_consolidate_to_sharded_full_tensors(two_rank_checkpoint, tmp_path):
    out = tmp_path / "full"
    assert consolidate(two_rank_checkpoint, out, max_shard_size=200) == ["step"]
    loaded = sharded.load_sharded(out, framework="torch", verify=True)
    ref = {f"model.{k}": v for k, v in reference().items()}
    assert list(loaded) == list(ref)
    for k, v in ref.items():
        assert loaded[k].dtype == v.dtype and torch.equal(loaded[k], v), k
    assert len([f for f in os.listdir(out) if f.endswith(".quillstore")]) > 1


def data_range(path, name):
    """Absolute byte range of tensor `name` in a quillstore file."""
    import _quillstore
    with open(path, "rb") as f:
        (header_length,) = struct.unpack_from("<Q", f.read(24), 16)
    start = (24 + header_length + 7) & ~7
    begin, end = _quillstore.QsFile(path).info(name)["data_offsets"]
    return start + begin, start + end


def save_single(directory, values=None, step=1):
    sd = {"model": values or reference(), "step": step}
    dcp.save(sd, storage_writer=QuillstoreWriter(directory), no_dist=True)


def test_flipped_byte_names_file_and_tensor(tmp_path):
    directory = str(tmp_path / "ckpt")
    save_single(directory)
    (data,) = [f for f in os.listdir(directory) if f.startswith("data-")]
    name = "model.w@[0,0]"
    begin, _ = data_range(os.path.join(directory, data), name)
    with open(os.path.join(directory, data), "r+b") as f:
        f.seek(begin + 9)
        byte = f.read(1)
        f.seek(begin + 9)
        f.write(bytes([byte[0] ^ 0x10]))
    expected = (f"quillstore: checkpoint file '{data}': tensor '{name}' does not match its "
                f"checksum")
    assert verify(directory) == [expected]
    with pytest.raises(CheckpointException) as e:
        dcp.load({"model": zeros_like_ref(), "step": 0},
                 storage_reader=QuillstoreReader(directory, verify=True), no_dist=True)
    (error, _), = e.value.failures.values()
    assert isinstance(error, QuillStoreError) and str(error) == expected
    proc = run_cli("verify", directory)
    assert (proc.returncode, proc.stdout) == (1, f"{directory}: DAMAGED: {expected}\n")


def outside(name):
    def damage(doc):
        doc["files"] = {name: {"size": 1}}
        doc["items"][0]["file"] = name
    return damage, (f"names {name!r}, which is not a plain file name inside the checkpoint's "
                    f"directory")


def without_item(doc):
    doc["items"] = [i for i in doc["items"] if i["fqn"] != "model.w"]


def endless_size(doc):
    for entry in doc["files"].values():
        entry["size"] = float("inf")


@pytest.mark.parametrize("damage, problem", [
    *map(outside, ["../outside.quillstore", "/etc/passwd", "sub/x.quillstore"]),
    (without_item, "is malformed: 'model.w' has no stored item at [0, 0]"),
    (endless_size, "is malformed: cannot convert float infinity to integer"),
], ids=["parent", "absolute", "subdirectory", "chunk-without-item", "endless-size"])
def test_hostile_metadata_is_refused(tmp_path, damage, problem):
    directory = str(tmp_path / "ckpt")
    save_single(directory)
    path = os.path.join(directory, METADATA_NAME)
    with open(path) as f:
        doc = json.load(f)
    damage(doc)
    with open(path, "w") as f:
        json.dump(doc, f)
    expected = f"quillstore: checkpoint metadata '{path}' {problem}"
    for read in (lambda: QuillstoreReader(directory).read_metadata(), lambda: verify(directory),
                 lambda: consolidate(directory, tmp_path / "out")):
        with pytest.raises(QuillStoreError) as e:
            read()
        assert str(e.value) == expected


def async_both_kinds(rank, world, port, directory):
    from quillstore.dcp import async_save
    init(rank, world, port)
    try:
        for i, kind in enumerate(["thread", "process"]):
            values = {k: v + i if v.is_floating_point() else v for k, v in reference().items()}
            async_save({"model": values}, directory, checkpointer=kind).result()
            sd = {"model": zeros_like_ref()}
            dcp.load(sd, storage_reader=QuillstoreReader(directory))
            for k, v in values.items():
                assert torch.equal(sd["model"][k], v), (kind, k)
    finally:
        dist.destroy_process_group()


def test_async_save_with_thread_and_process_checkpointers(tmp_path):
    run_ranks(async_both_kinds, 1, str(tmp_path / "ckpt"))


def test_tied_and_overlapping_tensors_are_saved_as_their_own_items(tmp_path):
    base = torch.arange(12.0)
    sd = {"a": base, "tied": base, "view": base[2:8], "f8": torch.ones(3, dtype=torch.float8_e4m3fn)}
    directory = str(tmp_path / "ckpt")
    dcp.save(sd, storage_writer=QuillstoreWriter(directory), no_dist=True)
    out = {k: torch.zeros_like(v) for k, v in sd.items()}
    dcp.load(out, storage_reader=QuillstoreReader(directory, verify=True), no_dist=True)
    for k, v in sd.items():
        assert out[k].dtype == v.dtype and torch.equal(out[k].view(torch.uint8),
                                                       v.view(torch.uint8)), k


def flip_in_file(path, offset, mask=0x10):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ mask]))


@pytest.mark.parametrize("footer", [False, True])
def test_rank_file_head_is_checked_with_or_without_footer(tmp_path, footer):
    """Rank files go without a SHA-256 footer unless asked: the metadata's digests of
    each file's head and items then cover every byte, and name what is damaged."""
    import _qsengine
    directory = str(tmp_path / "ckpt")
    dcp.save({"model": reference(), "step": 1},
             storage_writer=QuillstoreWriter(directory, footer=footer), no_dist=True)
    (data,) = [f for f in os.listdir(directory) if f.startswith("data-")]
    path = os.path.join(directory, data)
    with open(os.path.join(directory, METADATA_NAME)) as f:
        doc = json.load(f)
    assert doc["format_version"] == 2 and set(doc["files"][data]) == {"size", "head_xxh3_64"}
    assert all("xxh3_64" in item and "crc32" not in item for item in doc["items"])
    assert _qsengine.File(path).has_checksum == footer
    assert verify(directory) == []
    # A byte of the header that still parses: a digit of the save id.
    raw = open(path, "rb").read()
    at = re.search(rb'"save_id": *"', raw).end()
    flip_in_file(path, at, 0x01 if raw[at:at + 1] in b"0123456789" else 0x03)
    expected = f"quillstore: checkpoint file '{data}': its header does not match its checksum"
    assert verify(directory) == [expected]
    with pytest.raises(CheckpointException) as e:
        dcp.load({"model": zeros_like_ref(), "step": 0},
                 storage_reader=QuillstoreReader(directory, verify=True), no_dist=True)
    (error, _), = e.value.failures.values()
    assert str(error) == expected


def test_checkpoint_of_the_first_version_loads_and_verifies(tmp_path):
    """Checkpoints whose items carry a CRC-32 and whose files a footer still load,
    verify, and name a damaged tensor."""
    import zlib
    import quillstore
    directory = str(tmp_path / "ckpt")
    dcp.save({"model": reference(), "step": 1},
             storage_writer=QuillstoreWriter(directory, footer=True), no_dist=True)
    path = os.path.join(directory, METADATA_NAME)
    with open(path) as f:
        doc = json.load(f)
    doc["format_version"] = 1
    for name, entry in doc["files"].items():
        del entry["head_xxh3_64"]
        stored = quillstore.load(os.path.join(directory, name))
        for item in doc["items"]:
            if item["file"] == name:
                del item["xxh3_64"]
                item["crc32"] = f"{zlib.crc32(stored[item['name']].tobytes()):08x}"
    with open(path, "w") as f:
        json.dump(doc, f)
    sd = {"model": zeros_like_ref(), "step": 0}
    dcp.load(sd, storage_reader=QuillstoreReader(directory, verify=True), no_dist=True)
    assert all(torch.equal(sd["model"][k], v) for k, v in reference().items()) and sd["step"] == 1
    assert verify(directory) == []
    (data,) = doc["files"]
    flip_in_file(os.path.join(directory, data), data_range(os.path.join(directory, data),
                                                           "model.ids@[0,0]")[0] + 3)
    assert verify(directory) == [f"quillstore: checkpoint file '{data}': tensor "
                                 f"'model.ids@[0,0]' does not match its checksum"]


BOXES = [  # (offsets, lengths) inside a (4, 5, 6) chunk
    ((0, 0, 0), (4, 5, 6)),  # the whole chunk
    ((1, 0, 0), (2, 5, 6)),  # whole rows: one byte range
    ((2, 3, 1), (1, 1, 4)),  # inside one row: one byte range
    ((1, 2, 1), (3, 3, 4)),  # columns of several rows: read by rows and narrowed
    ((0, 4, 5), (4, 1, 1)),
    ((3, 0, 0), (0, 5, 6)),  # empty
]


@pytest.mark.parametrize("offsets, lengths", BOXES)
@pytest.mark.parametrize("target_kind", ["contiguous", "transposed", "float64"])
def test_boxes_read_straight_from_the_file(tmp_path, monkeypatch, offsets, lengths, target_kind):
    from quillstore.dcp import _files
    from quillstore.dcp._metadata import Checkpoint
    monkeypatch.setattr(_files, "SCRATCH_BYTES", 200)  # several row groups, one row at least
    full = torch.arange(120, dtype=torch.int64).reshape(4, 5, 6)
    directory = str(tmp_path / "ckpt")
    dcp.save({"t": full}, storage_writer=QuillstoreWriter(directory), no_dist=True)
    ckpt = Checkpoint(directory)
    (loc,) = ckpt.metadata.storage_data.values()
    expected = full[tuple(slice(o, o + n) for o, n in zip(offsets, lengths))]
    if target_kind == "transposed":
        target = torch.zeros(tuple(reversed(lengths)), dtype=torch.int64).permute(2, 1, 0)
    else:
        target = torch.zeros(lengths, dtype=torch.float64 if target_kind == "float64"
                             else torch.int64)
    files = _files.RankFiles(ckpt, verify=True)
    files.check(loc)
    files.read_box(loc, torch.int64, (4, 5, 6), offsets, lengths, target)
    files.flush()
    assert torch.equal(target, expected.to(target.dtype))
    with pytest.raises(QuillStoreError, match="outside its chunk"):
        files.read_box(loc, torch.int64, (4, 5, 6), (1, 0, 0), (4, 5, 6),
                       torch.zeros(4, 5, 6, dtype=torch.int64))
    files.close()


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "compressed"])
def test_a_checkpoint_loads_from_urls_as_from_its_directory(two_rank_checkpoint, tmp_path,
                                                           nginx_server, s3_server, compress):
    pytest.importorskip("obstore")
    directory = two_rank_checkpoint
    if compress:
        directory = str(tmp_path / "packed")
        dcp.save({"model": reference(), "step": 7},
                 storage_writer=QuillstoreWriter(directory, compress=True, footer=True),
                 no_dist=True)
    served = nginx_server.root / f"dcp-{compress}"
    served.mkdir()
    for name in os.listdir(directory):
        data = open(os.path.join(directory, name), "rb").read()
        (served / name).write_bytes(data)
        s3_server.put("quill-dcp", f"{compress}/ckpt/{name}", data)
    readers = [QuillstoreReader(f"{nginx_server.url}/dcp-{compress}/", verify=True),
               QuillstoreReader(f"s3://quill-dcp/{compress}/ckpt", verify=True,
                                storage_options=s3_server.storage_options())]
    for reader in readers:
        sd = {"model": zeros_like_ref(), "step": 0}
        dcp.load(sd, storage_reader=reader, no_dist=True)
        for k, v in reference().items():
            assert torch.equal(sd["model"][k], v), k
        assert sd["step"] == 7
    # verify and the command line check a remote checkpoint as a local one, named by
    # its directory or by its metadata's URL.
    http = f"{nginx_server.url}/dcp-{compress}"
    assert verify(f"s3://quill-dcp/{compress}/ckpt",
                  storage_options=s3_server.storage_options()) == []
    assert verify(http) == []
    proc = run_cli("verify", f"{http}/{METADATA_NAME}")
    assert (proc.returncode, proc.stdout) == (
        0, f"{http}/{METADATA_NAME}: OK (distributed checkpoint, every digest verified)\n")
    victim = next(n for n in os.listdir(served) if n.startswith("data-"))
    raw = (served / victim).read_bytes()
    # Its last byte lies in the footer's digest where there is one, else in the data.
    (served / victim).write_bytes(raw[:-1] + bytes([raw[-1] ^ 1]))
    (problem,) = verify(http)
    assert f"'{victim}'" in problem
    proc = run_cli("verify", f"{http}/{METADATA_NAME}")
    assert proc.returncode == 1 and f"'{victim}'" in proc.stdout
    # A rank file whose size differs from the metadata's record is refused by name.
    (served / victim).write_bytes(raw + b"\0")
    with pytest.raises(CheckpointException, match=rf"checkpoint file '{victim}' has \d+ bytes, "
                       "the checkpoint metadata records"):
        dcp.load({"model": zeros_like_ref(), "step": 0}, no_dist=True,
                 storage_reader=QuillstoreReader(f"{nginx_server.url}/dcp-{compress}"))
