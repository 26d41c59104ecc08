"""The NumPy face of the package: save/load/append, zero-copy loads and safe_open."""
import gc
import hashlib
import os
import pathlib
import re

import pytest

import quillstore
import quillstore.numpy as qnp

np = pytest.importorskip("numpy")
ml_dtypes = pytest.importorskip("ml_dtypes")

DTYPES = {
    "BOOL": np.bool_, "U8": np.uint8, "I8": np.int8, "U16": np.uint16, "I16": np.int16,
    "F16": np.float16, "BF16": ml_dtypes.bfloat16, "I32": np.int32, "U32": np.uint32,
    "F32": np.float32, "I64": np.int64, "U64": np.uint64, "F64": np.float64,
    "C64": np.complex64, "C128": np.complex128,
}


def sample(dtype, shape=(3, 4)):
    raw = np.random.default_rng(7).integers(0, 256, size=int(np.prod(shape)) * np.dtype(dtype).itemsize,
                                            dtype=np.uint8)
    if np.dtype(dtype) == np.bool_:
        raw = raw & 1
    return raw.view(dtype).reshape(shape)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def test_every_dtype_round_trips(tmp_path):
    from quillstore import _dtypes
    assert list(DTYPES) == list(_dtypes.DTYPES) == quillstore.supported_dtypes()
    arrays = {name: sample(dt) for name, dt in DTYPES.items()}
    path = tmp_path / "all.qs"
    quillstore.save(path, arrays)
    with quillstore.open(str(path)) as f:
        assert [f.info(n)["dtype"] for n in f.keys()] == list(DTYPES)
    for mmap in (False, True):
        out = quillstore.load(path, mmap=mmap)
        assert list(out) == list(DTYPES)
        assert all(same_bits(out[n], arrays[n]) for n in DTYPES)


@pytest.mark.parametrize("make", [
    lambda: np.arange(12, dtype=np.float32).reshape(3, 4).T,
    lambda: np.arange(40, dtype=np.int64).reshape(5, 8)[::2, 1::3],
    lambda: np.asfortranarray(np.arange(6, dtype=np.complex128).reshape(2, 3)),
    lambda: np.arange(6, dtype=">f4").reshape(2, 3),
    lambda: np.arange(6, dtype=">c16"),
    lambda: np.arange(10, dtype=">u2")[::-3],
    lambda: np.float64(2.5),
    lambda: np.array(7, dtype=">i8"),
    lambda: np.zeros((0, 3), dtype=np.int16),
], ids=["transposed", "strided", "fortran", "big-f4", "big-c16", "big-reversed", "scalar",
        "big-0d", "empty"])
def test_awkward_layouts_are_stored_by_value(tmp_path, make):
    value = make()
    quillstore.save(tmp_path / "a.qs", {"x": value})
    out = quillstore.load(tmp_path / "a.qs")["x"]
    assert out.shape == np.shape(value) and out.dtype == np.dtype(value.dtype).newbyteorder("=")
    assert np.array_equal(out, value)
    with quillstore.open(str(tmp_path / "a.qs")) as f:
        assert f.get_bytes("x") == np.ascontiguousarray(value, dtype=out.dtype).tobytes()


@pytest.mark.parametrize("value, shown", [
    (np.array([object()]), "object"),
    (np.array(["ab"]), "<U2"),
    (np.array([1], dtype=np.longdouble), "float128"),
    (np.array(["2020-01-01"], dtype="datetime64[D]"), "datetime64[D]"),
    (np.zeros(2, dtype=[("a", "<i4")]), "[('a', '<i4')]"),
    (np.zeros(2, dtype=ml_dtypes.int4), "int4"),
])
def test_unsupported_dtype_is_a_type_error_naming_tensor_and_dtype(tmp_path, value, shown):
    with pytest.raises(TypeError) as exc:
        quillstore.save(tmp_path / "bad.qs", {"ok": np.zeros(1), "bad": value})
    assert f"tensor 'bad' has dtype {shown}," in str(exc.value)
    assert not (tmp_path / "bad.qs").exists()


@pytest.mark.parametrize("tensors, exc", [
    ({"x": [1, 2]}, TypeError),
    ({1: np.zeros(1)}, TypeError),
    ([("x", np.zeros(1))], TypeError),
])
def test_refused_inputs(tmp_path, tensors, exc):
    with pytest.raises(exc):
        quillstore.save(tmp_path / "x.qs", tensors)


def test_metadata_append_and_numpy_module(tmp_path):
    path = tmp_path / "m.quillstore"
    qnp.save_file({"a": np.arange(3)}, path, {"run": "1"})
    quillstore.append(str(path), {"b": np.ones(2, np.float16)}, {"step": "2"},
                      tensor_metadata={"b": {"unit": "m"}})
    with quillstore.open(path) as f:
        assert f.metadata() == {"run": "1", "step": "2"}
        assert f.info("b")["metadata"] == {"unit": "m"}
    out = qnp.load_file(path)
    assert list(out) == ["a", "b"] and out["b"].dtype == np.float16
    with pytest.raises(quillstore.QuillStoreError, match="tensor_metadata names 'c'"):
        quillstore.save(path, {"a": np.zeros(1)}, tensor_metadata={"c": {}})


def file_digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def test_mmap_load_views_one_private_mapping(tmp_path):
    path = tmp_path / "z.qs"
    arrays = {"a": np.arange(5, dtype=np.uint8), "b": np.arange(6, dtype=np.float32),
              "c": np.ones((2, 2), np.float64)}
    quillstore.save(path, arrays, checksum=True)
    before = file_digest(path)
    out = quillstore.load(path, mmap=True, verify=True)
    with quillstore.open(str(path)) as f:
        begin = {n: f.info(n)["data_offsets"][0] for n in f.keys()}
    # Views of one mapping: addresses differ exactly as the offsets in the file.
    for n in ("b", "c"):
        assert out[n].ctypes.data - out["a"].ctypes.data == begin[n] - begin["a"]
    out["b"][:] = -1
    assert out["b"].flags.writeable and file_digest(path) == before
    assert np.array_equal(quillstore.load(path)["b"], arrays["b"])


def test_compressed_file_loads_copies(tmp_path):
    path = tmp_path / "c.qs"
    quillstore.save(path, {"a": np.arange(1000, dtype=np.int32)}, compress=True, checksum=True)
    out = quillstore.load(path, mmap=True, verify=True)["a"]
    assert out.flags.writeable and out.flags.owndata
    assert np.array_equal(out, np.arange(1000, dtype=np.int32))


# The child only writes to memory and leaves: no lock another thread may hold is taken.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("nbytes", [4096, 8 << 20])  # below and above the size of mappings
def test_copying_load_arrays_stay_private_across_fork(tmp_path, nbytes):
    # A child forked after the load (a data-loader worker) writing to a tensor must not
    # change the parent's copy.
    path = tmp_path / "f.qs"
    quillstore.save(path, {"a": np.zeros(nbytes, np.uint8)})
    a = quillstore.load(path)["a"]
    pid = os.fork()
    if pid == 0:
        a[:] = 7
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    assert not a.any()
    a[:] = 1  # and the parent's writes stay its own
    assert a.all()


def test_load_verify_finds_damage(tmp_path):
    path = tmp_path / "d.qs"
    quillstore.save(path, {"a": np.arange(100, dtype=np.int64)}, checksum=True)
    raw = bytearray(path.read_bytes())
    raw[-40] ^= 1
    path.write_bytes(bytes(raw))
    assert quillstore.load(path)["a"][-1] != 99
    with pytest.raises(quillstore.QuillStoreError, match="checksum mismatch"):
        quillstore.load(path, verify=True, mmap=True)


@pytest.mark.parametrize("kind, message", [
    ("missing", "No such file"), ("directory", "Is a directory"), ("fifo", "file is empty"),
])
def test_paths_that_are_not_files_are_refused(tmp_path, kind, message):
    path = tmp_path / "x.qs"
    if kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)  # must be refused, not waited on for a writer
    with pytest.raises(quillstore.QuillStoreError, match=message):
        quillstore.load(path)


KEYS = [1, -1, slice(None, None, 2), slice(3, 0, -1), (Ellipsis, 2), (1, Ellipsis),
        (slice(None), slice(1, None, 3), 0), (Ellipsis,), (-2, -3, slice(None, None, -2)),
        slice(10, 20), slice(-10, 2), (1, 2, 3), (),
        # Lists of integers select with NumPy's semantics.
        [2, 0, 2], [], (slice(None), [4, 0]), ([], 1), (Ellipsis, [5, 0, -3]),
        ([1, 3], Ellipsis, [0, 5]), (-1, [-1, 0], slice(None, None, -2)), ([3], slice(2, 0, -1))]


@pytest.fixture(scope="module")
def sliced_file(tmp_path_factory):
    base = tmp_path_factory.mktemp("slices")
    arrays = {"f": np.arange(4 * 5 * 6, dtype=np.float32).reshape(4, 5, 6),
              "b": sample(ml_dtypes.bfloat16, (4, 5, 6)), "c": sample(np.complex64, (4, 5, 6))}
    paths = {}
    for kind, opts in {"plain": {}, "packed": {"compress": True}}.items():
        paths[kind] = base / f"{kind}.qs"
        quillstore.save(paths[kind], arrays, **opts)
    return arrays, paths


@pytest.mark.parametrize("kind, backend", [("plain", "mmap"), ("plain", "pread"),
                                           ("packed", "mmap")])
@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_slices_match_numpy_indexing(sliced_file, kind, backend, key):
    arrays, paths = sliced_file
    with quillstore.safe_open(paths[kind], framework="np", backend=backend) as f:
        assert f.keys() == list(arrays)
        for name, want in arrays.items():
            part = f.get_slice(name)
            assert part.get_shape() == [4, 5, 6]
            got = part[key]
            assert same_bits(got, np.array(want[key]))


def test_safe_open_tensors_and_errors(sliced_file):
    arrays, paths = sliced_file
    with quillstore.safe_open(paths["plain"]) as f:
        assert f.get_slice("b").get_dtype() == "BF16"
        assert same_bits(f.get_tensor("c"), arrays["c"])
        for key in (1.5, True, np.array([1]), None, (0, "a"), [0.5], [True], [[0]]):
            with pytest.raises(TypeError, match="slices take integers"):
                f.get_slice("f")[key]
        assert f.get_slice("f")[np.int64(1), np.uint8(2)].tolist() == arrays["f"][1, 2].tolist()
        with pytest.raises(IndexError):
            f.get_slice("f")[4]
        with pytest.raises(IndexError, match="index 9223372036854775808 is out of bounds"):
            f.get_slice("f")[2**63]
        with pytest.raises(quillstore.QuillStoreError, match="not found"):
            f.get_tensor("nope")


@pytest.mark.parametrize("key, message", [
    (4, "index 4 is out of bounds for axis 0 of tensor 'f', which has size 4"),
    ((0, -6), "index -6 is out of bounds for axis 1 of tensor 'f', which has size 5"),
    ((Ellipsis, [0, 6]), "index 6 is out of bounds for axis 2 of tensor 'f', which has size 6"),
    ((0, 0, 0, 0), "too many indices for tensor 'f': 4 for 3 axes"),
    ((Ellipsis, 0, Ellipsis), "an index of tensor 'f' can have one '...' only"),
    (([0, 1], slice(None), [0, 1, 2]), "tensor 'f': shape mismatch"),
])
def test_indices_out_of_range_are_index_errors_naming_the_tensor(sliced_file, key, message):
    arrays, paths = sliced_file
    with quillstore.safe_open(paths["plain"]) as f:
        with pytest.raises(IndexError, match=re.escape(f"quillstore: {message}")):
            f.get_slice("f")[key]


def test_only_awkward_arrays_are_copied_on_the_way_to_the_writer():
    from quillstore import _convert
    plain, swapped, strided = (np.arange(10, dtype=np.float32), np.arange(4, dtype=">i8"),
                               np.arange(10.0)[::2])
    data = [np.asarray(t[3]) for t in _convert.encode({"a": plain, "b": swapped, "c": strided})]
    assert np.shares_memory(data[0], plain)
    assert not np.shares_memory(data[1], swapped) and not np.shares_memory(data[2], strided)


def flip(data, at):
    raw = bytearray(data)
    raw[at] ^= 1
    return bytes(raw)


@pytest.mark.parametrize("damage", [
    lambda d: b"", lambda d: d[:30], lambda d: b"X" + d[1:], lambda d: flip(d, len(d) - 40),
    lambda d: d[:-1],
], ids=["empty", "cut", "magic", "checksum", "footer"])
def test_bytes_load_with_the_checks_of_opening_a_file(tmp_path, damage):
    data = damage(qnp.save({"a": np.arange(10)}, {"k": "v"}, checksum=True))
    (tmp_path / "d.qs").write_bytes(data)
    with pytest.raises(quillstore.QuillStoreError) as from_file:
        quillstore.load(tmp_path / "d.qs", verify=True)
    with pytest.raises(quillstore.QuillStoreError) as from_bytes:
        qnp.load(data, verify=True)
    # The file's error names it; bytes in memory have no name.
    assert (str(from_bytes.value) + f" ({tmp_path / 'd.qs'})", from_bytes.value.kind) == \
        (str(from_file.value), from_file.value.kind)


def test_bytes_in_memory_leave_nothing_behind(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    arrays = {"a": np.arange(1000, dtype=np.float32), "s": np.float64(2.5)}
    gc.collect()  # descriptors earlier tests left to the collector go now, not while counting
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        data = qnp.save(arrays, compress=True)
        qnp.save_file(arrays, "f.qs", compress=True)
        assert data == pathlib.Path("f.qs").read_bytes()
        out = qnp.load(bytearray(data))
    assert os.listdir(tmp_path) == ["f.qs"]
    del out
    assert len(os.listdir("/proc/self/fd")) == before
    out = qnp.load(memoryview(qnp.save(arrays)))
    assert out["a"].flags.writeable and np.array_equal(out["a"], arrays["a"]) and out["s"] == 2.5


# -- safe by default ----------------------------------------------------------------------

def incompressible():
    # Random bytes: zstd stores them as they are, so a flipped byte decodes silently.
    return {"w": np.random.default_rng(3).integers(0, 256, 50_000, np.uint8),
            "b": np.arange(10, dtype=np.float32)}


def flip_in_data(path):
    # The middle of the file is inside the random bytes' stored block.
    raw = bytearray(path.read_bytes())
    raw[len(raw) // 2] ^= 0x10
    path.write_bytes(bytes(raw))


def _saved_by(how, tmp_path):
    """The files a compressed save with default options writes, and what names them."""
    from conftest import run_cli
    t = incompressible()
    target = tmp_path / "out.qs"
    if how == "save":
        quillstore.save(target, t, compress=True)
    elif how == "numpy.save_file":
        qnp.save_file(t, target, compress=True)
    elif how == "numpy.save":
        target.write_bytes(qnp.save(t, compress=True))
    elif how == "torch.save_file":
        torch = pytest.importorskip("torch")
        import quillstore.torch as qt
        qt.save_file({k: torch.from_numpy(v) for k, v in t.items()}, target, compress=True)
    elif how == "save_sharded":
        from quillstore.sharded import save_sharded
        target = tmp_path / "sharded"
        save_sharded(target, t, compress=True)
        return target, sorted(target.glob("model-*.quillstore"))
    elif how == "convert":
        src = tmp_path / "src.qs"
        quillstore.save(src, t)
        assert run_cli("convert", src, target, "--compress").returncode == 0
    return target, [target]


@pytest.mark.parametrize("how", ["save", "numpy.save_file", "numpy.save", "torch.save_file",
                                 "save_sharded", "convert"])
def test_a_compressed_save_carries_a_digest_so_a_flipped_byte_is_found(tmp_path, how):
    from conftest import run_cli
    target, files = _saved_by(how, tmp_path)
    for path in files:
        with quillstore.open(str(path)) as f:
            assert f.is_compressed() and f.has_checksum(), path
    flip_in_data(files[0])
    proc = run_cli("verify", target)
    assert proc.returncode == 1, proc.stdout + proc.stderr


@pytest.mark.parametrize("compress, checksum, footer", [
    (True, None, True), (True, False, False), (True, True, True),
    (False, None, False), (False, True, True)])
def test_the_footer_follows_compression_unless_the_caller_says(tmp_path, compress, checksum,
                                                                footer):
    options = {} if checksum is None else {"checksum": checksum}
    path = tmp_path / "f.qs"
    quillstore.save(path, incompressible(), compress=compress, **options)
    with quillstore.open(str(path)) as f:
        assert f.has_checksum() == footer
    if compress and not footer:
        # What the footer is for: without it the flipped byte loads as if it were data.
        flip_in_data(path)
        assert not np.array_equal(quillstore.load(path)["w"], incompressible()["w"])
