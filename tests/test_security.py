"""What quillstore promises those who read from URLs and from strangers: credentials
stay with the origin they were given for, secrets are never printed, and a hostile
index names nothing outside its checkpoint."""
import base64
import json
import shutil
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import quillstore
import quillstore.sharded
from conftest import run_cli
from quillstore import QuillStoreError
from quillstore._location import location
from quillstore._redact import redact, redact_options
from servers import Nginx

np = pytest.importorskip("numpy")
pytestmark = pytest.mark.timeout(300)

# Every secret of the tests holds this, so one search finds any of them printed.
S = "SECRET"


# -- redaction ---------------------------------------------------------------------------

@pytest.mark.parametrize("url, shown", [
    ("http://user:SECRETpw@host:8/x.qs", "http://user:***@host:8/x.qs"),
    ("https://SECRETtoken@host/x.qs", "https://***@host/x.qs"),
    ("https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=SECRETc"
     "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=60&X-Amz-SignedHeaders=host"
     "&X-Amz-Security-Token=SECRETt&X-Amz-Signature=SECRETs",
     "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***"
     "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=60&X-Amz-SignedHeaders=host"
     "&X-Amz-Security-Token=***&X-Amz-Signature=***"),
    ("https://a.blob.core.windows.net/c/x?sv=2022-11-02&se=2030-01-01&sp=r&sig=SECRET%2Bs",
     "https://a.blob.core.windows.net/c/x?sv=2022-11-02&se=2030-01-01&sp=r&sig=***"),
    ("https://storage.googleapis.com/b/k?X-Goog-Credential=SECRETc&X-Goog-Signature=SECRETs"
     "&X-Goog-Date=1", "https://storage.googleapis.com/b/k?X-Goog-Credential=***"
     "&X-Goog-Signature=***&X-Goog-Date=1"),
    ("http://h/x?token=SECRET1&access_token=SECRET2&key=SECRET3&api_key=SECRET4&apiKey=SECRET5"
     "&password=SECRET6&secret=SECRET7&Signature=SECRET8&AWSAccessKeyId=SECRET9&keyword=kept",
     "http://h/x?token=***&access_token=***&key=***&api_key=***&apiKey=***&password=***"
     "&secret=***&Signature=***&AWSAccessKeyId=***&keyword=kept"),
    ("http://h/x#access_token=SECRET&state=1", "http://h/x#access_token=***&state=1"),
    ("http://h/x.qs?v=1", "http://h/x.qs?v=1"),
    ("/local/path:with@signs?token=x", "/local/path:with@signs?token=x"),
    # In a message: the text around the URLs stays as it was.
    ("cannot open http://h/x?sig=SECRET: HTTP 404 (see https://u:SECRET@h/).",
     "cannot open http://h/x?sig=***: HTTP 404 (see https://u:***@h/)."),
    ("options {'secret': 'SECRET', \"password\": \"SECRET\", 'region': 'eu'}",
     "options {'secret': '***', \"password\": \"***\", 'region': 'eu'}"),
    ("http://[::1/x?token=SECRET", "http://***"),
    # A URL with a space in its path, as users write them: its query is still hidden.
    ("cannot open http://h/my dir/x.json?sv=1&sig=SECRET: HTTP 403",
     "cannot open http://h/my dir/x.json?sv=1&sig=***: HTTP 403"),
    ("http://h/a b/model.quillstore.index.json?token=SECRET: OK",
     "http://h/a b/model.quillstore.index.json?token=***: OK"),
])
def test_urls_and_texts_are_redacted(url, shown):
    assert redact(url) == shown
    assert redact(shown) == shown


def test_storage_options_are_redacted():
    options = {
        "key": "SECRET1", "secret": "SECRET2", "token": "SECRET3", "password": "SECRET4",
        "session_token": "SECRET5", "aws_secret_access_key": "SECRET6",
        "access_key_id": "SECRET7", "service_account_key": {"private_key": "SECRET8"},
        "anon": False, "skip_signature": True, "block_size": 1 << 20, "region": "eu-west-1",
        "endpoint_url": "http://user:SECRET9@127.0.0.1:9000",
        "headers": {"Authorization": "Bearer SECRET", "Cookie": "s=SECRET",
                    "Proxy-Authorization": "SECRET", "X-Api-Key": "SECRET",
                    "X-Mine": "SECRET", "Accept": "*/*"},
        "credential_headers": ["X-Mine"],
        "client_kwargs": {"region_name": "eu", "aws_session_token": "SECRET"},
    }
    shown = redact_options(options)
    assert S not in json.dumps(shown)
    assert shown["headers"]["Accept"] == "*/*" and shown["headers"]["X-Mine"] == "***"
    assert shown["endpoint_url"] == "http://user:***@127.0.0.1:9000"
    assert (shown["anon"], shown["skip_signature"], shown["block_size"], shown["region"],
            shown["credential_headers"]) == (False, True, 1 << 20, "eu-west-1", ["X-Mine"])
    assert options["key"] == "SECRET1"   # the caller's mapping is left alone


def test_locations_show_their_targets_redacted():
    where = location("http://u:SECRETpw@h/d/model.qs?sig=SECRETs",
                     {"headers": {"Authorization": "SECRET"}})
    assert str(where) == "http://u:***@h/d/model.qs?sig=***"
    assert S not in repr(where)
    assert str(where.sibling("other.qs")) == "http://u:***@h/d/other.qs"
    assert str(location("plain/path.qs")) == "plain/path.qs"


# -- servers -----------------------------------------------------------------------------

class Recorder:
    """A threaded HTTP server on loopback that records every request's path and headers
    and answers from `routes`: a path maps to bytes (served with ranges) or to
    ("redirect", status, location)."""

    def __init__(self, routes=None, *, tls=None):
        self.routes = dict(routes or {})
        self.requests = []
        recorder = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                recorder.requests.append((self.path, {k.lower(): v for k, v in
                                                      self.headers.items()}))
                route = recorder.routes.get(self.path.split("?")[0])
                if isinstance(route, tuple):
                    self.send_response(route[1])
                    self.send_header("Location", route[2])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                first, _, last = self.headers["Range"].removeprefix("bytes=").partition("-")
                first, last = int(first), min(int(last), len(route) - 1)
                body = route[first:last + 1]
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {first}-{last}/{len(route)}")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("ETag", '"v1"')
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        scheme = "http"
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def headers(self):
        return [h for _, h in self.requests]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def recorders():
    """Two recording servers on different ports: `origin` and `other`."""
    origin, other = Recorder(), Recorder()
    try:
        yield origin, other
    finally:
        origin.stop()
        other.stop()


def model_bytes(tmp_path, **flags):
    # Larger than the first read, so reads after opening go where the redirects led.
    path = tmp_path / "model.quillstore"
    quillstore.save(path, {"w": np.arange(100_000, dtype=np.float32), "b": np.ones(3)},
                    **flags)
    return path.read_bytes()


# -- redirects ---------------------------------------------------------------------------

BASIC = "Basic " + base64.b64encode(b"user:pw").decode()

# (storage options, URL user-info, the headers that carry the credentials)
CREDENTIALS = {
    "authorization": ({"headers": {"Authorization": "Bearer SECRET"}}, "",
                      {"authorization"}),
    "cookie": ({"headers": {"Cookie": "session=SECRET"}}, "", {"cookie"}),
    "proxy-authorization": ({"headers": {"Proxy-Authorization": "Basic SECRET"}}, "",
                            {"proxy-authorization"}),
    "named-like-a-key": ({"headers": {"X-Api-Key": "SECRET"}}, "", {"x-api-key"}),
    "marked": ({"headers": {"X-Mine": "SECRET"}, "credential_headers": ["x-mine"]}, "",
               {"x-mine"}),
    "user-info": ({}, "user:pw@", {"authorization"}),
}


@pytest.mark.parametrize("case", list(CREDENTIALS))
def test_credentials_stay_with_their_origin(tmp_path, recorders, case):
    options, userinfo, carried = CREDENTIALS[case]
    origin, other = recorders
    other.routes["/model.quillstore"] = model_bytes(tmp_path)
    origin.routes["/a"] = ("redirect", 302, "/b")      # same origin first
    origin.routes["/b"] = ("redirect", 307, f"{other.url}/model.quillstore")
    url = origin.url.replace("//", "//" + userinfo) + "/a"
    options = {**options, "headers": {**options.get("headers", {}), "X-Trace": "kept"}}
    loaded = quillstore.load(url, storage_options=options)
    assert loaded["w"][-1] == 99_999
    # The origin saw the credentials on both of its hops; the other origin never did,
    # neither on the redirect nor on the reads that followed it.
    assert len(origin.requests) == 2 and len(other.requests) > 1
    for sent in origin.headers():
        assert carried <= set(sent)
    if case == "user-info":
        assert origin.headers()[0]["authorization"] == BASIC
    for sent in other.headers():
        assert not carried & set(sent) and sent["x-trace"] == "kept"


@pytest.fixture(scope="module")
def guarded_nginx(tmp_path_factory):
    """nginx that redirects within itself to files it serves only with credentials."""
    base = tmp_path_factory.mktemp("guarded")
    root = base / "root"
    for d in ("bearer", "basic"):
        (root / d).mkdir(parents=True)
        (root / d / "model.quillstore").write_bytes(model_bytes(base))
    extra = f"""
        location = /to-bearer {{ return 302 /bearer/model.quillstore; }}
        location = /to-basic {{ return 301 /basic/model.quillstore; }}
        location /bearer/ {{ if ($http_authorization != "Bearer same") {{ return 401; }} }}
        location /basic/ {{ if ($http_authorization != "{BASIC}") {{ return 401; }} }}
    """
    server = Nginx(root, base / "run", extra=extra)
    try:
        yield server
    finally:
        server.stop()


def test_same_origin_redirects_keep_credentials(guarded_nginx):
    url = guarded_nginx.url
    bearer = {"headers": {"Authorization": "Bearer same"}}
    assert quillstore.load(f"{url}/to-bearer", storage_options=bearer)["w"][-1] == 99_999
    basic = url.replace("//", "//user:pw@") + "/to-basic"
    assert quillstore.load(basic)["w"][-1] == 99_999
    with pytest.raises(PermissionError, match="HTTP 401"):
        quillstore.load(f"{url}/to-bearer")


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("no openssl to make a certificate")
    d = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(d / "key.pem"), "-out", str(d / "cert.pem")],
                   check=True, capture_output=True)
    return str(d / "cert.pem"), str(d / "key.pem")


def test_https_is_never_left_for_plain_http(tmp_path, certificate, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", certificate[0])
    plain = Recorder({"/model.quillstore": model_bytes(tmp_path)})
    secure = Recorder({"/model.quillstore": model_bytes(tmp_path),
                       "/down": ("redirect", 302, f"{plain.url}/model.quillstore")},
                      tls=certificate)
    try:
        options = {"headers": {"Authorization": "Bearer SECRET"}}
        # The TLS server itself is trusted and read ...
        assert quillstore.load(f"{secure.url}/model.quillstore",
                               storage_options=options)["w"][-1] == 99_999
        # ... but its redirect to plain text is refused before anything is sent there.
        with pytest.raises(OSError) as e:
            quillstore.load(f"{secure.url}/down?sig=SECRET", storage_options=options)
        assert str(e.value) == (f"quillstore: cannot open {secure.url}/down?sig=***: the server "
                                f"redirected from https to {plain.url}/model.quillstore: "
                                "refused, the request would leave the encrypted connection")
        assert plain.requests == []
    finally:
        secure.stop()
        plain.stop()


def test_object_store_signatures_are_not_replayed_to_another_origin(tmp_path, recorders):
    # The store library follows the redirect itself; what it sends there is pinned here:
    # never the signature (Authorization). The session token travels along, useless
    # without the secret key, which never leaves the process.
    pytest.importorskip("obstore")
    origin, other = recorders
    other.routes["/bkt/model.quillstore"] = model_bytes(tmp_path)
    origin.routes["/bkt/model.quillstore"] = ("redirect", 307,
                                             f"{other.url}/bkt/model.quillstore")
    options = {"key": "AKIDEXAMPLE", "secret": "SECRETkey", "token": "session",
               "endpoint_url": origin.url, "client_kwargs": {"region_name": "us-east-1"}}
    assert quillstore.load("s3://bkt/model.quillstore",
                           storage_options=options)["w"][-1] == 99_999
    assert all("authorization" in sent for sent in origin.headers())
    assert other.requests and not any("authorization" in sent for sent in other.headers())
    assert S not in json.dumps(origin.headers() + other.headers())


def test_redirects_are_bounded(recorders):
    origin, _ = recorders
    origin.routes["/loop"] = ("redirect", 302, "/loop")
    with pytest.raises(OSError, match="more than 5 redirects"):
        quillstore.load(f"{origin.url}/loop")
    assert len(origin.requests) == 6


# -- secrets are never printed -------------------------------------------------------------

@pytest.fixture(scope="module")
def published(nginx_server, tmp_path_factory):
    """Under nginx: a good file, a damaged one and a sharded checkpoint; `missing` is
    not there."""
    root = nginx_server.root / "security"
    root.mkdir()
    quillstore.save(root / "ok.quillstore", {"w": np.arange(12, dtype=np.float32)},
                    checksum=True)
    raw = (root / "ok.quillstore").read_bytes()
    (root / "bad.quillstore").write_bytes(b"NOTQUILL" + raw[8:])
    quillstore.sharded.save_sharded(root / "sharded", {"a": np.ones(4), "b": np.zeros(4)},
                            max_shard_size=40)
    return nginx_server.url + "/security"


# How the secrets are given: (a URL made of the base URL and a file name, options).
GIVEN = {
    "user-info": (lambda base, name: base.replace("//", "//user:SECRETpw@") + "/" + name, None),
    "signed-query": (lambda base, name: f"{base}/{name}?X-Amz-Credential=SECRETc&sig=SECRETs"
                                        f"&X-Amz-Signature=SECRETsig&token=SECRETt", None),
    "options": (lambda base, name: f"{base}/{name}",
                {"headers": {"Authorization": "Bearer SECRET", "Cookie": "c=SECRET"}}),
}

# Each command on the good file (and for checkpoints, the sharded index).
COMMANDS = {
    "inspect": ["inspect", "{ok}"],
    "inspect-json": ["inspect", "--json", "{ok}"],
    "inspect-sharded": ["inspect", "--json", "{index}"],
    "stats": ["stats", "{ok}"],
    "stats-json": ["stats", "--json", "{ok}"],
    "stats-hist": ["stats", "--hist", "{ok}"],
    "verify": ["verify", "{ok}", "{index}"],
    "diff": ["diff", "{ok}", "{ok}"],
    "diff-summary": ["diff", "--summary", "{ok}", "{ok}"],
    "report": ["report", "{ok}", "{ok}", "-o", "{out}/page.html"],
    "convert": ["convert", "--from", "quillstore", "{ok}", "{out}/out.safetensors"],
}
# Each failure, through the commands that read one file.
FAILURES = {"missing": "missing.quillstore", "damaged": "bad.quillstore",
            "no-tensor": "ok.quillstore"}


def cli_args(command, given, base, out):
    url, options = GIVEN[given]
    args = [a.format(ok=url(base, "ok.quillstore"),
                     index=url(base, "sharded/model.quillstore.index.json"), out=out)
            for a in command]
    return args + (["--storage-options", json.dumps(options)] if options else [])


@pytest.mark.parametrize("given", list(GIVEN))
@pytest.mark.parametrize("command", list(COMMANDS))
def test_commands_never_print_secrets(published, tmp_path, command, given):
    proc = run_cli(*cli_args(COMMANDS[command], given, published, tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert S not in proc.stdout + proc.stderr
    if command in ("inspect", "verify", "convert"):
        assert "***" in proc.stdout or given == "options"
    if command == "report":
        page = (tmp_path / "page.html").read_text()
        assert S not in page and ("***" in page or given == "options")


@pytest.mark.parametrize("given", list(GIVEN))
@pytest.mark.parametrize("failure", list(FAILURES))
@pytest.mark.parametrize("command", ["inspect", "stats", "verify"])
def test_failures_never_print_secrets(published, tmp_path, command, given, failure):
    url, options = GIVEN[given]
    args = [command, url(published, FAILURES[failure])]
    if failure == "no-tensor":
        if command != "stats":
            pytest.skip("only stats names tensors")
        args.append("absent")
    proc = run_cli(*args, *(["--storage-options", json.dumps(options)] if options else []))
    assert proc.returncode != 0
    assert proc.stdout + proc.stderr and S not in proc.stdout + proc.stderr


# Errors met before any file is read: refused connections, object stores unreachable,
# options that do not apply or are no JSON.
ERRORS = {
    "refused": (["inspect", "http://user:SECRETpw@127.0.0.1:9/x.qs?token=SECRET"], None),
    "refused-sharded": (["verify", "http://127.0.0.1:9/model.quillstore.index.json?sig=SECRET"],
                        None),
    "s3-unreachable": (["inspect", "s3://bucket/x.quillstore?X-Amz-Signature=SECRET"],
                       {"key": "SECRETid", "secret": "SECRETkey", "token": "SECRETsession",
                        "endpoint_url": "http://user:SECRETpw@127.0.0.1:9", "timeout": 2}),
    "options-not-for-http": (["inspect", "http://127.0.0.1:9/x.qs"],
                             {"secret": "SECRET", "password": "SECRET"}),
    "options-not-json": (["inspect", "http://127.0.0.1:9/x.qs"], '{"secret": "SECRET"'),
}


@pytest.mark.parametrize("case", list(ERRORS))
def test_errors_before_reading_never_print_secrets(case):
    args, options = ERRORS[case]
    if options is not None:
        text = options if isinstance(options, str) else json.dumps(options)
        args = [*args, "--storage-options", text]
    proc = run_cli(*args, timeout=120)
    assert proc.returncode == 2 and "quillstore" in proc.stdout + proc.stderr
    assert S not in proc.stdout + proc.stderr


@pytest.mark.parametrize("given", list(GIVEN))
@pytest.mark.parametrize("failure", ["missing", "damaged", "refused"])
def test_exceptions_never_hold_secrets(published, given, failure):
    url, options = GIVEN[given]
    base = "http://127.0.0.1:9" if failure == "refused" else published
    target = url(base, FAILURES.get(failure, "x.quillstore"))
    for read in (lambda: quillstore.load(target, storage_options=options, verify=True),
                 lambda: quillstore.sharded.load_sharded(url(base, "nothing/model.quillstore.index.json"),
                                                 storage_options=options)):
        with pytest.raises(Exception) as e:
            read()
        assert S not in str(e.value) and S not in repr(e.value)


# -- hostile indexes -------------------------------------------------------------------------

HOSTILE_NAMES = ["../outside.quillstore", "/etc/passwd", "{other}/x.quillstore",
                 "//127.0.0.1:{port}/x.quillstore", "file:///etc/passwd", "s3://bucket/x",
                 "sub/../model.quillstore", "..", "a\\b"]


@pytest.mark.parametrize("where", ["weight_map", "shards"])
@pytest.mark.parametrize("name", HOSTILE_NAMES)
@pytest.mark.parametrize("read_from", ["local", "http"])
def test_hostile_shard_names_are_refused_before_any_request(tmp_path, recorders, read_from,
                                                            name, where):
    origin, other = recorders
    name = name.format(other=other.url, port=other.url.rsplit(":", 1)[1])
    directory = tmp_path / "ckpt"
    quillstore.sharded.save_sharded(directory, {"a": np.ones(4), "b": np.zeros(4)},
                                    max_shard_size=40)
    index_path = directory / quillstore.sharded.INDEX_NAME
    doc = json.loads(index_path.read_text())
    if where == "weight_map":
        doc["weight_map"]["a"] = name
    else:
        doc["shards"][name] = {"size": 0, "sha256": "0" * 64}
    index_path.write_text(json.dumps(doc))
    if read_from == "local":
        target = str(index_path)
    else:
        for f in directory.iterdir():
            origin.routes[f"/ckpt/{f.name}"] = f.read_bytes()
        target = f"{origin.url}/ckpt/{index_path.name}"
    with pytest.raises(QuillStoreError, match="which is not a plain file name inside the "
                                              "checkpoint's directory"):
        quillstore.sharded.load_sharded(target)
    # Nothing but the index itself was asked for, from anywhere.
    assert {path for path, _ in origin.requests} <= {f"/ckpt/{index_path.name}"}
    assert other.requests == []
