"""Files read from a URL: every entry point gives the local file's tensors bit for bit;
headers, tensors and slices cost only the requests and bytes they need; damage, faults
and hostile servers end in a clear error naming the URL, never in wrong data or a hang."""
import errno
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import quillstore
import quillstore.numpy
from conftest import (canonical_header, fails_in_one_line, make_file, run_cli,
                      unsanitized_allocation)
from quillstore import QuillStoreError

np = pytest.importorskip("numpy")
ml_dtypes = pytest.importorskip("ml_dtypes")
pytest.importorskip("obstore")
pytestmark = pytest.mark.timeout(180)

FLAVOURS = {"plain": {}, "checksum": {"checksum": True}, "compressed": {"compress": True},
            "compressed-checksum": {"compress": True, "checksum": True}}
FAST = {"timeout": 2}


def tensors():
    rng = np.random.default_rng(5)
    return {
        "embed": rng.standard_normal((300, 64)).astype(np.float32),
        "bf": rng.standard_normal((7, 5)).astype(ml_dtypes.bfloat16),
        "fp8": rng.standard_normal((4, 6)).astype(ml_dtypes.float8_e4m3fn),
        "step": np.array(1200, np.int64),
        "empty": np.zeros((0, 3), np.uint8),
        "mask": rng.integers(0, 2, 33).astype(bool),
        "big": rng.integers(0, 256, 200_003, np.uint8),
    }


@pytest.fixture(scope="module")
def published(nginx_server, s3_server):
    """Every flavour of one file: local path, http URL and s3 URL."""
    out = {}
    for flavour, kw in FLAVOURS.items():
        path = nginx_server.root / f"{flavour}.quillstore"
        quillstore.save(path, tensors(), {"run": "a1"}, **kw)
        out[flavour] = {"path": path, "http": f"{nginx_server.url}/{flavour}.quillstore",
                        "s3": s3_server.put("quill-remote", f"m/{flavour}.quillstore", path)}
    return out


def same(got, want):
    assert list(got) == list(want)
    for name, value in want.items():
        assert got[name].dtype == value.dtype and got[name].shape == value.shape, name
        assert got[name].tobytes() == value.tobytes(), name


def torch_bytes(t):
    import torch
    return t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()


# Small blocks and several at once, so every tensor above 64 KiB crosses blocks.
SMALL_BLOCKS = {"block_size": 65_536, "concurrency": 3}


def read_numpy(target, options):
    return quillstore.load(target, verify=True, storage_options=options)


def read_numpy_file(target, options):
    return quillstore.numpy.load_file(target, storage_options=options)


def read_safe_open(target, options):
    with quillstore.safe_open(target, "np", storage_options=options) as f:
        return {name: f.get_tensor(name) for name in f.keys()}


def read_get_tensors(target, options):
    with quillstore.safe_open(target, "np", storage_options=options, verify=True) as f:
        return f.get_tensors()


@pytest.mark.parametrize("server", ["http", "s3"])
@pytest.mark.parametrize("flavour", list(FLAVOURS))
@pytest.mark.parametrize("read", [read_numpy, read_numpy_file, read_safe_open, read_get_tensors])
def test_a_url_reads_as_the_local_file(published, s3_server, server, flavour, read):
    file = published[flavour]
    options = dict(SMALL_BLOCKS, **(s3_server.storage_options() if server == "s3" else {}))
    same(read(file[server], options), quillstore.load(file["path"]))


@pytest.mark.parametrize("flavour", ["plain", "compressed-checksum"])
def test_torch_reads_a_url_as_the_local_file(published, flavour):
    torch = pytest.importorskip("torch")
    qt = pytest.importorskip("quillstore.torch")
    file = published[flavour]
    want = qt.load_file(file["path"])
    for got in (qt.load_file(file["http"], verify=True),
                qt.load_file(file["http"], backend="pread", storage_options=SMALL_BLOCKS)):
        assert list(got) == list(want)
        for name, t in want.items():
            assert got[name].dtype == t.dtype and torch_bytes(got[name]) == torch_bytes(t)
    model = torch.nn.Module()
    for name, t in want.items():
        model.register_buffer(name, torch.empty_like(t))
    assert qt.load_model(model, file["http"]) == (set(), [])
    for name, t in want.items():
        assert torch_bytes(getattr(model, name)) == torch_bytes(t), name


@pytest.mark.parametrize("flavour", ["plain", "compressed"])
@pytest.mark.parametrize("key", [(slice(10, 13), slice(None, None, 3)), ([5, 1, 299],),
                                 (Ellipsis, 7), (-1,)])
def test_a_slice_of_a_url(published, flavour, key):
    file = published[flavour]
    want = tensors()["embed"][key]
    with quillstore.safe_open(file["http"], "np") as f:
        got = f.get_slice("embed")[key]
    assert got.dtype == want.dtype and got.shape == want.shape and got.tobytes() == want.tobytes()


def ranges(proxy):
    """(first, last) of every GET the proxy passed on, in order."""
    out = []
    for method, _, rng in proxy.requests:
        assert method == "GET"
        first, _, last = rng.removeprefix("bytes=").partition("-")
        out.append((int(first), int(last)))
    return out


def test_a_tensor_or_rows_cost_one_request_each(published, fault_proxy):
    path = published["plain"]["path"]
    local = quillstore.safe_open(path)
    begin, end = local._reader.info("embed")["data_offsets"]
    start = local._reader.data_start
    with quillstore.safe_open(f"{fault_proxy.url}/plain.quillstore", "np") as f:
        # The size, the prefix and the whole header come with one request.
        assert ranges(fault_proxy) == [(0, 65_535)]
        f.get_tensor("embed")
        rows = f.get_slice("embed")[100:102]
    row = 64 * 4
    assert ranges(fault_proxy)[1:] == [(start + begin, start + end - 1),
                                       (start + begin + 100 * row, start + begin + 102 * row - 1)]
    assert rows.tobytes() == tensors()["embed"][100:102].tobytes()


def test_a_long_header_takes_one_more_request(nginx_server, fault_proxy):
    arrays = {f"layer.{i:04d}.weight": np.full(2, i, np.float32) for i in range(1500)}
    path = nginx_server.root / "long.quillstore"
    quillstore.save(path, arrays)
    f = quillstore.safe_open(f"{fault_proxy.url}/long.quillstore")
    start = f._reader.data_start
    assert start > 65_536
    assert ranges(fault_proxy) == [(0, 65_535), (65_536, start - 1)]
    assert f.get_tensor("layer.1499.weight").tolist() == [1499, 1499]


def damaged(nginx_server, flavour, at):
    """A copy of the flavour's file served under another name, byte `at` of the data
    blob (counted from its end) flipped."""
    raw = bytearray((nginx_server.root / f"{flavour}.quillstore").read_bytes())
    end = len(raw) - (32 if "checksum" in flavour else 0)
    raw[end - at] ^= 0xFF
    (nginx_server.root / f"bad-{flavour}.quillstore").write_bytes(raw)
    return f"{nginx_server.url}/bad-{flavour}.quillstore"


@pytest.mark.parametrize("flavour", ["checksum", "compressed-checksum"])
def test_damage_is_caught_by_the_digest_and_names_the_url(published, nginx_server, flavour):
    url = damaged(nginx_server, flavour, at=3)
    calls = [lambda: quillstore.load(url, verify=True),
             lambda: quillstore.safe_open(url, verify=True),
             lambda: quillstore.numpy.load_file(url, verify=True)]
    for call in calls:
        with pytest.raises(QuillStoreError) as exc:
            call()
        assert exc.value.kind == "ChecksumMismatch"
        assert str(exc.value) == ("quillstore: SHA-256 checksum mismatch — file is corrupted "
                                  f"or has been tampered with ({url})")
    if flavour == "checksum":  # without verify the damaged bytes are what the file holds
        assert quillstore.load(url)["big"][-3] != tensors()["big"][-3]


@pytest.mark.parametrize("fault, cls, code, detail", [
    ("content_range", OSError, errno.EIO, "the server answered bytes="),
    ("extra", OSError, errno.EIO, "the server announced"),
    ("etag", OSError, errno.EIO, "the object changed while it was read"),
    ("status500", OSError, errno.EIO, r"HTTP 500 Internal Server Error \(gave up"),
    ("stall", TimeoutError, errno.ETIMEDOUT, r"no answer within 1 s \(gave up"),
])
def test_a_failed_read_names_the_url_and_the_tensor(published, fault_proxy, fault, cls, code,
                                                    detail):
    url = f"{fault_proxy.url}/plain.quillstore"
    with quillstore.safe_open(url, storage_options={"timeout": 1}) as f:
        fault_proxy.inject(fault, times=10)
        with pytest.raises(cls) as exc:
            f.get_tensor("embed")
    assert isinstance(exc.value, QuillStoreError) and exc.value.errno == code
    assert str(exc.value).startswith(f"quillstore: reading {url} bytes [")
    assert f"(tensor 'embed') failed: " in str(exc.value)
    assert re.search(detail, str(exc.value)), str(exc.value)


def test_transient_faults_are_ridden_out(published, fault_proxy):
    url = f"{fault_proxy.url}/compressed-checksum.quillstore"
    fault_proxy.inject("status503")
    fault_proxy.inject("reset")
    fault_proxy.inject("short")
    same(quillstore.load(url, verify=True, storage_options=FAST),
         quillstore.load(published["compressed-checksum"]["path"]))


@pytest.mark.parametrize("where, cls", [("http-missing", FileNotFoundError),
                                        ("s3-missing", FileNotFoundError),
                                        ("local-missing", FileNotFoundError),
                                        ("local-directory", IsADirectoryError)])
def test_what_cannot_be_opened_is_an_os_error(nginx_server, s3_server, tmp_path, where, cls):
    target, options = {
        "http-missing": (f"{nginx_server.url}/absent.quillstore", None),
        "s3-missing": ("s3://quill-remote/absent.quillstore", s3_server.storage_options()),
        "local-missing": (tmp_path / "absent.quillstore", None),
        "local-directory": (tmp_path, None)}[where]
    with pytest.raises(cls) as exc:
        quillstore.load(target, storage_options=options)
    assert isinstance(exc.value, QuillStoreError) and exc.value.kind == "Io"
    if where.startswith("local"):
        assert str(exc.value).startswith("quillstore: io error: ")
    else:
        assert str(exc.value).startswith(f"quillstore: cannot open {target}: ")


@pytest.mark.parametrize("options, error", [
    ({"concurrency": 0}, ValueError("quillstore: concurrency must be at least 1, got 0")),
    ({"block_size": "8 parsecs"}, ValueError(
        "quillstore: cannot read '8 parsecs' as a size (use an int or a text like '500MB' or "
        "'5GB')")),
    ({"timeout": "soon"}, TypeError("quillstore: timeout is a number of seconds, not str")),
    ({"key": "k"}, ValueError("quillstore: storage options ['key'] apply to URLs, not to the "
                              "local path '{path}'")),
])
def test_storage_options_are_checked(published, options, error):
    path = published["plain"]["path"]
    with pytest.raises(type(error)) as exc:
        quillstore.load(path, storage_options=options)
    assert str(exc.value) == str(error).format(path=path)


def test_an_opened_file_system_or_store(published, s3_server):
    fsspec = pytest.importorskip("fsspec")
    from obstore.store import S3Store

    want = quillstore.load(published["compressed"]["path"])
    fs = fsspec.filesystem("memory")
    fs.pipe_file("/q/c.quillstore", published["compressed"]["path"].read_bytes())
    same(quillstore.load("/q/c.quillstore", filesystem=fs), want)
    store = S3Store("quill-remote", endpoint=s3_server.url, access_key_id=s3_server.key,
                    secret_access_key=s3_server.secret, region=s3_server.region,
                    client_options={"allow_http": True})
    with quillstore.safe_open("m/compressed.quillstore", filesystem=store) as f:
        assert f.get_tensor("big").tobytes() == want["big"].tobytes()


class Liar:
    """A server that answers every range from `data` but claims the object has `size`
    bytes; it notes the ranges asked for."""

    def __init__(self, data, size):
        self.asked = []
        liar = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                first, _, last = self.headers["Range"].removeprefix("bytes=").partition("-")
                first, last = int(first), min(int(last), size - 1)
                liar.asked.append((first, last))
                body = data[first:last + 1].ljust(last + 1 - first, b"\0")
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/f"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@unsanitized_allocation
@pytest.mark.parametrize("case", ["header", "tensor"])
def test_absurd_sizes_a_server_claims_are_refused_before_allocating(case):
    huge = 1 << 50
    if case == "header":
        raw = make_file(b"{", header_length=huge - 64)[:24]
        message = (r"^quillstore: http://.*/f: the header of \d+ bytes would not fit in this "
                   r"machine's memory")
    else:
        raw = make_file(canonical_header([("t", "U8", [huge // 2], 0, huge // 2, {})]))
        message = "Unable to allocate"
    liar = Liar(raw, huge)
    try:
        with pytest.raises(MemoryError, match=message):
            quillstore.load(liar.url)
        # Only the first read: nothing was fetched for the claimed sizes.
        assert liar.asked == [(0, 65_535)]
    finally:
        liar.stop()


@pytest.mark.parametrize("flavour", ["plain", "compressed"])
def test_a_sharded_checkpoint_reads_from_urls_as_from_its_directory(nginx_server, s3_server,
                                                                    flavour):
    from quillstore.sharded import load_sharded, open_sharded, save_sharded, verify_sharded

    local = nginx_server.root / f"sharded-{flavour}"
    save_sharded(local, tensors(), {"run": "s"}, max_shard_size=100_000,
                 compress=flavour == "compressed")
    prefix = f"sharded-{flavour}"
    for f in local.iterdir():
        s3_server.put("quill-sharded", f"{prefix}/{f.name}", f)
    want = load_sharded(local)
    http = f"{nginx_server.url}/{prefix}"
    options = {"s3": s3_server.storage_options(), "http": None}
    targets = {"http": http, "s3": f"s3://quill-sharded/{prefix}/"}
    for kind, target in [*targets.items(), ("http", f"{http}/model.quillstore.index.json")]:
        opts = options[kind]
        same(load_sharded(target, verify=True, storage_options=opts), want)
        with open_sharded(target, verify=True, storage_options=opts) as f:
            assert f.get_tensor("big").tobytes() == want["big"].tobytes()
            assert f.get_slice("embed")[10:12].tobytes() == want["embed"][10:12].tobytes()
        assert {p for _, p in verify_sharded(target, opts)} == {None}

    # A shard that differs from the index's record is refused by name: its size always,
    # its bytes when verifying.
    shard = sorted(p.name for p in local.glob("model-*"))[-1]
    raw = (local / shard).read_bytes()
    label = f"shard '{shard}' of '{http}'"
    (local / shard).write_bytes(raw + b"\0")
    with pytest.raises(QuillStoreError, match=re.escape(
            f"{label} has {len(raw) + 1} bytes, the index records {len(raw)}")):
        load_sharded(http)
    flipped = bytearray(raw)
    flipped[-40] ^= 1
    (local / shard).write_bytes(bytes(flipped))
    with pytest.raises(QuillStoreError, match=re.escape(label)):
        load_sharded(http, verify=True)
    problems = dict(verify_sharded(http))
    assert problems[shard] and shard in problems[shard]
    assert [p for s, p in problems.items() if s != shard] == [None] * (len(problems) - 1)


# -- URLs as users write them ------------------------------------------------------------

@pytest.mark.parametrize("name, written, sent", [
    ("my model.quillstore", "my model.quillstore", "/my%20model.quillstore"),
    ("my model.quillstore", "my%20model.quillstore", "/my%20model.quillstore"),
    ("100%.quillstore", "100%.quillstore", "/100%25.quillstore"),
    ("100%.quillstore", "100%25.quillstore", "/100%25.quillstore"),
    ("modèle [v2].quillstore", "modèle [v2].quillstore", "/mod%C3%A8le%20%5Bv2%5D.quillstore"),
    ("a+b=c.quillstore", "a+b=c.quillstore?note=x y", "/a+b=c.quillstore?note=x%20y"),
])
def test_a_url_needing_quotes_is_quoted_once(nginx_server, fault_proxy, name, written, sent):
    quillstore.save(nginx_server.root / name, {"t": np.arange(3, dtype=np.int32)})
    assert quillstore.load(f"{fault_proxy.url}/{written}")["t"].tolist() == [0, 1, 2]
    assert {path for _, path, _ in fault_proxy.requests} == {sent}


@pytest.fixture(scope="module")
def tokened(nginx_server):
    """A sharded checkpoint in a directory whose name needs quoting."""
    from quillstore.sharded import save_sharded
    local = nginx_server.root / "tokened dir"
    save_sharded(local, tensors(), max_shard_size=100_000)
    return local


@pytest.mark.parametrize("given", ["model.quillstore.index.json?sv=1&sig=SECRET", "?sv=1&sig=SECRET"])
def test_a_sharded_checkpoint_url_keeps_its_query_for_every_shard(tokened, fault_proxy, given):
    from quillstore.sharded import load_sharded, verify_sharded
    url = f"{fault_proxy.url}/tokened dir/{given}"
    same(load_sharded(url, verify=True), load_sharded(tokened))
    assert {p for _, p in verify_sharded(url)} == {None}
    shards = sorted(p.name for p in tokened.glob("model-*"))
    asked = {path for _, path, _ in fault_proxy.requests}
    assert asked == {f"/tokened%20dir/{name}?sv=1&sig=SECRET"
                     for name in [*shards, "model.quillstore.index.json"]}
    # Every command reads it, and none shows the token.
    for command in (["inspect"], ["stats"], ["verify"], ["diff", url]):
        proc = run_cli(command[0], url, *command[1:])
        assert proc.returncode == 0, proc.stderr
        assert "SECRET" not in proc.stdout + proc.stderr


class Counter:
    """A TCP server on loopback that counts the connections made to it and answers
    each with `answer` (an HTTP response, or nothing) before closing it."""

    def __init__(self, answer=b""):
        import socket
        self.connections = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            with conn:
                try:
                    conn.recv(65536)
                    conn.sendall(self.answer)
                except OSError:
                    pass

    def stop(self):
        self.sock.close()
        self.thread.join(timeout=10)


def status(code, reason):
    return f"HTTP/1.1 {code} {reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode()


@pytest.mark.parametrize("case, answer, message", [
    ("tls-to-plain-port", status(400, "Bad Request"),
     "TLS failed: WRONG_VERSION_NUMBER (is it a plain http:// server?)"),
    ("http-400", status(400, "Bad Request"), "HTTP 400 Bad Request"),
    ("http-403", status(403, "Forbidden"), "HTTP 403 Forbidden"),
    ("http-501", status(501, "Not Implemented"), "HTTP 501 Not Implemented"),
    ("s3-tls-to-plain-port", status(400, "Bad Request"), "TLS failed (is it a plain http://"),
    ("s3-400", status(400, "Bad Request") , "400 Bad Request"),
])
def test_what_retrying_cannot_mend_fails_at_once_in_one_line(case, answer, message):
    server = Counter(answer)
    try:
        where = f"127.0.0.1:{server.port}"
        if case.startswith("s3"):
            scheme = "https" if "tls" in case else "http"
            target = "s3://bucket/x.quillstore"
            options = ["--storage-options", f'{{"endpoint_url": "{scheme}://{where}", '
                       '"key": "k", "secret": "s", "client_kwargs": {"region_name": "eu"}}']
        else:
            target = f"{'https' if 'tls' in case else 'http'}://{where}/x.quillstore"
            options = []
        line = fails_in_one_line(run_cli("inspect", target, *options))
        assert message in line and "gave up" not in line, line
        assert server.connections == 1
    finally:
        server.stop()


@pytest.mark.parametrize("url, message", [
    ("http://127.0.0.1:99999/x.quillstore", "malformed URL: Port out of range"),
    ("http://127.0.0.1:port/x.quillstore", "malformed URL: Port could not be cast"),
    ("http:///x.quillstore", "malformed URL: no valid host"),
    ("http://[::1/x.quillstore?token=SECRET", "malformed URL 'http://***': Invalid IPv6 URL"),
])
def test_a_malformed_url_fails_at_once_in_one_line(url, message):
    line = fails_in_one_line(run_cli("inspect", url))
    assert message in line and "gave up" not in line and "SECRET" not in line, line
