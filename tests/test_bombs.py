"""Compressed files whose blob inflates far past what their header declares, read by
every path that decompresses (the core, the package from a path, an fsspec file system
and nginx, and the commands): refused once past the header's largest end offset (and
the 1 MiB of trailing bytes a blob may hold), with the peak memory of a fresh
interpreter bounded by the declared size plus a little."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import canonical_header, make_file, rle_frame, rle_frames

MIB = 1 << 20
# The header's largest end offset and 1 MiB of trailing bytes that belong to no tensor.
EXCEEDS = ("quillstore: malformed header: zstd decompression failed: data blob inflates past "
           f"{2 * MIB} bytes, the most its header allows")

# Each reads the file at argv[1]; `fs` is an fsspec file system in memory holding it, and
# argv[2] its URL on nginx.
READERS = {
    "package": "quillstore.load(path)",
    "package-remote": "quillstore.load('/bomb.quillstore', filesystem=fs)",
    "package-http": "quillstore.load(url)",
    "engine": "_qsengine.parse_compressed(raw, len(raw), raw[start:])",
    "engine-decompress": f"_qsengine.decompress(raw[start:], limit={2 * MIB})",
}

CHILD = textwrap.dedent("""
    import resource, sys
    import fsspec, _qsengine, quillstore
    path, url = sys.argv[1], sys.argv[2]
    raw = open(path, "rb").read()
    start = _qsengine.header_span(raw, len(raw))
    fs = fsspec.filesystem("memory")
    fs.pipe("/bomb.quillstore", raw)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        {read}
        print("read")
    except Exception as e:
        print(type(e).__name__, e)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
""")


def read_in_child(reader, path, url="-", code=None):
    """What reading `path` (at `url` on nginx) printed in a fresh interpreter, and how
    far its peak resident memory rose meanwhile."""
    code = code or CHILD.format(read=READERS[reader])
    out = subprocess.run([sys.executable, "-c", code, str(path), url],
                         capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    *message, peak = out.stdout.splitlines()
    return "\n".join(message), int(peak)


@pytest.fixture(scope="module")
def bombs(nginx_server):
    """A few KiB each, declaring one 1 MiB tensor and inflating to 1 GiB or more; also
    served by nginx under /bombs/."""
    d = nginx_server.root / "bombs"
    d.mkdir(exist_ok=True)
    header = canonical_header([("t", "U8", [MIB], 0, MIB, {})])
    out = {}
    for name, stored in (("no-size", rle_frame(1 << 30)),
                         ("states-size", rle_frame(2 << 30, stated=True)),
                         ("many-frames", rle_frames(1 << 30))):
        out[name] = d / f"{name}.quillstore"
        out[name].write_bytes(make_file(header, stored, flags=1))
        assert out[name].stat().st_size < 200_000
    return out


@pytest.mark.parametrize("bomb", ["no-size", "states-size", "many-frames"])
@pytest.mark.parametrize("reader", list(READERS))
def test_bomb_is_refused_in_bounded_memory(nginx_server, bombs, reader, bomb):
    url = f"{nginx_server.url}/bombs/{bomb}.quillstore"
    message, peak = read_in_child(reader, bombs[bomb], url)
    # The package names the file around the core's message.
    named = {"package": f" ({bombs[bomb]})", "package-remote": " (/bomb.quillstore)",
             "package-http": f" ({url})"}
    assert message == "QuillStoreError " + EXCEEDS + named.get(reader, "")
    assert peak < MIB + 64 * MIB


# The command line run in the child (its errors printed with its output), then its exit
# status.
CLI_CHILD = CHILD.replace("{read}", "print(main({args}))").replace(
    "import fsspec,", "from quillstore.cli import main; sys.stderr = sys.stdout; import fsspec,")


@pytest.mark.parametrize("args", [["inspect"], ["inspect", "--json"], ["stats"],
                                  ["stats", "--hist"], ["verify"]], ids=" ".join)
@pytest.mark.parametrize("where", ["local", "http"])
def test_commands_refuse_bombs_in_bounded_memory(nginx_server, bombs, args, where):
    target = "path" if where == "local" else "url"
    code = CLI_CHILD.replace("{args}", f"{args!r} + [{target}]")
    message, peak = read_in_child(None, bombs["states-size"],
                                  f"{nginx_server.url}/bombs/states-size.quillstore", code)
    *printed, status, done = message.splitlines()
    assert EXCEEDS in "\n".join(printed) and done == "read"
    assert status == "1"  # damage, under the one exit rule
    assert peak < MIB + 64 * MIB


def test_declared_size_is_read_in_full(nginx_server):
    # The bound is the header's: a blob that inflates to exactly its largest end opens.
    path = nginx_server.root / "bombs" / "full.quillstore"
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(make_file(canonical_header([("t", "U8", [MIB], 0, MIB, {})]),
                               rle_frame(MIB, stated=True), flags=1))
    for reader in READERS:
        assert read_in_child(reader, path, f"{nginx_server.url}/bombs/full.quillstore")[0] == "read"


class Claimer:
    """A server on loopback that claims a 1 GiB object and sends its first bytes
    (`start`), then cuts every later answer short."""

    def __init__(self, start):
        import threading
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        size = 1 << 30

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                first, _, last = self.headers["Range"].removeprefix("bytes=").partition("-")
                first, last = int(first), min(int(last), size - 1)
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
                self.send_header("Content-Length", str(last + 1 - first))
                self.end_headers()
                self.wfile.write(start[first:last + 1] if first < len(start) else b"x" * 1000)
                self.close_connection = True

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# What the server claims is a 1 GiB header, and a 1 GiB index document.
CLAIMS = {
    "header": (make_file(b"{", header_length=(1 << 30) - 64)[:24] + b"{" * (64 << 10),
               "quillstore.load(url + '/model.quillstore')"),
    "index": (b'{"weight_map": {' + b" " * 1000,
              "quillstore.sharded.load_sharded(url + '/model.quillstore.index.json')"),
}


@pytest.mark.parametrize("claim", list(CLAIMS))
def test_sizes_a_server_claims_cost_only_what_it_sends(tmp_path, claim):
    start, read = CLAIMS[claim]
    empty = tmp_path / "empty.quillstore"   # what the child reads beside (unused here)
    empty.write_bytes(make_file(canonical_header()))
    server = Claimer(start)
    try:
        code = CHILD.replace("{read}", read).replace("import fsspec,",
                                                     "import quillstore.sharded, fsspec,")
        message, peak = read_in_child(None, empty, server.url, code)
    finally:
        server.stop()
    # A document's first 4 MiB come with the request that opens it; a header is read after.
    assert message.startswith(("QuillStoreOSError quillstore: reading http://",
                               "QuillStoreOSError quillstore: cannot open http://"))
    assert "the body ended" in message
    assert peak < 64 * MIB + 16 * MIB
