"""Checkpoint series: steps saved as deltas and loaded bit for bit, retention and
pins, and what killed writers, racing writers and readers racing a writer find."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import numpy as np
import pytest

from conftest import run_cli
from quillstore import QuillStoreError
from quillstore._names import SERIES_LOCK_NAME, SERIES_NAME
from quillstore._any import open_any
from quillstore.series import Series

NAMES = [f"layer{k}" for k in range(8)]


def state_at(step, names=NAMES):
    """The state a run has at `step`: tensor k changes at the steps divisible by k+1
    (layer0 every step, layer7 every eighth), so every step changes a few."""
    out = {}
    for k, name in enumerate(names):
        version = step // (k + 1)
        rng = np.random.default_rng([k, version])
        dtype = [np.float32, np.float16, np.int64, np.uint8][k % 4]
        out[name] = (rng.standard_normal((64, 33 + k)) * 100).astype(dtype)
    out["frozen"] = np.arange(4096, dtype=np.float64)  # never changes
    return out


def data_files(directory):
    return sorted(f for f in os.listdir(directory) if f not in (SERIES_NAME, SERIES_LOCK_NAME))


class LocalRun:
    """A run in a local directory, and what is stored there."""

    def __init__(self, directory):
        self.directory = directory
        self.url, self.options = str(directory), None

    def series(self, **kw):
        return Series(self.directory, **kw)

    def names(self):
        return sorted(os.listdir(self.directory)) if self.directory.exists() else []

    def read(self, name):
        return (self.directory / name).read_bytes()

    def write(self, name, data):
        (self.directory / name).write_bytes(data)

    def document(self):
        return json.loads(self.read(SERIES_NAME))

    def cli_options(self):
        return []

    def assert_only_used_files(self):
        """Every data file there is one a retained step refers to, and the other way
        round (an object store keeps the files the last commit retired, for readers of
        the document it replaced)."""
        doc = self.document()
        used = {t["file"] for s in doc["steps"] for t in s["tensors"]}
        assert sorted(used) == sorted(doc["files"])
        extra = set(doc.get("retired", [])) if isinstance(self, S3Run) else set()
        assert set(self.names()) - {SERIES_NAME, SERIES_LOCK_NAME} == used | extra


class S3Run(LocalRun):
    """A run under a prefix of a fresh bucket on the S3 test server."""

    def __init__(self, s3_server):
        self.bucket = f"qs-{uuid.uuid4().hex[:12]}"
        self.client = s3_server.client()
        self.client.create_bucket(Bucket=self.bucket)
        self.url = f"s3://{self.bucket}/run"
        # The least part S3 takes, so that a few MiB make a multipart upload.
        self.options = dict(s3_server.storage_options(), block_size="5MiB", concurrency=2)

    def series(self, **kw):
        return Series(self.url, storage_options=self.options, **kw)

    def names(self):
        found = self.client.list_objects_v2(Bucket=self.bucket, Prefix="run/").get("Contents", [])
        return sorted(o["Key"][len("run/"):] for o in found)

    def read(self, name):
        return self.client.get_object(Bucket=self.bucket, Key=f"run/{name}")["Body"].read()

    def write(self, name, data):
        self.client.put_object(Bucket=self.bucket, Key=f"run/{name}", Body=bytes(data))

    def open_uploads(self):
        return self.client.list_multipart_uploads(Bucket=self.bucket).get("Uploads", [])

    def cli_options(self):
        return ["--storage-options", json.dumps(self.options)]


@pytest.fixture
def s3(s3_server):
    """A run's prefix on the S3 test server, where nothing may leave a multipart
    upload open."""
    pytest.importorskip("obstore")
    store = S3Run(s3_server)
    yield store
    assert store.open_uploads() == []


@pytest.fixture(params=["local", "s3"])
def where(request, tmp_path):
    """Where a run goes: a local directory, or a prefix on the S3 test server."""
    return LocalRun(tmp_path / "run") if request.param == "local" \
        else request.getfixturevalue("s3")


def assert_same(got, want):
    assert list(got) == list(want)
    for k in want:
        assert got[k].dtype == want[k].dtype and got[k].shape == want[k].shape, k
        assert got[k].tobytes() == want[k].tobytes(), k


def test_ten_steps_load_bit_exact_and_write_only_what_changed(where):
    run = where.series()
    assert run.steps() == [] and run.latest() is None
    for step in range(10):
        run.save(step * 10, state_at(step), {"step": str(step)})
    assert run.steps() == list(range(0, 100, 10)) and run.latest() == 90
    for step in range(10):
        assert_same(run.load(step * 10), state_at(step))
        assert run.metadata(step * 10) == {"step": str(step)}
    assert_same(run.load(), state_at(9))
    assert_same(run.load(mmap=True, verify=True), state_at(9))
    rows = run.describe()
    full = sum(v.nbytes for v in state_at(0).values())
    assert rows[0]["size"] == full and rows[0]["new_bytes"] > full
    for step, row in enumerate(rows[1:], 1):
        changed = sum(v.nbytes for k, v in state_at(step).items()
                      if v.tobytes() != state_at(step - 1)[k].tobytes())
        # Only the changed tensors, plus one file's header.
        assert changed < row["new_bytes"] < changed + 2048, step
    # A step where nothing changed writes no file at all.
    run.save(np.int64(100), state_at(9))  # a NumPy counter is a step too
    assert run.describe()[-1]["new_bytes"] == 0
    assert_same(run.load(100), state_at(9))


def test_open_reads_tensors_lazily_and_in_torch(where):
    torch = pytest.importorskip("torch")
    run = where.series()
    run.save(1, state_at(0))
    run.save(2, state_at(1), {"a": "b"})
    with run.open() as f:
        assert f.step == 2 and f.keys() == list(state_at(1)) and f.metadata() == {"a": "b"}
        assert np.array_equal(f.get_tensor("frozen"), state_at(1)["frozen"])
        assert np.array_equal(f.get_slice("layer1")[2:5, 1], state_at(1)["layer1"][2:5, 1])
        with pytest.raises(QuillStoreError, match="has no tensor 'nope'"):
            f.get_tensor("nope")
    got = run.load(1, framework="torch")
    assert isinstance(got["layer0"], torch.Tensor)
    assert got["layer0"].numpy().tobytes() == state_at(0)["layer0"].tobytes()


def test_identical_tensors_under_other_names_are_stored_once(tmp_path):
    run = Series(tmp_path / "run")
    a = np.arange(1000, dtype=np.float32)
    run.save(0, {"a": a, "b": a.copy(), "c": a.view(np.int32).copy()})
    run.save(1, {"x": a.copy(), "y": a.reshape(10, 100).copy()})
    rows = run.describe()
    assert 8000 < rows[0]["new_bytes"] < 8000 + 1024  # a (and b) once, c (other dtype) again
    assert 4000 < rows[1]["new_bytes"] < 4000 + 1024  # only the reshaped one
    got = run.load(1)
    assert got["x"].tobytes() == a.tobytes() and got["y"].shape == (10, 100)
    assert run.load(0)["c"].dtype == np.int32


def test_retention_pins_and_removed_data(where):
    run = where.series(keep=3, keep_every=4)
    run.save(0, state_at(0))
    run.save(1, state_at(1))
    run.pin(1)
    for step in range(2, 10):
        run.save(step, state_at(step))
    assert run.steps() == [0, 1, 4, 7, 8, 9] and run.pinned() == [1]
    for step in run.steps():
        assert_same(run.load(step), state_at(step))
    where.assert_only_used_files()
    run.unpin(1)
    assert run.steps() == [0, 1, 4, 7, 8, 9]  # it leaves with the next commit, not before
    run.save(10, state_at(10))
    assert run.steps() == [0, 4, 8, 9, 10]
    # A Series without the rule keeps what is there; a tighter one drops it on saving.
    where.series(keep=1).save(11, state_at(11))
    assert run.steps() == [11]
    assert_same(run.load(), state_at(11))
    where.assert_only_used_files()


def test_frozen_tensors_stay_referenced_after_their_step_left(where):
    run = where.series(keep=2)
    frozen = np.arange(100000, dtype=np.float32)
    for step in range(6):
        run.save(step, {"frozen": frozen, "moving": np.full(10, step, np.int8)})
    assert run.steps() == [4, 5]
    assert run.load(5)["frozen"].tobytes() == frozen.tobytes()
    # step 0's file still holds the frozen weights; files of steps 1..3 are gone
    assert len(where.document()["files"]) == 3
    where.assert_only_used_files()


@pytest.mark.parametrize("call, error, message", [
    (lambda r: r.save(5, {}), QuillStoreError,
     "quillstore: step 5 is not larger than step 7, the latest of the run '{run}'"),
    (lambda r: r.load(6), QuillStoreError, "quillstore: the run '{run}' has no step 6"),
    (lambda r: r.open(3), QuillStoreError,
     "quillstore: step 3 of the run '{run}' was removed by its retention rule"),
    (lambda r: r.metadata(3), QuillStoreError,
     "quillstore: step 3 of the run '{run}' was removed by its retention rule"),
    (lambda r: r.pin(2), QuillStoreError, "quillstore: the run '{run}' has no step 2"),
    (lambda r: r.load(True), TypeError, "quillstore: a step is an int, not bool"),
    (lambda r: r.save(-1, {}), ValueError, "quillstore: a step is not negative, got -1"),
    (lambda r: Series(r.location, keep=0), ValueError, "quillstore: keep is at least 1, got 0"),
])
def test_refusals_name_the_step_and_the_run(where, call, error, message):
    run = where.series(keep=1)
    run.save(3, {"a": np.zeros(3)})
    run.save(7, {"a": np.ones(3)})
    with pytest.raises(error) as exc:
        call(run)
    assert str(exc.value) == message.format(run=run.name)


def test_empty_run(where):
    run = where.series()
    assert run.steps() == [] and run.latest() is None
    with pytest.raises(QuillStoreError, match="has no committed step"):
        run.load()
    with pytest.raises(QuillStoreError, match="has no step 0"):
        run.open(0)


def test_a_damaged_document_is_refused(tmp_path):
    run = Series(tmp_path / "run")
    run.save(0, {"a": np.zeros(3)})
    doc = tmp_path / "run" / SERIES_NAME
    doc.write_text(doc.read_text().replace('"file": "step-', '"file": "../step-'))
    with pytest.raises(QuillStoreError, match="has a malformed tensor entry in step 0"):
        run.load()


def test_verify_names_the_damaged_tensor_and_the_steps_using_it(where):
    run = where.series()
    frozen = np.arange(1000, dtype=np.float32)
    for step in range(3):
        run.save(step, {"frozen": frozen, "moving": np.full(10, step, np.int16)})
    assert run.verify() == []
    file = where.document()["steps"][0]["tensors"][0]["file"]
    raw = bytearray(where.read(file))
    raw[-2000] ^= 1  # inside "frozen", which every step uses
    where.write(file, raw)
    assert run.verify() == [{
        "file": file, "tensor": "frozen", "steps": [0, 1, 2],
        "problem": f"quillstore: tensor 'frozen' in '{file}' of the run '{run.name}' does not "
                   f"match the XXH3-128 digest in the series document"}]
    with pytest.raises(QuillStoreError, match="'frozen' in .* of step 2 .* does not match"):
        run.load(verify=True)
    with pytest.raises(QuillStoreError, match="does not match the XXH3-128"):
        with run.open(1, verify=True) as f:
            assert f.get_tensor("moving")[0] == 1  # its own file is whole
            f.get_tensor("frozen")
    assert run.load(2)["moving"][0] == 2  # without verification the bytes are read as they are
    where.write(file, raw[:-8])
    (finding,) = run.verify()
    assert finding["tensor"] is None and finding["steps"] == [0, 1, 2]
    assert "has 8" not in finding["problem"] and "the series document records" in \
        finding["problem"]


def test_command_line_lists_and_verifies_a_run(where):
    run = where.series()
    for step in range(3):
        run.save(step * 100, {"frozen": np.arange(1000.0), "moving": np.full(4, step)})
    run.pin(100)
    # A URL names a run by its prefix ending in '/' (or by its document).
    directory = where.url + ("/" if isinstance(where, S3Run) else "")
    options = where.cli_options()
    listed = run_cli("inspect", directory, *options)
    assert listed.returncode == 0
    lines = listed.stdout.splitlines()
    assert "3 steps kept, latest 200" in lines[1]
    assert [line.split()[0] for line in lines[-3:]] == ["0", "100", "200"]
    assert lines[-2].split()[-1] == "yes" and lines[-1].split()[-1] != "yes"
    assert json.loads(run_cli("inspect", f"{where.url}/{SERIES_NAME}", "--json",
                              *options).stdout)["steps"][1]["new_bytes"] == \
        run.describe()[1]["new_bytes"]
    from quillstore.report import build
    report = build(directory, storage_options=where.options)["run"]
    assert (report["a"], report["b"], report["changed"]) == (100, 200, ["moving"])
    checked = run_cli("verify", directory, *options)
    assert (checked.returncode, checked.stdout) == (
        0, f"{directory}: OK (run of 3 steps, every stored tensor verified)\n")
    file = where.document()["steps"][0]["tensors"][0]["file"]
    raw = bytearray(where.read(file))
    raw[-100] ^= 0x40
    where.write(file, raw)
    damaged = run_cli("verify", directory, *options)
    assert damaged.returncode == 1
    assert damaged.stdout.replace("\n", "") == (
        f"{directory}: DAMAGED: quillstore: tensor 'frozen' in '{file}' of the run "
        f"'{directory}' does not match the XXH3-128 digest in the series document (used by "
        f"steps 0, 100, 200)")
    where.write(SERIES_NAME, b"{")
    fails = run_cli("verify", directory, *options)
    assert fails.returncode == 2 and "cannot verify" in fails.stdout


@pytest.mark.parametrize("doc", [False, True])
def test_open_any_reads_a_run_as_its_latest_step(tmp_path, doc):
    run = Series(tmp_path / "run")
    run.save(1, state_at(0))
    run.save(2, state_at(1), {"k": "v"})
    with open_any(tmp_path / "run" / SERIES_NAME if doc else tmp_path / "run") as c:
        assert (c.kind, c.metadata, list(c.tensors)) == ("series", {"k": "v"}, list(state_at(1)))
        assert c.path.endswith("(step 2)") and c.files == 2
        for name, want in state_at(1).items():
            (piece,) = c.tensors[name].pieces
            assert piece.file.copy_of(piece.item) == want.tobytes()


# -- crashes and races ------------------------------------------------------------------

BIG = 48 << 20  # a save that takes a while

CHILD = textwrap.dedent("""
    import json, os, signal, sys, time
    import numpy as np
    import quillstore._checkpoint as checkpoint
    from quillstore import series
    from quillstore.destinations import LocalDestination
    from quillstore.destinations._objstore import ObjectStoreDestination
    point, directory, step, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    options, go = json.loads(sys.argv[5]), sys.argv[6]
    die = lambda *a, **k: os.kill(os.getpid(), signal.SIGKILL)
    if point == "data":        # the step's file written, nothing committed
        destination = ObjectStoreDestination if options else LocalDestination
        save = destination.save
        destination.save = lambda *a, **k: (save(*a, **k), die())
    elif point == "pause":     # the step's file written; the commit waits for the start
        destination = ObjectStoreDestination if options else LocalDestination
        save = destination.save
        def paused(*a, **k):
            saved = save(*a, **k)
            print("written", flush=True)
            while not os.path.exists(go):
                time.sleep(0.01)
            return saved
        destination.save = paused
    elif point == "commit":    # the new document flushed beside the old, not yet renamed
        def flushed(self, data, precondition=None):
            with open(f"{self.name}.qs.tmp.{os.getpid()}", "wb") as f:
                f.write(data)
                os.fsync(f.fileno())
            die()
        LocalDestination.put = flushed
    elif point == "sweep":     # committed, unused files not yet removed
        checkpoint.CheckpointWriter.sweep = die
    elif point == "hold":      # a writer that holds the run and stays
        with series._WriterLock(series.Series(directory)):
            print("held", flush=True)
            time.sleep(60)
    run = series.Series(directory, keep=1, storage_options=options)
    tensors = {"big": np.full(size // 8, step, np.int64), "small": np.full(3, step, np.int8)}
    if point == "race":        # start together with the other racer
        while not os.path.exists(go):
            time.sleep(0.001)
    try:
        run.save(step, tensors)
    except Exception as e:
        print(type(e).__name__, e, flush=True)
        sys.exit(3)
""")


def child(point, directory, step, size=BIG, options=None, go=""):
    return subprocess.Popen([sys.executable, "-c", CHILD, point, str(directory), str(step),
                             str(size), json.dumps(options), str(go)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def state(step, size=8):
    return {"big": np.full(size // 8, step, np.int64), "small": np.full(3, step, np.int8)}


def assert_whole(tensors, step):
    assert sorted(tensors) == ["big", "small"]
    assert (tensors["big"] == step).all() and (tensors["small"] == step).all()


@pytest.mark.parametrize("point, survivor", [
    ("data", 1), ("commit", 1), ("sweep", 2), ("timed", 1)])
def test_killed_writer_leaves_the_last_step_and_the_next_save_cleans_up(tmp_path, point,
                                                                           survivor):
    directory = tmp_path / "run"
    run = Series(directory, keep=1)
    run.save(1, {"big": np.full(BIG // 8, 1, np.int64), "small": np.full(3, 1, np.int8)})
    proc = child(point, directory, 2)
    if point == "timed":  # killed while writing the step's file (under its own name)
        deadline = time.monotonic() + 60
        while not any(f.startswith("step-0000000002-") for f in os.listdir(directory)):
            assert time.monotonic() < deadline and proc.poll() is None
        os.kill(proc.pid, signal.SIGKILL)
    assert proc.wait(60) == -signal.SIGKILL, proc.stderr.read().decode()
    assert run.latest() == survivor
    assert_whole(run.load(), survivor)
    assert len(os.listdir(directory)) > 3 or point == "sweep"  # something was left
    run.save(3, {"big": np.full(BIG // 8, 3, np.int64), "small": np.full(3, 3, np.int8)})
    assert_whole(run.load(), 3)
    assert len(data_files(directory)) == 1  # everything else was swept


@pytest.mark.parametrize("point", ["data", "timed"])
def test_killed_writer_on_an_object_store_is_swept_by_the_next_save(s3, point):
    run = s3.series(keep=1)
    run.save(1, state(1))
    proc = child(point, s3.url, 2, 16 << 20, s3.options)  # a few parts
    if point == "timed":  # killed while its multipart upload is open
        deadline = time.monotonic() + 60
        while not s3.open_uploads():
            assert time.monotonic() < deadline and proc.poll() is None
        os.kill(proc.pid, signal.SIGKILL)
    assert proc.wait(60) == -signal.SIGKILL, proc.stderr.read().decode()
    assert run.latest() == 1
    assert_whole(run.load(verify=True), 1)
    left = set(s3.names()) - set(s3.document()["files"]) - {SERIES_NAME}
    assert left or s3.open_uploads()
    time.sleep(1.1)  # the store's stamps may be whole seconds
    # Past the grace period: what the dead writer left goes with the next commit.
    Series(s3.url, keep=1, storage_options=dict(s3.options, sweep_grace=0)).save(3, state(3))
    assert_whole(run.load(), 3)
    assert s3.open_uploads() == [] and not left & set(s3.names())
    s3.assert_only_used_files()


def test_a_writer_overtaken_on_an_object_store_loses_and_removes_its_file(s3, tmp_path):
    run = s3.series(keep=1)
    run.save(1, state(1))
    slow = child("pause", s3.url, 5, 8 << 20, s3.options, tmp_path / "go")
    assert slow.stdout.readline() == b"written\n"
    run.save(2, state(2))  # commits while the other still writes
    run.pin(2)
    (tmp_path / "go").touch()
    assert slow.wait(60) == 3
    assert slow.stdout.read().decode() == (
        f"QuillStoreError quillstore: step 5 of the run '{s3.url}' was not committed: another "
        f"writer committed to the run first\n")
    assert run.steps() == [2] and run.pinned() == [2]
    s3.assert_only_used_files()


def test_a_second_writer_is_refused_while_one_writes(tmp_path):
    directory = tmp_path / "run"
    Series(directory).save(0, {"a": np.zeros(1)})
    holder = child("hold", directory, 0)
    try:
        assert holder.stdout.readline() == b"held\n"
        with pytest.raises(QuillStoreError) as exc:
            Series(directory).save(1, {"a": np.ones(1)})
        assert str(exc.value) == f"quillstore: the run '{directory}' is being written by " \
                                 f"another writer"
        with pytest.raises(QuillStoreError, match="being written by another writer"):
            Series(directory).pin(0)
    finally:
        holder.kill()
        holder.wait()
    Series(directory).save(1, {"a": np.ones(1)})  # a dead writer's lock goes with it
    assert Series(directory).steps() == [0, 1]


def test_two_writers_racing_for_one_step_one_wins(where, tmp_path):
    where.series().save(1, state(1))
    racers = [child("race", where.url, 2, 8 << 20, where.options, tmp_path / "go")
              for _ in range(2)]
    time.sleep(1.0)  # both waiting for the start
    (tmp_path / "go").touch()
    codes = [p.wait(120) for p in racers]
    outs = [p.stdout.read().decode() for p in racers]
    assert sorted(codes) == [0, 3], outs
    lost = outs[codes.index(3)]
    # Locally the lock refuses the second at once; in an object store the document
    # changed since it began, or it began after the winner's commit.
    assert ("being written by another writer" in lost
            or f"step 2 of the run '{where.url}' was not committed: another writer committed "
               f"to the run first" in lost
            or "is not larger than step 2, the latest" in lost), lost
    assert where.series().steps() == [2]
    assert_whole(where.series().load(), 2)
    where.assert_only_used_files()  # the loser's file is gone


READER_WRITER = textwrap.dedent("""
    import json, sys
    import numpy as np
    from quillstore.series import Series
    run = Series(sys.argv[1], keep=2, storage_options=json.loads(sys.argv[2]))
    for step in range(2, int(sys.argv[3]) + 1):
        run.save(step, {f"t{k}": np.full(50000 + k, step, np.int32) for k in range(6)})
""")


def test_readers_racing_a_writer_load_one_whole_step(where):
    run = where.series(keep=2)
    run.save(1, {f"t{k}": np.full(50000 + k, 1, np.int32) for k in range(6)})
    last = 39 if where.options is None else 15  # each commit a few requests there
    writer = subprocess.Popen([sys.executable, "-c", READER_WRITER, where.url,
                               json.dumps(where.options), str(last)])
    seen = set()
    try:
        while writer.poll() is None or not seen:
            for got in (run.load(), run.load(mmap=True)):
                steps = {int(v[0]) for v in got.values()}
                assert len(steps) == 1 and all((v == v[0]).all() for v in got.values())
                seen |= steps
            if where.options is None:  # local files are held; remote ones only one commit
                with run.open() as f:
                    a, b = f.get_tensor("t0"), f.get_tensor("t5")
                    assert a[0] == b[-1]
    finally:
        writer.kill()
        writer.wait()
    assert writer.returncode == 0
    assert len(seen) > 2 and run.latest() == last
