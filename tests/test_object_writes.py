"""Files written to object stores: every writing entry point takes an s3:// URL and
produces the object byte for byte as a local save writes the file, streamed in parts
(or one PUT when small); a failed or interrupted save aborts its multipart upload and
leaves the old object; transient faults of a part are retried."""
import _thread
import errno
import json
import signal
import subprocess
import sys
import threading
import time
import uuid
import warnings

import pytest

import quillstore
import quillstore.numpy
from conftest import run_cli
from quillstore import QuillStoreError
from quillstore._location import location
from quillstore.destinations import SaveOptions, open_destination, write_tensors
from quillstore.destinations._objstore import MAX_PARTS, MiB, part_size_for, size_bound

np = pytest.importorskip("numpy")
ml_dtypes = pytest.importorskip("ml_dtypes")
pytest.importorskip("obstore")
pytestmark = pytest.mark.timeout(180)

FLAVOURS = {"plain": {}, "checksum": {"checksum": True}, "compressed": {"compress": True},
            "compressed-checksum": {"compress": True, "checksum": True}}
# The least part S3 takes: files of a few parts stay small.
PARTS = {"block_size": "5MiB", "concurrency": 2}


def tensors(big=0):
    rng = np.random.default_rng(7)
    out = {
        "embed": rng.standard_normal((300, 64)).astype(np.float32),
        "bf": rng.standard_normal((7, 5)).astype(ml_dtypes.bfloat16),
        "step": np.array(1200, np.int64),
        "empty": np.zeros((0, 3), np.uint8),
    }
    if big:
        # Random bytes: compressed files keep their size, so they take parts too.
        out["big"] = rng.integers(0, 256, big, np.uint8)
    return out


# The tests that matter most run against both servers: moto checks behaviour, SeaweedFS
# stores parts and honours conditions as a real store does.
BOTH_STORES = pytest.mark.parametrize("bucket", ["moto", "seaweedfs"], indirect=True)


@pytest.fixture
def bucket(request):
    """A fresh bucket: s3://NAME/ with its storage options and a boto3 client, on moto
    (or on the server an indirect parameter names)."""
    server = request.getfixturevalue(
        "seaweed_server" if getattr(request, "param", "moto") == "seaweedfs" else "s3_server")
    name = f"qw-{uuid.uuid4().hex[:12]}"
    client = server.client()
    client.create_bucket(Bucket=name)

    class Bucket:
        url = f"s3://{name}"
        options = dict(server.storage_options(), **PARTS)

        @staticmethod
        def body(key):
            return client.get_object(Bucket=name, Key=key)["Body"].read()

        @staticmethod
        def etag(key):
            return client.head_object(Bucket=name, Key=key)["ETag"]

        @staticmethod
        def open_uploads():
            return client.list_multipart_uploads(Bucket=name).get("Uploads", [])

    Bucket.name = name
    Bucket.client = client
    Bucket.server = server
    yield Bucket
    assert Bucket.open_uploads() == []


def local_bytes(tmp_path, tensors_, metadata=None, **kw):
    path = tmp_path / "local.quillstore"
    quillstore.save(path, tensors_, metadata, **kw)
    return path.read_bytes()


def same(got, want):
    assert list(got) == list(want)
    for name, value in want.items():
        assert got[name].dtype == value.dtype and got[name].shape == value.shape, name
        assert got[name].tobytes() == value.tobytes(), name


@BOTH_STORES
@pytest.mark.parametrize("flavour", FLAVOURS)
@pytest.mark.parametrize("big, parts", [(0, None), (12 * MiB, 3)], ids=["one-put", "multipart"])
def test_a_saved_object_is_the_local_file(bucket, tmp_path, flavour, big, parts):
    want = tensors(big)
    url = f"{bucket.url}/m/{flavour}.quillstore"
    quillstore.save(url, want, {"run": "a1"}, storage_options=bucket.options,
                    **FLAVOURS[flavour])
    assert bucket.body(f"m/{flavour}.quillstore") == \
        local_bytes(tmp_path, want, {"run": "a1"}, **FLAVOURS[flavour])
    # A multipart object's ETag ends in its part count; one PUT's has none.
    etag = bucket.etag(f"m/{flavour}.quillstore").strip('"')
    assert (etag.partition("-")[2] or None) == (str(parts) if parts else None)
    same(quillstore.load(url, storage_options=bucket.options, verify=True), want)


@pytest.mark.parametrize("parts", [1, 2])
def test_a_file_of_exactly_whole_parts(bucket, tmp_path, parts):
    # The bytes beside the data do not depend on its length here (same digit count).
    overhead = len(local_bytes(tmp_path, {"x": np.zeros(5 * MiB, np.uint8)})) - 5 * MiB
    want = {"x": np.random.default_rng(3).integers(0, 256, parts * 5 * MiB - overhead,
                                                   np.uint8)}
    local = local_bytes(tmp_path, want)
    assert len(local) == parts * 5 * MiB
    quillstore.save(f"{bucket.url}/w.qs", want, storage_options=bucket.options)
    assert bucket.body("w.qs") == local
    assert bucket.etag("w.qs").strip('"').endswith(f"-{parts}")


def test_digests_and_sha256_as_a_local_save_gives_them(bucket, tmp_path):
    options = SaveOptions(checksum=True, compress=True, digests=True, sha256=True)
    want = tensors(11 * MiB)
    remote = write_tensors(open_destination(location(f"{bucket.url}/d.qs", bucket.options)),
                           want, {"k": "v"}, options=options)
    local = write_tensors(open_destination(location(str(tmp_path / "d.qs"))), want, {"k": "v"},
                          options=options)
    assert remote == local and remote.head is not None and len(remote.digests) == len(want)


def framework_saves():
    torch = pytest.importorskip("torch")
    import quillstore.torch as qt
    model = torch.nn.Sequential(torch.nn.Linear(4, 3), torch.nn.Linear(3, 2))
    model[1].weight = model[0].weight.__class__(model[0].weight[:2, :3].clone())
    state = {n: t.detach().clone() for n, t in model.state_dict().items()}
    return {
        "numpy.save_file": lambda target, **kw: quillstore.numpy.save_file(
            tensors(), target, {"m": "1"}, checksum=True, **kw),
        "torch.save_file": lambda target, **kw: qt.save_file(state, target, {"m": "1"}, **kw),
        "torch.save_model": lambda target, **kw: qt.save_model(model, target, compress=True,
                                                               **kw),
    }


@pytest.mark.parametrize("entry", ["numpy.save_file", "torch.save_file", "torch.save_model"])
def test_framework_modules_save_to_urls(bucket, tmp_path, entry):
    save = framework_saves()[entry]
    save(str(tmp_path / "local.qs"))
    save(f"{bucket.url}/f.qs", storage_options=bucket.options)
    assert bucket.body("f.qs") == (tmp_path / "local.qs").read_bytes()


@pytest.mark.parametrize("size, part, want", [
    (0, 16 * MiB, 16 * MiB),
    (1, 1 * MiB, 5 * MiB),                            # S3's least part
    (MAX_PARTS * 16 * MiB, 16 * MiB, 16 * MiB),
    (MAX_PARTS * 16 * MiB + 1, 16 * MiB, 17 * MiB),   # grown in whole MiB
    (1 << 40, 8 * MiB, 105 * MiB),
])
def test_the_part_size_grows_so_a_file_takes_at_most_max_parts(size, part, want):
    got = part_size_for(size, part)
    assert got == want and -(-size // got) <= MAX_PARTS


@pytest.mark.parametrize("case", ["plain", "compressed-noise", "escaped-metadata"])
def test_the_size_bound_holds_for_real_files(tmp_path, case):
    from quillstore import _convert
    rng = np.random.default_rng(1)
    metadata = None
    if case == "escaped-metadata":
        # Control characters take six bytes each in the header's JSON.
        want = {f"\x01{i}\x02": np.zeros(1, np.uint8) for i in range(200)}
        metadata = {"\x03" * 50: "\x04\n" * 300}
    else:
        want = {"noise": rng.integers(0, 256, 3 * MiB, np.uint8), "x": np.ones(7)}
    kw = {"compress": True, "checksum": True} if case == "compressed-noise" else {}
    size = len(local_bytes(tmp_path, want, metadata, **kw))
    assert size <= size_bound(_convert.encode(want, None), metadata, SaveOptions(**kw))


def test_append_to_an_object_is_refused_in_one_line(bucket):
    url = f"{bucket.url}/a.qs"
    quillstore.save(url, tensors(), storage_options=bucket.options)
    before = bucket.body("a.qs")
    with pytest.raises(ValueError) as exc:
        quillstore.append(url, {"more": np.ones(2)}, storage_options=bucket.options)
    assert str(exc.value) == (f"quillstore: cannot append to '{url}': objects are written "
                              "whole; load it and save it again with the new tensors")
    assert bucket.body("a.qs") == before


@pytest.mark.parametrize("target, message", [
    ("http://127.0.0.1:9/x.qs", "quillstore: files are written to local paths and s3://, "
                                "s3a://, gs://, gcs:// URLs, not 'http://127.0.0.1:9/x.qs'"),
    ("memory://x.qs", "quillstore: files are written to local paths and s3://, s3a://, "
                      "gs://, gcs:// URLs, not 'memory://x.qs'"),
])
def test_urls_no_store_takes_are_refused(target, message):
    with pytest.raises(ValueError) as exc:
        quillstore.save(target, tensors())
    assert str(exc.value) == message


def test_a_missing_bucket_is_file_not_found_naming_the_url(s3_server):
    url = f"s3://qw-absent-{uuid.uuid4().hex[:8]}/x.qs"
    with pytest.raises(FileNotFoundError) as exc:
        quillstore.save(url, tensors(), storage_options=s3_server.storage_options())
    assert exc.value.errno == errno.ENOENT and isinstance(exc.value, QuillStoreError)
    assert str(exc.value).startswith(f"quillstore: cannot write {url}: ")
    assert "\n" not in str(exc.value)


@pytest.fixture
def proxied(bucket, fault_proxy_s3):
    """`bucket` reached through a fault-injecting proxy, with an old object 'x.qs'."""
    bucket.options = dict(bucket.options, endpoint_url=fault_proxy_s3.url)
    quillstore.save(f"{bucket.url}/x.qs", {"old": np.arange(3)}, storage_options=bucket.options)
    bucket.old = bucket.body("x.qs")
    return bucket, fault_proxy_s3


@pytest.fixture
def fault_proxy_s3(bucket):
    from servers import FaultProxy
    proxy = FaultProxy(bucket.server.url)
    try:
        yield proxy
    finally:
        proxy.stop()


def interrupt_when_parts_stall(proxy):
    """Ctrl-C in the main thread once the store stalls on the first part."""
    def watch():
        for _ in range(3000):
            if any(m == "PUT" and "partNumber=" in p for m, p, _ in list(proxy.requests)):
                time.sleep(0.2)
                _thread.interrupt_main()
                return
            time.sleep(0.01)
    threading.Thread(target=watch, daemon=True).start()


@BOTH_STORES
@pytest.mark.parametrize("fault, times, before, raised", [
    ("status500", 100, None, OSError),            # past every retry of a part
    ("reset", 100, None, OSError),
    # The parts in flight stall, then go through on their retry; the abort waits for them.
    ("stall", 2, interrupt_when_parts_stall, KeyboardInterrupt),
])
def test_a_failed_save_aborts_its_upload_and_keeps_the_old_object(proxied, fault, times,
                                                                  before, raised):
    bucket, proxy = proxied
    proxy.stall_seconds = 2
    proxy.inject(fault, times, method="PUT")
    if before:
        before(proxy)
    with pytest.raises(raised) as exc:
        quillstore.save(f"{bucket.url}/x.qs", tensors(30 * MiB), storage_options=bucket.options)
    if raised is OSError:
        assert str(exc.value).startswith(f"quillstore: cannot write {bucket.url}/x.qs: ")
        assert exc.value.errno == errno.EIO
    proxy.plan.clear()
    assert bucket.body("x.qs") == bucket.old
    assert bucket.open_uploads() == []
    assert any(method == "DELETE" and "uploadId=" in path
               for method, path, _ in proxy.requests)


def test_transient_faults_of_a_part_are_retried(proxied, tmp_path):
    bucket, proxy = proxied
    for fault in ("status503", "reset", "status500"):
        proxy.inject(fault, 1, method="PUT")
    proxy.requests.clear()
    want = tensors(12 * MiB)
    quillstore.save(f"{bucket.url}/x.qs", want, storage_options=bucket.options)
    assert bucket.body("x.qs") == local_bytes(tmp_path, want)
    parts = [p for m, p, _ in proxy.requests if m == "PUT" and "partNumber=" in p]
    assert len(parts) == 3 + 3 and len(set(parts)) == 3


# moto stores a part whatever its checksum says; SeaweedFS checks it, as S3 does.
@pytest.mark.parametrize("bucket", ["seaweedfs"], indirect=True)
@pytest.mark.parametrize("big", [0, 12 * MiB], ids=["one-put", "multipart"])
def test_a_part_damaged_on_the_way_is_refused_never_stored(proxied, tmp_path, big):
    bucket, proxy = proxied
    url = f"{bucket.url}/x.qs"
    want = tensors(big)
    proxy.inject("damage_body", 1, method="PUT")
    quillstore.save(url, want, storage_options=bucket.options)  # written again
    assert bucket.body("x.qs") == local_bytes(tmp_path, want)
    assert any(m == "DELETE" and "uploadId=" in p for m, p, _ in proxy.requests) == bool(big)
    proxy.inject("damage_body", 100, method="PUT")
    with pytest.raises(OSError) as exc:
        quillstore.save(url, tensors(big + 1), storage_options=bucket.options)
    assert str(exc.value) == (f"quillstore: cannot write {url}: the store refused a part as "
                              "damaged on the way (its checksum did not match)")
    proxy.plan.clear()
    assert bucket.body("x.qs") == local_bytes(tmp_path, want)


def test_convert_writes_to_an_s3_url(bucket, tmp_path):
    stn = pytest.importorskip("safetensors.numpy")
    src = tmp_path / "m.safetensors"
    arrays = {"a": np.arange(12, dtype=np.float32).reshape(3, 4), "b": np.ones(5, np.int16)}
    stn.save_file(arrays, src, metadata={"run": "c"})
    url = f"{bucket.url}/conv/m.quillstore"
    options = ["--storage-options", json.dumps(bucket.options)]
    proc = run_cli("convert", src, url, "--checksum", *options)
    assert proc.returncode == 0, proc.stderr
    assert bucket.body("conv/m.quillstore") == \
        local_bytes(tmp_path, arrays, {"run": "c"}, checksum=True)
    # A sharded checkpoint goes to a prefix.
    proc = run_cli("convert", src, f"{bucket.url}/conv/ckpt/", "--max-shard-size", "40",
                   *options)
    assert proc.returncode == 0, proc.stderr
    from quillstore.sharded import load_sharded
    same(load_sharded(f"{bucket.url}/conv/ckpt/", storage_options=bucket.options), arrays)
    assert len(keys(bucket, "conv/ckpt/")) == 3
    # Other formats are still written locally only, refused up front.
    proc = run_cli("convert", src, f"{bucket.url}/conv/m.npz", *options)
    assert proc.returncode == 2 and proc.stderr == (
        f"quillstore: convert writes npz files to local paths only; '{bucket.url}/conv/m.npz' "
        "is a URL\n")
    # One --storage-options per operand: the object's for SRC, none for a local DST.
    back = tmp_path / "back.safetensors"
    proc = run_cli("convert", url, back, *options, "--storage-options", "{}")
    assert proc.returncode == 0, proc.stderr
    same(stn.load_file(back), arrays)
    proc = run_cli("convert", url, back, *options, *options, *options)
    assert proc.returncode == 2 and "--storage-options is given once for all operands or " \
        "once for each of the 2, not 3 times" in proc.stderr


def test_an_upload_takes_parts_as_they_come_and_aborts_whole(bucket):
    destination = open_destination(location(f"{bucket.url}/u.bin", bucket.options))
    data = np.random.default_rng(2).integers(0, 256, 12 * MiB, np.uint8).tobytes()
    upload = destination.begin()
    for at in range(0, len(data), 3 * MiB + 1):  # pieces that straddle parts
        upload.write(memoryview(data)[at:at + 3 * MiB + 1])
    upload.commit()
    assert bucket.body("u.bin") == data and bucket.etag("u.bin").strip('"').endswith("-3")
    upload = destination.begin()
    upload.write(memoryview(data[::-1]))
    upload.abort()
    assert bucket.body("u.bin") == data  # the fixture checks that no upload stays open


@BOTH_STORES
def test_a_put_under_a_precondition(bucket):
    from quillstore.destinations import Precondition
    destination = open_destination(location(f"{bucket.url}/doc.json", bucket.options))
    first = destination.put(b"{}", Precondition(absent=True))
    assert destination.precondition() == Precondition(version=first)
    second = destination.put(b"[]", Precondition(version=first))
    for stale in (Precondition(absent=True), Precondition(version=first)):
        with pytest.raises(QuillStoreError) as exc:
            destination.put(b'{"a": 1}', stale)
        assert str(exc.value).startswith(f"quillstore: cannot write {bucket.url}/doc.json: "
                                         "another writer changed it first")
    assert bucket.body("doc.json") == b"[]" and bucket.etag("doc.json") == second
    destination.remove()
    destination.remove()  # gone already: no error
    with pytest.raises(bucket.client.exceptions.NoSuchKey):
        bucket.body("doc.json")


def keys(bucket, prefix):
    found = bucket.client.list_objects_v2(Bucket=bucket.name, Prefix=prefix).get("Contents", [])
    return sorted(o["Key"][len(prefix):] for o in found)


@pytest.mark.parametrize("flavour", ["checksum", "compressed-checksum"])
def test_a_sharded_checkpoint_to_a_prefix(bucket, tmp_path, flavour):
    from quillstore.sharded import load_sharded, save_sharded
    url = f"{bucket.url}/ckpt"
    kw = {"compress": True} if flavour.startswith("compressed") else {}
    first = tensors(6 * MiB)
    save_sharded(url, first, {"run": "1"}, max_shard_size="2MiB", storage_options=bucket.options,
                 **kw)
    shards = [k for k in keys(bucket, "ckpt/") if k.endswith(".quillstore")]
    assert len(shards) >= 2 and len(keys(bucket, "ckpt/")) == len(shards) + 1
    same(load_sharded(url, storage_options=bucket.options, verify=True), first)
    # The next save commits a new index over the old one; the old shards stay for
    # readers of the old index until the save after (past the grace period).
    second = {"w": np.arange(10, dtype=np.float32)}
    save_sharded(url, second, storage_options=bucket.options, **kw)
    same(load_sharded(url, storage_options=bucket.options), second)
    assert set(shards) < set(keys(bucket, "ckpt/"))
    time.sleep(1.1)  # the store's stamps may be whole seconds
    save_sharded(url, second, storage_options=dict(bucket.options, sweep_grace=0), **kw)
    after = keys(bucket, "ckpt/")
    assert not set(shards) & set(after) and len(after) == 3
    after = committed_keys(bucket, "ckpt/")
    # The same tensors in a local directory give the same shards' bytes.
    save_sharded(tmp_path / "local", second, **kw)
    local = sorted(p.name for p in (tmp_path / "local").iterdir())
    assert [bucket.body(f"ckpt/{name}") for name in after if name.endswith(".quillstore")] == \
        [(tmp_path / "local" / name).read_bytes() for name in local if name.endswith(".quillstore")]


@BOTH_STORES
def test_of_two_writers_racing_on_a_prefix_one_wins(bucket):
    from quillstore.sharded import load_sharded, save_sharded, write_shards
    url = f"{bucket.url}/race"
    save_sharded(url, {"v0": np.zeros(4)}, storage_options=bucket.options)
    winner = {"b": np.full(8, 2.0)}
    loser = {"a1": np.ones(3), "a2": np.ones(5)}

    def produce(group):
        if group == ["a2"]:  # while this save writes its shards, another commits
            save_sharded(url, winner, storage_options=bucket.options)
        return {n: loser[n] for n in group}
    with pytest.raises(QuillStoreError) as exc:
        write_shards(url, [["a1"], ["a2"]], produce, storage_options=bucket.options)
    assert "another writer changed it first" in str(exc.value)
    same(load_sharded(url, storage_options=bucket.options), winner)
    # The loser's shards are gone: the winner's checkpoint is stored, and the one it
    # replaced, for its readers.
    assert len(keys(bucket, "race/")) == 3


def test_a_sharded_save_failing_midway_leaves_the_old_checkpoint_alone(bucket):
    from quillstore.sharded import load_sharded, save_sharded, write_shards
    url = f"{bucket.url}/mid"
    old = {"v0": np.zeros(4)}
    save_sharded(url, old, storage_options=bucket.options)
    before = keys(bucket, "mid/")

    def produce(group):
        if group == ["b"]:
            raise RuntimeError("conversion failed")
        return {n: np.ones(3) for n in group}
    with pytest.raises(RuntimeError, match="conversion failed"):
        write_shards(url, [["a"], ["b"]], produce, storage_options=bucket.options)
    assert keys(bucket, "mid/") == before  # the first shard, uploaded, was removed
    same(load_sharded(url, storage_options=bucket.options), old)


def test_shards_upload_at_once_and_a_failure_stops_them_all(proxied):
    from quillstore.sharded import load_sharded, save_sharded
    bucket, proxy = proxied
    url = f"{bucket.url}/par"
    old = {f"t{i}": np.full(3 * MiB, i, np.uint8) for i in range(4)}
    proxy.requests.clear()
    save_sharded(url, old, max_shard_size="6MiB", storage_options=bucket.options)
    same(load_sharded(url, storage_options=bucket.options, verify=True), old)
    # The second shard's upload begins before the first one's completes.
    calls = [(m, p.partition("?")[2]) for m, p, _ in proxy.requests if m == "POST"]
    begun = [i for i, (_, q) in enumerate(calls) if q.startswith("uploads")]
    completed = [i for i, (_, q) in enumerate(calls) if q.startswith("uploadId=")]
    assert len(begun) == len(completed) == 2 and begun[1] < completed[0]
    before = keys(bucket, "par/")
    proxy.inject("status500", 100, method="PUT")
    with pytest.raises(OSError):
        save_sharded(url, {k: v + 1 for k, v in old.items()}, max_shard_size="6MiB",
                     storage_options=bucket.options)
    proxy.plan.clear()
    assert keys(bucket, "par/") == before  # and no upload stays open (the fixture)
    same(load_sharded(url, storage_options=bucket.options, verify=True), old)


KILLED_WRITER = """
import json, sys
import numpy as np
from quillstore.sharded import save_sharded
url, options = sys.argv[1], json.loads(sys.argv[2])
rng = np.random.default_rng(0)
tensors = {f"t{i}": rng.integers(0, 256, 12 << 20, np.uint8) for i in range(6)}
save_sharded(url, tensors, max_shard_size="12MiB", storage_options=options)
"""


def test_a_writer_killed_mid_upload_leaves_the_last_commit_whole(bucket):
    from quillstore.sharded import load_sharded, save_sharded
    url = f"{bucket.url}/killed"
    old = {"v0": np.arange(6.0)}
    save_sharded(url, old, storage_options=bucket.options)
    index = bucket.body("killed/model.quillstore.index.json")
    proc = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, url, json.dumps(bucket.options)])
    try:
        for _ in range(6000):
            if bucket.open_uploads() or proc.poll() is not None:
                break
            time.sleep(0.01)
        proc.kill()
    finally:
        proc.wait()
    assert proc.returncode == -signal.SIGKILL
    # What it left is stored, unseen: the committed checkpoint is the old one, whole.
    assert bucket.body("killed/model.quillstore.index.json") == index
    same(load_sharded(url, storage_options=bucket.options, verify=True), old)
    for upload in bucket.open_uploads():  # fresh: spared by the next save's grace period
        bucket.client.abort_multipart_upload(Bucket=bucket.name, Key=upload["Key"],
                                             UploadId=upload["UploadId"])
    save_sharded(url, {"v1": np.ones(2)}, storage_options=bucket.options)
    same(load_sharded(url, storage_options=bucket.options), {"v1": np.ones(2)})


def kill_a_writer_mid_upload(bucket, url, prefix):
    """Starts a sharded save to `url` in a child process and kills it with SIGKILL once
    it has uploaded a shard and has another upload open; returns what it left. A busy
    machine may let the upload seen open complete before the kill lands: then again."""
    for _ in range(5):
        before = set(keys(bucket, prefix))
        proc = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, url,
                                 json.dumps(bucket.options)])
        try:
            for _ in range(6000):
                if (set(keys(bucket, prefix)) - before and bucket.open_uploads()) \
                        or proc.poll() is not None:
                    break
                time.sleep(0.01)
            proc.kill()
        finally:
            proc.wait()
        assert proc.returncode == -signal.SIGKILL
        left = set(keys(bucket, prefix)) - before
        if left and bucket.open_uploads():
            return left
    raise AssertionError("the writer was never caught with a shard stored and an upload open")


def committed_keys(bucket, prefix):
    index = json.loads(bucket.body(f"{prefix}model.quillstore.index.json"))
    return sorted([*index["shards"], "model.quillstore.index.json"])


def test_the_next_save_removes_what_killed_writers_left(bucket):
    from quillstore.sharded import load_sharded, save_sharded
    url = f"{bucket.url}/swept"
    options = dict(bucket.options, sweep_grace=0)
    save_sharded(url, {"v0": np.arange(6.0)}, storage_options=options)
    previous = committed_keys(bucket, "swept/")
    for generation in range(1, 4):
        left = kill_a_writer_mid_upload(bucket, url, "swept/")
        time.sleep(1.1)  # the store's stamps may be whole seconds
        want = {f"v{generation}": np.full(5, generation, np.int32)}
        save_sharded(url, want, storage_options=options)
        assert bucket.open_uploads() == []
        # The committed checkpoint and the one before it, for its readers.
        current = committed_keys(bucket, "swept/")
        assert keys(bucket, "swept/") == sorted(set(current) | set(previous))
        assert not left & (set(current) | set(previous))
        same(load_sharded(url, storage_options=options, verify=True), want)
        previous = current


def test_a_commit_spares_fresh_leftovers_and_what_is_not_a_data_file(bucket):
    from quillstore.sharded import save_sharded, write_shards
    url = f"{bucket.url}/spare"
    save_sharded(url, {"v0": np.zeros(2)}, storage_options=bucket.options)
    orphan = "model-00001-of-00002-abcdef.quillstore"
    for name in (orphan, "notes.txt", "model-00001-of-00002.quillstore.partial"):
        bucket.client.put_object(Bucket=bucket.name, Key=f"spare/{name}", Body=b"x")
    time.sleep(1.1)  # the store's stamps may be whole seconds
    # Written within the grace period (by default): a writer that may still be running.
    save_sharded(url, {"v1": np.ones(2)}, storage_options=bucket.options)
    assert orphan in keys(bucket, "spare/")

    def begin(key):
        return bucket.client.create_multipart_upload(Bucket=bucket.name, Key=key)["UploadId"]
    begin("spare/model-00002-of-00002-abcdef.quillstore")  # a writer's, killed
    time.sleep(1.1)
    during = []

    def produce(group):
        # Uploads begun while this save runs: writers that may still commit first.
        during.append(begin(f"spare/model-00001-of-00001-{len(during):06x}.quillstore"))
        during.append(begin(f"spare/deeper/{orphan}"))
        return {"v2": np.ones(3)}
    previous = committed_keys(bucket, "spare/")
    write_shards(url, [["v2"]], produce, storage_options=dict(bucket.options, sweep_grace=0))
    assert keys(bucket, "spare/") == sorted(
        set(committed_keys(bucket, "spare/")) | set(previous)
        | {"model-00001-of-00002.quillstore.partial", "notes.txt"})
    open_ = bucket.open_uploads()
    assert sorted(u["UploadId"] for u in open_) == sorted(during)
    for upload in open_:
        bucket.client.abort_multipart_upload(Bucket=bucket.name, Key=upload["Key"],
                                             UploadId=upload["UploadId"])


@pytest.mark.parametrize("key, value, error, message", [
    ("sweep_grace", "1", TypeError, "quillstore: sweep_grace is a number of seconds, not str"),
    ("sweep_grace", -1, ValueError, "quillstore: sweep_grace must be at least 0, got -1"),
    ("conditional_writes", "no", TypeError, "quillstore: conditional_writes is a bool, not str"),
])
def test_the_commit_settings_are_checked(key, value, error, message):
    with pytest.raises(error) as exc:
        location("s3://b/x/", {key: value})
    assert str(exc.value) == message


def save_to_a_prefix_then_reshard(rank, world, port, url, options):
    """Two saves to `url` (the second replaces the first), then a load into another
    split, on every rank."""
    import torch
    import torch.distributed as dist
    import torch.distributed.checkpoint as dcp
    from torch.distributed.tensor import Replicate, Shard, distribute_tensor
    from quillstore.dcp import QuillstoreReader, QuillstoreWriter
    from test_dcp import init, reference, zeros_like_ref
    mesh = init(rank, world, port)
    try:
        for step in (7, 8):
            sd = {"model": {k: distribute_tensor(v * step if v.is_floating_point() else v, mesh,
                                                 [Shard(0)])
                            for k, v in reference().items()},
                  "step": step}
            dcp.save(sd, storage_writer=QuillstoreWriter(url, storage_options=options,
                                                         compress=step == 8))
        again = {"model": {k: distribute_tensor(v, mesh, [Shard(1) if v.dim() > 1 else Replicate()])
                           for k, v in zeros_like_ref().items()},
                 "step": 0}
        dcp.load(again, storage_reader=QuillstoreReader(url, storage_options=options,
                                                        verify=rank == 1))
        for k, v in reference().items():
            want = v * 8 if v.is_floating_point() else v
            assert torch.equal(again["model"][k].full_tensor(), want), k
        assert again["step"] == 8
    finally:
        dist.destroy_process_group()


def test_two_ranks_save_a_distributed_checkpoint_to_a_prefix(bucket):
    pytest.importorskip("torch")
    from test_dcp import run_ranks
    run_ranks(save_to_a_prefix_then_reshard, 2, f"{bucket.url}/dcp", bucket.options)
    stored = keys(bucket, "dcp/")
    metadata = json.loads(bucket.body("dcp/checkpoint.quillstore.json"))
    # The first save's rank files stay for its readers until the next commit.
    assert len(stored) == 5 and set(metadata["files"]) | {"checkpoint.quillstore.json"} < set(stored)
    assert len(metadata["files"]) == 2
    for name, recorded in metadata["files"].items():
        assert len(bucket.body(f"dcp/{name}")) == recorded["size"]


@BOTH_STORES
def test_a_distributed_save_that_loses_the_race_removes_its_files(bucket):
    torch = pytest.importorskip("torch")
    import torch.distributed.checkpoint as dcp
    from torch.distributed.checkpoint.api import CheckpointException
    from quillstore.dcp import QuillstoreReader, QuillstoreWriter
    url = f"{bucket.url}/race-dcp"
    winner = {"w": torch.arange(4.0)}

    class Late(QuillstoreWriter):
        """Another writer commits while this save's ranks write."""
        def write_data(self, plan, planner):
            dcp.save(winner, storage_writer=QuillstoreWriter(url, storage_options=bucket.options),
                     no_dist=True)
            return super().write_data(plan, planner)

    with pytest.raises(CheckpointException) as exc:
        dcp.save({"w": torch.ones(3)}, no_dist=True,
                 storage_writer=Late(url, storage_options=bucket.options))
    assert "another writer changed it first" in str(exc.value)
    got = {"w": torch.zeros(4)}
    dcp.load(got, storage_reader=QuillstoreReader(url, storage_options=bucket.options), no_dist=True)
    assert torch.equal(got["w"], winner["w"])
    metadata = json.loads(bucket.body("race-dcp/checkpoint.quillstore.json"))
    assert keys(bucket, "race-dcp/") == sorted([*metadata["files"], "checkpoint.quillstore.json"])


def test_readers_racing_a_writer_load_one_whole_generation(bucket):
    from quillstore.sharded import load_sharded, save_sharded
    url = f"{bucket.url}/racing"
    options = dict(bucket.options, sweep_grace=0)

    def generation(g):
        return {f"t{i}": np.full(20_000, g, np.int32) for i in range(4)}
    save_sharded(url, generation(0), max_shard_size="100KB", storage_options=options)
    done = threading.Event()
    seen, errors = [], []

    def read():
        while not done.is_set():
            try:
                got = load_sharded(url, storage_options=options, verify=True)
            except Exception as exc:
                errors.append(exc)
                return
            assert list(got) == list(generation(0))
            seen.append({int(v) for array in got.values() for v in np.unique(array)})
    readers = [threading.Thread(target=read) for _ in range(2)]
    for reader in readers:
        reader.start()
    try:
        for g in range(1, 7):
            save_sharded(url, generation(g), max_shard_size="100KB", storage_options=options)
    finally:
        done.set()
        for reader in readers:
            reader.join()
    assert errors == []
    # Every load is one generation's tensors, never two mixed.
    assert seen and all(len(values) == 1 for values in seen)
    assert len(set().union(*seen)) > 1


def test_a_store_that_ignores_preconditions_is_found_out_once(proxied):
    from quillstore.sharded import load_sharded, save_sharded
    bucket, proxy = proxied
    direct = dict(bucket.options, endpoint_url=bucket.server.url)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # moto honours them
        save_sharded(f"{bucket.url}/direct", {"v": np.zeros(2)}, storage_options=direct)
    proxy.inject("drop_conditions", 1000, method="PUT")
    url = f"{bucket.url}/found"
    with pytest.warns(UserWarning, match=r"^quillstore: the store of 's3://.*' ignores "
                                         r"preconditions on writes: checkpoints there commit "
                                         r"by plain PUTs"):
        save_sharded(url, {"v0": np.zeros(4)}, storage_options=bucket.options)
    first = committed_keys(bucket, "found/")
    proxy.requests.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        save_sharded(url, {"v1": np.ones(4)}, storage_options=bucket.options)
    assert not any("quillstore-probe" in p for _, p, _ in proxy.requests)  # known by now
    same(load_sharded(url, storage_options=bucket.options), {"v1": np.ones(4)})
    assert all("quillstore-probe" not in k for k in keys(bucket, ""))
    # The weaker protocol's long grace: the replaced checkpoint's shards stay.
    assert set(first) | set(committed_keys(bucket, "found/")) == set(keys(bucket, "found/"))


def test_without_conditional_writes_the_last_writer_wins_and_nothing_fresh_goes(bucket):
    from quillstore.sharded import load_sharded, save_sharded, write_shards
    url = f"{bucket.url}/plain"
    options = dict(bucket.options, conditional_writes=False)
    save_sharded(url, {"v0": np.zeros(4)}, storage_options=options)
    first = committed_keys(bucket, "plain/")
    inner = {"b": np.full(8, 2.0)}
    outer = {"a1": np.ones(3), "a2": np.ones(5)}

    def produce(group):
        if group == ["a2"]:  # while this save writes its shards, another commits
            save_sharded(url, inner, storage_options=options)
        return {n: outer[n] for n in group}
    write_shards(url, [["a1"], ["a2"]], produce, storage_options=options)
    same(load_sharded(url, storage_options=options), outer)
    # The other writer's shards may belong to a save still running: the long grace
    # of this protocol spares them, and the first checkpoint's stay for its readers.
    stored = set(keys(bucket, "plain/"))
    assert set(committed_keys(bucket, "plain/")) | set(first) < stored
    assert len(stored) == len(first) + 2 + 1  # the index, counted once
