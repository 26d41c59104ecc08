"""Checkpoint series saved and resumed through torch.distributed.checkpoint, with
real gloo ranks."""
import os

import pytest

torch = pytest.importorskip("torch")
import torch.distributed as dist  # noqa: E402
import torch.distributed.checkpoint as dcp  # noqa: E402
from torch.distributed.checkpoint.api import CheckpointException  # noqa: E402
from torch.distributed.checkpoint.default_planner import DefaultSavePlanner  # noqa: E402

from quillstore._names import SERIES_NAME  # noqa: E402
from quillstore.series import Series  # noqa: E402
from test_dcp import init, run_ranks  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:torch.distributed is disabled")

NAMES = [f"layer{i}" for i in range(8)]


def state(step):
    """The full tensors at `step`: layer0 changes at every step, layer1 from step 3
    on, the rest never (frozen)."""
    g = torch.Generator().manual_seed(5)
    out = {name: torch.randn(64, 33, generator=g) for name in NAMES}
    out["layer0"] += step
    if step >= 3:
        out["layer1"] += 1
    return out


def sharded(mesh, tensors):
    from torch.distributed.tensor import Shard, distribute_tensor
    return {k: distribute_tensor(v, mesh, [Shard(0)]) for k, v in tensors.items()}


def three_steps_then_resume(rank, world, port, directory):
    mesh = init(rank, world, port)
    try:
        for step in (1, 2, 3):
            sd = {"model": sharded(mesh, state(step)), "step": step}
            dcp.save(sd, storage_writer=Series(directory, keep=2).writer(step))
        again = {"model": sharded(mesh, {k: torch.zeros(64, 33) for k in NAMES}), "step": 0}
        dcp.load(again, storage_reader=Series(directory).reader(verify=rank == 1))
        for k, v in state(3).items():
            assert torch.equal(again["model"][k].full_tensor(), v), k
        assert again["step"] == 3
    finally:
        dist.destroy_process_group()


@pytest.fixture(scope="module")
def two_rank_run(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("series-dcp") / "run")
    run_ranks(three_steps_then_resume, 2, directory)
    return directory


def test_two_ranks_save_delta_steps_and_resume_the_latest(two_rank_run):
    run = Series(two_rank_run)
    assert run.steps() == [2, 3] and run.latest() == 3
    full = 8 * 64 * 33 * 4
    rows = {r["step"]: r for r in run.describe()}
    # Step 1 left with the retention rule, its file stays: the frozen layers are there.
    assert rows[3]["new_bytes"] < full * 0.35 and rows[2]["new_bytes"] < full * 0.25
    assert run.stored_bytes() < full * 1.6
    assert run.verify() == []
    # Any step, in one process, through the same reader; and like any step by load().
    sd = {"model": {k: torch.zeros(64, 33) for k in NAMES}, "step": 0}
    dcp.load(sd, storage_reader=run.reader(2), no_dist=True)
    assert all(torch.equal(sd["model"][k], v) for k, v in state(2).items()) and sd["step"] == 2
    items = run.load(2, framework="torch")
    assert torch.equal(items["model.layer5@[0,0]"], state(2)["layer5"][:32])
    # torch reports a reader's error as a CheckpointException carrying its message.
    with pytest.raises(CheckpointException, match="step 1 of the run .* removed"):
        dcp.load(sd, storage_reader=run.reader(1), no_dist=True)


class FailOnRank1(DefaultSavePlanner):
    def resolve_data(self, write_item):
        if dist.get_rank() == 1:
            raise RuntimeError("rank 1 dies mid-save")
        return super().resolve_data(write_item)


def failed_rank_then_next_save(rank, world, port, directory):
    mesh = init(rank, world, port)
    try:
        run = Series(directory)
        dcp.save({"model": sharded(mesh, state(1))}, storage_writer=run.writer(1))
        with pytest.raises(CheckpointException, match="rank 1 dies"):
            dcp.save({"model": sharded(mesh, state(2))}, storage_writer=run.writer(2),
                     planner=FailOnRank1())
        assert run.steps() == [1]
        dist.barrier()
        if rank == 0:
            # Rank 0 wrote its file before rank 1 failed: nobody's, swept by the next save.
            left = [f for f in os.listdir(directory) if f.startswith("step-0000000002")]
            assert len(left) == 1
        dist.barrier()
        dcp.save({"model": sharded(mesh, state(2))}, storage_writer=run.writer(2))
        again = {"model": sharded(mesh, {k: torch.zeros(64, 33) for k in NAMES})}
        dcp.load(again, storage_reader=run.reader())
        assert all(torch.equal(again["model"][k].full_tensor(), v) for k, v in state(2).items())
        if rank == 0:
            assert left[0] not in os.listdir(directory)
    finally:
        dist.destroy_process_group()


def test_a_failed_rank_means_no_commit(tmp_path):
    run_ranks(failed_rank_then_next_save, 2, str(tmp_path / "run"))
    assert Series(tmp_path / "run").verify() == []


class CommitBetweenReads:
    """Rank 0 reads the run, then another writer commits step 2; only then does
    rank 1 read it."""

    def __init__(self, reader, directory):
        self.reader, self.directory, self.seen = reader, directory, None

    def __getattr__(self, name):
        return getattr(self.reader, name)

    def read_metadata(self, *args, **kwargs):
        if dist.get_rank() == 1:
            dist.barrier()
        md = self.reader.read_metadata(*args, **kwargs)
        self.seen = self.reader._ckpt.step
        if dist.get_rank() == 0:
            dcp.save(state(2), storage_writer=Series(self.directory).writer(2), no_dist=True)
            dist.barrier()
        return md


def resume_across_a_commit(rank, world, port, directory):
    init(rank, world, port)
    try:
        # Plain tensors: both steps have the same items, as a run's steps do.
        dcp.save(state(1), storage_writer=Series(directory).writer(1))
        reader = CommitBetweenReads(Series(directory).reader(), directory)
        again = {k: torch.zeros(64, 33) for k in NAMES}
        dcp.load(again, storage_reader=reader)
        assert reader.seen == (1 if rank == 0 else 2)
        # Both ranks resume the step the coordinator found.
        assert all(torch.equal(again[k], v) for k, v in state(1).items())
    finally:
        dist.destroy_process_group()


def test_ranks_resume_the_step_the_coordinator_found(tmp_path):
    run_ranks(resume_across_a_commit, 2, str(tmp_path / "run"))
    assert Series(tmp_path / "run").steps() == [1, 2]


def test_a_commit_during_the_save_wins(tmp_path):
    run = Series(tmp_path / "run")
    dcp.save(state(1), storage_writer=run.writer(1), no_dist=True)
    writer = run.writer(5)
    write_data = writer.write_data

    def commit_first(plan, planner):
        run.save(3, {"x": torch.ones(2)})
        return write_data(plan, planner)
    writer.write_data = commit_first
    with pytest.raises(CheckpointException, match="step 3 .* committed by another writer"):
        dcp.save(state(2), storage_writer=writer, no_dist=True)
    assert run.steps() == [1, 3]
    assert not [f for f in os.listdir(tmp_path / "run") if f.startswith("step-0000000005")]
    with pytest.raises(CheckpointException, match="step 3 is not larger than step 3"):
        dcp.save(state(2), storage_writer=run.writer(3), no_dist=True)
    again = {"x": torch.zeros(2)}
    dcp.load(again, storage_reader=run.reader(), no_dist=True)  # step 3, of Series.save
    assert torch.equal(again["x"], torch.ones(2))


def plain(step):
    """A state saved by Series.save: flat names, several types, a scalar."""
    out = {f"model.{k}": v for k, v in state(step).items()}
    out["model.half"] = state(step)["layer0"].to(torch.bfloat16)
    out["counts"] = torch.arange(10, dtype=torch.int8) + step
    out["loss"] = torch.tensor(float(step), dtype=torch.float64)
    return out


def resume_a_plain_step(rank, world, port, directory):
    mesh = init(rank, world, port)
    try:
        from torch.distributed.tensor import Shard, distribute_tensor
        zeros = {k: torch.zeros_like(v) for k, v in plain(2).items()}
        # The model sharded by columns, as a resumed job may hold it.
        again = {"model": {k.removeprefix("model."): distribute_tensor(v, mesh, [Shard(1)])
                           for k, v in zeros.items() if k.startswith("model.")},
                 "counts": zeros["counts"], "loss": zeros["loss"]}
        dcp.load(again, storage_reader=Series(directory).reader(verify=rank == 1))
        want = plain(2)
        for k, v in again["model"].items():
            assert torch.equal(v.full_tensor(), want[f"model.{k}"]), k
        assert torch.equal(again["counts"], want["counts"])
        assert again["loss"].item() == 2.0
    finally:
        dist.destroy_process_group()


def test_ranks_resume_a_step_saved_by_series_save(tmp_path):
    run = Series(tmp_path / "run")
    for step in (1, 2):
        run.save(step, plain(step))
    run_ranks(resume_a_plain_step, 2, str(tmp_path / "run"))
    # Loading a tensor the step lacks is dcp's own refusal, not a wrong read.
    with pytest.raises(CheckpointException, match="Missing key .*: missing"):
        dcp.load({"missing": torch.zeros(2)}, storage_reader=run.reader(), no_dist=True)


def big(step):
    """Large enough that each rank's share of it is a multipart upload (5 MiB parts);
    it changes at step 2 only."""
    return torch.full((4, 1 << 20), float(step >= 2), dtype=torch.float32)


def three_steps_on_an_object_store(rank, world, port, url, options):
    mesh = init(rank, world, port)
    try:
        for step in (1, 2, 3):
            sd = {"model": sharded(mesh, {**state(step), "big": big(step)}), "step": step}
            dcp.save(sd, storage_writer=Series(url, keep=2, storage_options=options)
                     .writer(step))
        zeros = {**{k: torch.zeros(64, 33) for k in NAMES}, "big": torch.zeros(4, 1 << 20)}
        again = {"model": sharded(mesh, zeros), "step": 0}
        dcp.load(again, storage_reader=Series(url, storage_options=options).reader(
            verify=rank == 1))
        for k, v in {**state(3), "big": big(3)}.items():
            assert torch.equal(again["model"][k].full_tensor(), v), k
        assert again["step"] == 3
        with pytest.raises(CheckpointException, match="rank 1 dies"):
            dcp.save({"model": sharded(mesh, {**state(4), "big": big(4)})},
                     storage_writer=Series(url, keep=2, storage_options=options).writer(4),
                     planner=FailOnRank1())
    finally:
        dist.destroy_process_group()


def test_two_ranks_save_and_resume_on_an_object_store(s3_server):
    from test_series import S3Run
    pytest.importorskip("obstore")
    store = S3Run(s3_server)
    run_ranks(three_steps_on_an_object_store, 2, store.url, store.options)
    run = store.series()
    # Step 4 failed on rank 1: not committed; rank 0's file is a leftover that a
    # later save removes once older than the grace period.
    assert run.steps() == [2, 3] and run.verify() == []
    # Step 3 wrote only what changed: big stayed in step 2's files.
    rows = {r["step"]: r for r in run.describe()}
    assert rows[2]["new_bytes"] > 16 << 20 > rows[3]["new_bytes"]
    left = [n for n in store.names() if n.startswith("step-0000000004")]
    assert len(left) == 1
    doc = store.document()
    used = {t["file"] for s in doc["steps"] for t in s["tensors"]}
    assert set(store.names()) - {SERIES_NAME, *left} == used | set(doc["retired"])
    assert store.open_uploads() == []
