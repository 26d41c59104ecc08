"""Tensors read into memory the caller already has: `quillstore.read_into` and
`safe_open(...).read_into`, local and over HTTP, with the digest checked while reading;
every destination refused before any byte of any of them is written."""
import io

import pytest

import quillstore
from quillstore import QuillStoreError

np = pytest.importorskip("numpy")
ml_dtypes = pytest.importorskip("ml_dtypes")
torch = pytest.importorskip("torch")
pytestmark = pytest.mark.timeout(120)

SENTINEL = 0x5A


def tensors():
    rng = np.random.default_rng(3)
    return {
        "w": rng.standard_normal((64, 33)).astype(np.float32),
        "bf": rng.standard_normal((5, 7)).astype(ml_dtypes.bfloat16),
        "fp8": rng.standard_normal((4, 6)).astype(ml_dtypes.float8_e4m3fn),
        "step": np.array(12, np.int64),
        "empty": np.zeros((0, 3), np.int16),
        "raw": rng.integers(0, 256, 100_001, np.uint8),
    }


@pytest.fixture(scope="module")
def files(nginx_server):
    """{flavour: {"local": path, "http": url}} of one set of tensors."""
    out = {}
    for flavour, kw in {"plain": {}, "checksum": {"checksum": True},
                        "compressed": {"compress": True, "checksum": True}}.items():
        path = nginx_server.root / f"into-{flavour}.quillstore"
        quillstore.save(path, tensors(), **kw)
        out[flavour] = {"local": path, "http": f"{nginx_server.url}/into-{flavour}.quillstore"}
    return out


def destinations():
    """One of each kind: NumPy arrays, cpu torch tensors (bf16, FP8) and buffers."""
    return {
        "w": np.full((64, 33), np.nan, np.float32),
        "bf": torch.full((5, 7), 7.0, dtype=torch.bfloat16),
        "fp8": torch.zeros(4, 6, dtype=torch.float8_e4m3fn),
        "step": torch.zeros((), dtype=torch.int64),
        "empty": np.zeros((0, 3), np.int16),
        "raw": bytearray(100_001),
    }


def raw_bytes(value):
    if isinstance(value, torch.Tensor):
        return value.reshape(-1).view(torch.uint8).numpy().tobytes()
    return bytes(value) if isinstance(value, (bytes, bytearray, memoryview)) else value.tobytes()


def address(value):
    if isinstance(value, torch.Tensor):
        return value.data_ptr()
    if isinstance(value, np.ndarray):
        return value.__array_interface__["data"][0]
    return id(value)


@pytest.mark.parametrize("where", ["local", "http"])
@pytest.mark.parametrize("flavour, verify", [("plain", False), ("checksum", True),
                                             ("compressed", True)])
def test_read_into_fills_every_kind_of_destination_in_place(files, where, flavour, verify):
    out = destinations()
    before = {name: address(v) for name, v in out.items()}
    assert quillstore.read_into(files[flavour][where], out, verify=verify) is None
    for name, value in tensors().items():
        assert raw_bytes(out[name]) == value.tobytes(), name
        assert address(out[name]) == before[name], name
    # A part of the file's tensors, into a memoryview of a larger buffer.
    big = bytearray(100_011)
    quillstore.read_into(files[flavour][where], {"raw": memoryview(big)[5:-5]})
    assert big[5:-5] == tensors()["raw"].tobytes() and big[:5] == bytes(5)


@pytest.mark.parametrize("where", ["local", "http"])
def test_verify_refuses_a_damaged_byte(files, nginx_server, tmp_path, where):
    raw = bytearray(files["checksum"]["local"].read_bytes())
    raw[-32 - 1000] ^= 0x01  # inside "raw", the last tensor
    damaged = nginx_server.root / "into-damaged.quillstore"
    damaged.write_bytes(raw)
    target = damaged if where == "local" else f"{nginx_server.url}/into-damaged.quillstore"
    with pytest.raises(QuillStoreError) as exc:
        quillstore.read_into(target, {"w": np.zeros((64, 33), np.float32)}, verify=True)
    assert exc.value.kind == "ChecksumMismatch"
    # Unverified, the damaged byte is what arrives.
    out = bytearray(100_001)
    quillstore.read_into(target, {"raw": out})
    assert out != tensors()["raw"].tobytes()


def readonly_array():
    a = np.zeros(100_001, np.uint8)
    a.flags.writeable = False
    return a


REFUSED = [  # (case, name, destination, class, message after "quillstore: ")
    ("shape", "w", lambda: np.zeros((33, 64), np.float32), ValueError,
     "cannot read tensor 'w' of {file} (F32 [64, 33]) into a float32 NumPy array of shape "
     "[33, 64]: the shape must be [64, 33]"),
    ("numpy dtype", "w", lambda: np.zeros((64, 33), np.float64), ValueError,
     "cannot read tensor 'w' of {file} (F32 [64, 33]) into a float64 NumPy array of shape "
     "[64, 33]: the dtype must be float32"),
    ("torch dtype", "bf", lambda: torch.zeros(5, 7, dtype=torch.float16), ValueError,
     "cannot read tensor 'bf' of {file} (BF16 [5, 7]) into a torch.float16 torch tensor of "
     "shape [5, 7] on cpu: the dtype must be torch.bfloat16"),
    ("fp8 as uint8", "fp8", lambda: np.zeros((4, 6), np.uint8), ValueError,
     "cannot read tensor 'fp8' of {file} (F8_E4M3 [4, 6]) into a uint8 NumPy array of shape "
     "[4, 6]: the dtype must be float8_e4m3fn"),
    ("not contiguous", "w", lambda: np.zeros((33, 64), np.float32).T, ValueError,
     "cannot read tensor 'w' of {file} (F32 [64, 33]) into a float32 NumPy array of shape "
     "[64, 33]: it is not C-contiguous"),
    ("torch not contiguous", "w", lambda: torch.zeros(33, 64).T, ValueError,
     "cannot read tensor 'w' of {file} (F32 [64, 33]) into a torch.float32 torch tensor of "
     "shape [64, 33] on cpu: it is not contiguous"),
    ("read-only array", "raw", readonly_array, ValueError,
     "cannot read tensor 'raw' of {file} (U8 [100001]) into a uint8 NumPy array of shape "
     "[100001]: it is read-only"),
    ("bytes", "raw", lambda: bytes(100_001), ValueError,
     "cannot read tensor 'raw' of {file} (U8 [100001]) into a read-only bytes"),
    ("size", "raw", lambda: bytearray(100_000), ValueError,
     "cannot read tensor 'raw' of {file} (U8 [100001]), 100001 bytes, into a bytearray of "
     "100000 bytes"),
    ("not a buffer", "raw", lambda: [0] * 100_001, TypeError,
     "cannot read tensor 'raw' of {file} (U8 [100001]) into a list: give a NumPy array, a "
     "torch tensor or a writable buffer"),
    ("missing", "nope", lambda: bytearray(1), QuillStoreError,
     "tensor 'nope' not found in {file}"),
]


@pytest.mark.parametrize("case, name, make, cls, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_destination_leaves_every_destination_untouched(files, case, name, make, cls,
                                                                  message):
    path = files["plain"]["local"]
    # A good destination comes first: nothing may be read before all were checked.
    good = ({"raw": bytearray([SENTINEL]) * 100_001} if name != "raw"
            else {"w": np.full((64, 33), SENTINEL, np.float32)})
    with pytest.raises(cls) as exc:
        quillstore.read_into(path, {**good, name: make()})
    assert str(exc.value) == "quillstore: " + message.format(file=path)
    if case == "missing":
        assert exc.value.kind == "TensorNotFound"
    kept = next(iter(good.values()))
    assert set(np.asarray(kept, dtype=np.float32 if name == "raw" else np.uint8)
               .reshape(-1).tolist()) == {SENTINEL}


def test_read_into_refuses_what_is_no_mapping(files):
    with pytest.raises(TypeError, match="destinations is a dict"):
        quillstore.read_into(files["plain"]["local"], [("w", np.zeros((64, 33), np.float32))])


def test_safe_open_reads_into_and_is_closed_after_its_block(files):
    out = torch.empty(64, 33)
    with quillstore.safe_open(files["checksum"]["http"], "pt", verify=True) as f:
        assert f.read_into("w", out) is out
        with pytest.raises(ValueError, match="the shape must be"):
            f.read_into("w", torch.empty(33, 64))
    assert out.numpy().tobytes() == tensors()["w"].tobytes()
    for call in (f.keys, f.metadata, f.offset_keys, lambda: f.get_tensor("w"),
                 lambda: f.get_slice("w"), lambda: f.read_into("w", out)):
        with pytest.raises(quillstore.SafetensorError, match="^quillstore: File is closed$"):
            call()
    assert issubclass(quillstore.SafetensorError, ValueError)


def fsspec_file(path):
    fsspec = pytest.importorskip("fsspec")
    return fsspec.open(str(path), "rb").open()


@pytest.mark.parametrize("opener", [lambda p: open(p, "rb"), lambda p: io.BytesIO(p.read_bytes()),
                                    fsspec_file], ids=["open", "BytesIO", "fsspec"])
@pytest.mark.parametrize("flavour", ["checksum", "compressed"])
def test_safe_open_reads_through_an_open_file_object(files, opener, flavour):
    path = files[flavour]["local"]
    handle = opener(path)
    with quillstore.safe_open(handle, "np", verify=True) as f:
        assert f.keys() == list(tensors())
        assert f.get_tensor("w").tobytes() == tensors()["w"].tobytes()
        assert f.get_slice("raw")[-3:].tolist() == tensors()["raw"][-3:].tolist()
        out = np.empty((5, 7), ml_dtypes.bfloat16)
        f.read_into("bf", out)
        assert out.tobytes() == tensors()["bf"].tobytes()
    assert not handle.closed  # the caller's to close
    handle.close()


def test_safe_open_refuses_a_text_file_and_names_a_short_one(files, tmp_path):
    with open(files["plain"]["local"], "r", encoding="latin-1") as text:
        with pytest.raises(TypeError, match="text mode"):
            quillstore.safe_open(text)
    with pytest.raises(QuillStoreError):
        quillstore.safe_open(io.BytesIO(files["plain"]["local"].read_bytes()[:-10]))


def test_a_compressed_file_is_decoded_into_the_destinations_in_bounded_memory(tmp_path):
    import tracemalloc
    big = np.arange(16 << 20, dtype=np.float32)  # 64 MiB
    quillstore.save(tmp_path / "c.qs", {"a": big, "b": big[:10] * 2}, compress=True,
                    checksum=True)
    out, small = np.empty_like(big), np.empty(10, np.float32)
    tracemalloc.start()
    try:
        quillstore.read_into(tmp_path / "c.qs", {"b": small, "a": out}, verify=True)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert np.array_equal(out, big) and np.array_equal(small, big[:10] * 2)
    assert peak < 24 << 20, peak  # two blocks of stored bytes and the scratch


def test_a_damaged_compressed_stream_is_refused_as_opening_refuses_it(tmp_path):
    from conftest import canonical_header, make_file, rle_frame
    header = canonical_header([("a", "U8", [24], 0, 24, {})])
    cases = {"bomb": rle_frame(8 << 20), "short": rle_frame(16), "cut": rle_frame(64)[:-3]}
    for case, blob in cases.items():
        path = tmp_path / f"{case}.qs"
        path.write_bytes(make_file(header, blob, flags=1))
        with pytest.raises(QuillStoreError) as want:
            quillstore.load(path)
        with pytest.raises(QuillStoreError) as got:
            quillstore.read_into(path, {"a": bytearray(24)})
        assert (got.value.kind, str(got.value)) == (want.value.kind, str(want.value)), case
    checked = bytearray(make_file(header, rle_frame(24), flags=1, checksum=True))
    checked[-40] ^= 1  # inside the stream: the digest says so before the decoder
    (tmp_path / "sum.qs").write_bytes(checked)
    with pytest.raises(QuillStoreError) as exc:
        quillstore.read_into(tmp_path / "sum.qs", {"a": bytearray(24)}, verify=True)
    assert exc.value.kind == "ChecksumMismatch"


@pytest.mark.parametrize("call", ["read_into", "load_model"])
def test_an_uncompressed_url_is_opened_once(nginx_server, fault_proxy, call):
    import quillstore.torch as qt
    model = torch.nn.Linear(300, 200)
    path = nginx_server.root / "into-opened-once.quillstore"
    qt.save_model(model, path)
    url = f"{fault_proxy.url}/into-opened-once.quillstore"
    fresh = torch.nn.Linear(300, 200)
    if call == "read_into":
        quillstore.read_into(url, {"weight": fresh.weight.data, "bias": fresh.bias.data})
    else:
        qt.load_model(fresh, url)
    # The first bytes with the request that opens it, then the tensors in one more.
    assert [r[2] for r in fault_proxy.requests][:1] == ["bytes=0-65535"]
    assert len(fault_proxy.requests) == 2, fault_proxy.requests
    assert torch.equal(fresh.weight, model.weight) and torch.equal(fresh.bias, model.bias)
