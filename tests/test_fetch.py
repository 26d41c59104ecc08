"""The planner: pieces land exactly, requests are joined and split as planned, a range can
be verified while it is read, and every fault ends in a retry that works or a clear
error, never a hang."""
import hashlib
import random
import tracemalloc

import pytest

from quillstore import QuillStoreError
from quillstore.sources import Piece, RetryPolicy, Source, fetch, open_source

pytestmark = pytest.mark.timeout(60)

SIZE = 1_048_583
DATA = random.Random(3).randbytes(SIZE)
FAST = RetryPolicy(attempts=3, backoff=0.01)


@pytest.fixture(scope="module")
def files(nginx_server):
    path = nginx_server.root / "fetch.bin"
    path.write_bytes(DATA)
    return {"local": path, "http": f"{nginx_server.url}/fetch.bin"}


class Recording(Source):
    """A source that notes each request it is asked for."""

    def __init__(self, inner):
        self.inner, self.name, self.size = inner, inner.name, inner.size
        self.version = inner.version
        self.requests = []

    def read_into(self, requests):
        self.requests += [(offset, sum(b.nbytes for b in bufs)) for offset, bufs in requests]
        return self.inner.read_into(requests)


def scattered(count, seed):
    rng = random.Random(seed)
    return [(rng.randrange(SIZE - 10), rng.randrange(10)) for _ in range(count)]


CASES = {
    "zero-length pieces": [(0, 0), (SIZE, 0), (10, 0), (5, 20)],
    "pieces at the very end": [(SIZE - 1, 1), (SIZE - 4096, 4096)],
    "one huge piece": [(0, SIZE)],
    "many tiny pieces": scattered(5000, 1),
    "overlapping pieces": [(100, 1000), (500, 1000), (100, 1000), (1099, 1)],
    "pieces out of order": [(9000, 10), (10, 5000), (0, 10)],
}


@pytest.mark.parametrize("kind", ["local", "http"])
@pytest.mark.parametrize("concurrency", [1, 4])
@pytest.mark.parametrize("case", list(CASES))
def test_pieces_land_exactly(files, kind, concurrency, case):
    pieces = [Piece(offset, length, bytearray(b"\xee" * (length + 3)), f"t{i}")
              for i, (offset, length) in enumerate(CASES[case])]
    with open_source(files[kind]) as src:
        fetch(src, pieces, block_size=65_521, concurrency=concurrency)
    for p in pieces:
        # The piece's bytes, and the buffer past them left alone.
        assert p.dest == DATA[p.offset:p.offset + p.length] + b"\xee" * 3, p


@pytest.mark.parametrize("ranges, block_size, gap, requests", [
    ([(0, 10), (10, 10), (20, 5)], 100, 0, [(0, 25)]),             # touching: one request
    ([(0, 10), (15, 10)], 100, 5, [(0, 25)]),                      # gap within reach
    ([(0, 10), (16, 10)], 100, 5, [(0, 10), (16, 10)]),            # gap too wide
    ([(0, 1001)], 100, 0, [(i * 91, 91) for i in range(11)]),      # equal blocks, none > 100
    ([(0, 50), (40, 20)], 100, 1000, [(0, 50), (40, 20)]),         # overlap: separate runs
])
def test_requests_are_joined_and_split(files, ranges, block_size, gap, requests):
    src = Recording(open_source(files["local"]))
    fetch(src, [Piece(o, n, bytearray(n)) for o, n in ranges], block_size=block_size, gap=gap,
          concurrency=3)
    assert sorted(src.requests) == requests


@pytest.mark.parametrize("kind", ["local", "http"])
def test_a_verified_range_reads_what_nobody_asked_for(files, kind):
    head, tail = bytearray(100), bytearray(32)
    pieces = [Piece(0, 100, head), Piece(500_000, 0, bytearray()), Piece(SIZE - 32, 32, tail)]
    with open_source(files[kind]) as src:
        digest = fetch(src, pieces, verify=(24, SIZE - 32), block_size=100_000)
    assert digest == hashlib.sha256(DATA[24:SIZE - 32]).digest()
    assert head == DATA[:100] and tail == DATA[-32:]


@pytest.mark.parametrize("kind", ["local", "http"])
def test_the_digest_is_held_against_a_footer_read_in_the_same_call(tmp_path, nginx_server, kind):
    body = DATA[:200_000]
    good = body + hashlib.sha256(body[24:]).digest()
    bad = bytearray(good)
    bad[150_000] ^= 1
    for name, content in (("good.bin", good), ("bad.bin", bytes(bad))):
        (nginx_server.root / name).write_bytes(content)
    target = {"local": nginx_server.root, "http": nginx_server.url}[kind]
    for name in ("good.bin", "bad.bin"):
        footer, blob = bytearray(32), bytearray(1000)
        with open_source(f"{target}/{name}") as src:
            call = lambda: fetch(src, [Piece(199_000, 1000, blob), Piece(200_000, 32, footer)],
                                 verify=(24, 200_000), expected_digest=footer,
                                 block_size=32_768)
            if name == "good.bin":
                call()
                continue
            with pytest.raises(QuillStoreError) as exc:
                call()
        assert str(exc.value) == (
            "quillstore: SHA-256 checksum mismatch — file is corrupted or has been tampered "
            f"with ({target}/bad.bin bytes [24, 200000))")


def test_scratch_for_unrequested_bytes_is_bounded(tmp_path):
    path = tmp_path / "big.bin"
    path.write_bytes(DATA * 24)  # 24 MiB, none of it asked for
    with open_source(path) as src:
        tracemalloc.start()
        try:
            digest = fetch(src, [], verify=(0, src.size), block_size=1 << 20, concurrency=2)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert digest == hashlib.sha256(DATA * 24).digest()
    assert peak < 4 << 20


@pytest.mark.parametrize("piece, kwargs, error", [
    (Piece(SIZE - 10, 11, bytearray(11), "w"), {}, QuillStoreError(
        f"quillstore: {{name}}: bytes [{SIZE - 10}, {SIZE + 1}) (tensor 'w') lie beyond the "
        f"end of the object ({SIZE} bytes)")),
    (Piece(0, 10, bytearray(10)), {"verify": (0, SIZE + 1)}, QuillStoreError(
        f"quillstore: {{name}}: bytes [0, {SIZE + 1}) lie beyond the end of the object "
        f"({SIZE} bytes)")),
    (Piece(0, 10, bytearray(10)), {"expected_size": SIZE + 1}, QuillStoreError(
        f"quillstore: {{name}} is {SIZE} bytes, expected {SIZE + 1}")),
    (Piece(0, 10, bytearray(9), "w"), {}, ValueError(
        "quillstore: the buffer for w holds 9 bytes, 10 are to be read")),
    (Piece(0, 10, bytes(10), "w"), {}, ValueError("quillstore: the buffer for w is read-only")),
    (Piece(-1, 10, bytearray(10)), {}, ValueError("quillstore: invalid byte range [-1, 9)")),
])
def test_bad_requests_are_refused_before_any_read(files, piece, kwargs, error):
    src = Recording(open_source(files["local"]))
    fine = bytearray(b"\xee" * 10)
    with pytest.raises(type(error)) as exc:
        fetch(src, [Piece(0, 10, fine), piece], **kwargs)
    assert str(exc.value) == str(error).format(name=src.name)
    assert src.requests == [] and fine == b"\xee" * 10


# -- faults between the reader and the server ------------------------------------------

def proxied(fault_proxy):
    return open_source(f"{fault_proxy.url}/fetch.bin", timeout=0.5, retry=FAST)


def gets(fault_proxy):
    return sum(1 for method, _, _ in fault_proxy.requests if method == "GET")


@pytest.mark.parametrize("fault", ["reset", "status500", "status503", "short", "stall"])
def test_a_transient_fault_is_retried(files, fault_proxy, fault):
    with proxied(fault_proxy) as src:
        fault_proxy.inject(fault, times=2)
        out = bytearray(300_000)
        fetch(src, [Piece(1000, 300_000, out)], retry=FAST)
    assert out == DATA[1000:301_000]
    assert gets(fault_proxy) == 1 + 3  # the opening probe, two failures, the good one


@pytest.mark.parametrize("fault, detail", [
    ("reset", r"(the connection was reset|the server closed the connection without "
              r"answering)"),
    ("status500", r"HTTP 500 Internal Server Error"),
    ("status503", r"HTTP 503 Service Unavailable"),
    ("short", r"the body ended after 150000 of 300000 bytes"),
    ("stall", r"no answer within 0\.5 s"),
])
def test_a_transient_fault_that_lasts_is_reported(files, fault_proxy, fault, detail):
    with proxied(fault_proxy) as src:
        fault_proxy.inject(fault, times=3)
        with pytest.raises(QuillStoreError, match=(
                rf"^quillstore: reading {src.name} bytes \[1000, 301000\) \(tensor 'w'\) "
                rf"failed: {detail} \(gave up after 3 attempts\)$")):
            fetch(src, [Piece(1000, 300_000, bytearray(300_000), "w")], retry=FAST)


@pytest.mark.parametrize("fault, detail", [
    ("content_range", "the server answered bytes=1000-1999 with Content-Range "
                      f"'bytes 1001-2000/{SIZE}'"),
    ("extra", "the server announced 1001 bytes for the 1000 bytes of bytes=1000-1999"),
    ("etag", "the object changed while it was read (version {version} when opened, now "
             "\"changed-0000\")"),
    ("ignore_range", "the server ignored the range bytes=1000-1999 and sent the whole object"),
])
def test_a_wrong_answer_is_reported_at_once(files, fault_proxy, fault, detail):
    with proxied(fault_proxy) as src:
        fault_proxy.inject(fault)
        out = bytearray(1003)
        with pytest.raises(QuillStoreError) as exc:
            fetch(src, [Piece(1000, 1000, out, "w"), Piece(2000, 0, bytearray(), "v")],
                  retry=FAST)
    assert str(exc.value) == (f"quillstore: reading {src.name} bytes [1000, 2000) (tensor 'w') "
                              f"failed: {detail.format(version=src.version)}")
    assert gets(fault_proxy) == 2
    assert out[1000:] == bytes(3)  # nothing written past the piece


def test_a_fault_when_opening_is_retried(files, fault_proxy):
    fault_proxy.inject("status503")
    with proxied(fault_proxy) as src:
        assert src.size == SIZE


def test_object_store_faults(s3_server):
    pytest.importorskip("obstore")
    from servers import FaultProxy

    url = s3_server.put("quill-fault", "o.bin", DATA)
    proxy = FaultProxy(s3_server.url)
    try:
        options = dict(s3_server.storage_options(), endpoint_url=proxy.url)
        with open_source(url, options, timeout=2, retry=FAST) as src:
            proxy.inject("status503", times=2)
            out = bytearray(5000)
            fetch(src, [Piece(100, 5000, out)], retry=FAST)
            assert out == DATA[100:5100]
            proxy.inject("etag")
            with pytest.raises(QuillStoreError, match=r"^quillstore: reading s3://quill-fault/"
                               r"o\.bin bytes \[0, 10\) failed: the object changed while it "
                               r"was read"):
                fetch(src, [Piece(0, 10, bytearray(10))], retry=FAST)
            # Bodies are copied as they stream in: a short or long one is an error,
            # and nothing lands past the piece.
            for fault in ("short", "extra"):
                proxy.inject(fault, times=FAST.attempts)
                out = bytearray(1010)
                with pytest.raises(QuillStoreError, match=r"bytes \[100, 1100\) failed: "):
                    fetch(src, [Piece(100, 1000, memoryview(out)[:1000])], retry=FAST)
                assert out[1000:] == bytes(10)
    finally:
        proxy.stop()
