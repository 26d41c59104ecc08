"""FP8 and FP4 tensors (logical types kept as U8 with their type in the tensor's
metadata): every type through every read path, bit for bit against torch and
ml_dtypes; slices in logical elements; safetensors' own files both ways; inspect,
stats and diff."""
import json
import math
import re

import numpy as np
import pytest

import quillstore
import quillstore.numpy as qnp
from conftest import run_cli
from quillstore import sharded

torch = pytest.importorskip("torch")
ml_dtypes = pytest.importorskip("ml_dtypes")
import quillstore.torch as qt  # noqa: E402

# The distributed checkpoint here is saved and loaded in one process on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:torch.distributed is disabled")

# name -> (torch dtype, ml_dtypes type, elements per byte)
TYPES = {
    "F8_E4M3": ("float8_e4m3fn", "float8_e4m3fn", 1),
    "F8_E5M2": ("float8_e5m2", "float8_e5m2", 1),
    "F8_E4M3FNUZ": ("float8_e4m3fnuz", "float8_e4m3fnuz", 1),
    "F8_E5M2FNUZ": ("float8_e5m2fnuz", "float8_e5m2fnuz", 1),
    "F8_E8M0": ("float8_e8m0fnu", "float8_e8m0fnu", 1),
    "F4": ("float4_e2m1fn_x2", "float4_e2m1fn", 2),
}
KEY = "quillstore.dtype"
BYTES = np.arange(256, dtype=np.uint8).reshape(16, 16)  # every bit pattern once


def unpack(raw):
    """F4 bytes to one element per byte, the low four bits first."""
    out = np.empty((*raw.shape[:-1], raw.shape[-1] * 2), np.uint8)
    out[..., 0::2], out[..., 1::2] = raw & 0xF, raw >> 4
    return out


def pack(nibbles):
    return nibbles[..., 0::2] | (nibbles[..., 1::2] << 4)


def torch_of(name, raw=BYTES):
    return torch.from_numpy(raw.copy()).view(getattr(torch, TYPES[name][0]))


def numpy_of(name, raw=BYTES):
    _, ml_name, per_byte = TYPES[name]
    return (unpack(raw) if per_byte > 1 else raw.copy()).view(getattr(ml_dtypes, ml_name))


def same_torch(got, name, raw=BYTES):
    want = torch_of(name, raw)
    return (got.dtype == want.dtype and got.shape == want.shape
            and got.contiguous().view(torch.uint8).numpy().tobytes() == raw.tobytes())


def same_numpy(got, name, raw=BYTES):
    want = numpy_of(name, raw)
    return got.dtype == want.dtype and got.shape == want.shape and got.tobytes() == want.tobytes()


def test_torch_and_numpy_write_the_same_file_and_decode_alike(tensors):
    by_torch = qt.save(tensors)
    assert qnp.save({n: numpy_of(n) for n in tensors}) == by_torch
    out = qt.load(by_torch)
    for name in tensors:
        if TYPES[name][2] == 1:  # torch cannot decode F4
            np.testing.assert_array_equal(out[name].float().numpy(),
                                          numpy_of(name).astype(np.float32))


def write_file(tmp, tensors, **options):
    path = tmp / "t.quillstore"
    qt.save_file(tensors, path, **options)
    return path


def dcp_round_trip(tmp, tensors):
    import torch.distributed.checkpoint as dcp
    from quillstore.dcp import QuillstoreReader, QuillstoreWriter
    dcp.save(dict(tensors), storage_writer=QuillstoreWriter(tmp / "dcp"), no_dist=True)
    # Stored as logical types, not as raw bytes the checkpoint's metadata would explain.
    (data,) = (tmp / "dcp").glob("data-*.quillstore")
    with quillstore.open(str(data)) as f:
        assert sorted(f.info(n)["metadata"][KEY] for n in f.keys()) == sorted(tensors)
        assert not any("torch_dtype" in f.info(n)["metadata"] for n in f.keys())
    out = {n: torch.zeros_like(t.view(torch.uint8)).view(t.dtype) for n, t in tensors.items()}
    dcp.load(out, storage_reader=QuillstoreReader(tmp / "dcp", verify=True), no_dist=True)
    return out


def dcp_consolidated(tmp, tensors):
    import torch.distributed.checkpoint as dcp
    from quillstore.dcp import QuillstoreWriter, consolidate
    dcp.save(dict(tensors), storage_writer=QuillstoreWriter(tmp / "dcp"), no_dist=True)
    consolidate(tmp / "dcp", tmp / "out")
    return sharded.load_sharded(tmp / "out", framework="torch")


def via_safetensors(tmp, tensors):
    """Written by safetensors, converted to quillstore by the command line."""
    import safetensors.torch as stt
    stt.save_file(tensors, tmp / "peer.safetensors")
    assert run_cli("convert", tmp / "peer.safetensors", tmp / "c.quillstore").returncode == 0
    return qt.load_file(tmp / "c.quillstore")


def to_safetensors(tmp, tensors):
    """Converted from quillstore by the command line, read by safetensors."""
    import safetensors.torch as stt
    assert run_cli("convert", write_file(tmp, tensors), tmp / "out.safetensors").returncode == 0
    return stt.load_file(tmp / "out.safetensors")


def safe_open_all(path, framework, **options):
    with quillstore.safe_open(path, framework, **options) as f:
        return f.get_tensors()


TORCH_PATHS = {
    "load_file": lambda tmp, ts: qt.load_file(write_file(tmp, ts)),
    "load_file-pread": lambda tmp, ts: qt.load_file(write_file(tmp, ts), backend="pread"),
    "load_file-compressed": lambda tmp, ts: qt.load_file(write_file(tmp, ts, compress=True)),
    "load-bytes": lambda tmp, ts: qt.load(qt.save(ts, checksum=True)),
    "safe_open": lambda tmp, ts: safe_open_all(write_file(tmp, ts), "pt"),
    "load_sharded": lambda tmp, ts: (sharded.save_sharded(tmp / "s", ts, max_shard_size=300),
                                     sharded.load_sharded(tmp / "s", framework="torch"))[1],
    "open_sharded": lambda tmp, ts: (sharded.save_sharded(tmp / "s", ts, max_shard_size=300),
                                     {n: sharded.open_sharded(tmp / "s", "pt").get_tensor(n)
                                      for n in ts})[1],
    "dcp": dcp_round_trip,
    "dcp-consolidate": dcp_consolidated,
    "from-safetensors": via_safetensors,
    "to-safetensors": to_safetensors,
}
NUMPY_PATHS = {
    "load": lambda tmp, ts: quillstore.load(write_file(tmp, ts)),
    "load-mmap": lambda tmp, ts: quillstore.load(write_file(tmp, ts), mmap=True),
    "numpy.load_file": lambda tmp, ts: qnp.load_file(write_file(tmp, ts, compress=True)),
    "numpy.load-bytes": lambda tmp, ts: qnp.load(qt.save(ts)),
    "safe_open-pread": lambda tmp, ts: safe_open_all(write_file(tmp, ts), "np", backend="pread"),
    "load_sharded-mmap": lambda tmp, ts: (sharded.save_sharded(tmp / "s", ts),
                                          sharded.load_sharded(tmp / "s", mmap=True))[1],
}


@pytest.fixture
def tensors():
    available = {n for n, (attr, _, _) in TYPES.items() if hasattr(torch, attr)}
    return {n: torch_of(n) for n in TYPES if n in available}


@pytest.mark.parametrize("path", TORCH_PATHS)
def test_every_type_through_every_torch_path(tmp_path, tensors, path):
    out = TORCH_PATHS[path](tmp_path, tensors)
    assert set(out) == set(tensors)
    for name in tensors:
        assert same_torch(out[name], name), name


@pytest.mark.parametrize("path", NUMPY_PATHS)
def test_every_type_through_every_numpy_path(tmp_path, tensors, path):
    out = NUMPY_PATHS[path](tmp_path, tensors)
    for name in tensors:
        assert same_numpy(out[name], name), name


def test_mmap_loads_view_the_file_and_f4_in_numpy_is_unpacked(tmp_path, tensors):
    path = write_file(tmp_path, tensors)
    with quillstore.open(str(path)) as f:
        begin = {n: f.info(n)["data_offsets"][0] for n in f.keys()}
    # Views of one mapping: addresses differ exactly as the offsets in the file.
    arrays = quillstore.load(path, mmap=True)
    at = {n: a.ctypes.data - arrays["F8_E4M3"].ctypes.data for n, a in arrays.items()}
    assert {n for n in tensors if at[n] == begin[n] - begin["F8_E4M3"]} == \
        {n for n in tensors if TYPES[n][2] == 1}
    loaded = qt.load_file(path)
    for name in tensors:
        assert loaded[name].data_ptr() - loaded["F8_E4M3"].data_ptr() == \
            begin[name] - begin["F8_E4M3"]


def test_stored_as_u8_in_the_storage_shape_with_the_type_recorded(tmp_path):
    path = write_file(tmp_path, {"f4": torch_of("F4"), "f8": torch_of("F8_E4M3")})
    with quillstore.open(str(path)) as f:
        assert [(f.info(n)["dtype"], f.info(n)["shape"], f.info(n)["metadata"]) for n in f.keys()] \
            == [("U8", [16, 16], {KEY: "F4"}), ("U8", [16, 16], {KEY: "F8_E4M3"})]
    # NumPy's F4 takes a byte per element in memory and half that in a file.
    sharded.save_sharded(tmp_path / "s", {"f4": numpy_of("F4"), "f8": numpy_of("F8_E4M3")},
                         max_shard_size=256)
    assert sharded.read_index(tmp_path / "s").total_size == 512
    assert len(sharded.describe_sharded(tmp_path / "s")["shards"]) == 2


# (key in logical elements); F4 tensors are [16, 32] in logical elements.
SLICES = [slice(1, 3), (Ellipsis, slice(2, 10)), ([3, 0], slice(None, None, 2)),
          (slice(None, None, -1), [7, 1, 9, 15]), (slice(2, 5), slice(1, 4)), (5, -1), [],
          (slice(None), slice(-3, None)), (-2, slice(20, 0, -3))]


@pytest.mark.parametrize("options", [{"backend": "mmap"}, {"backend": "pread"}],
                         ids=["mmap", "pread"])
@pytest.mark.parametrize("key", SLICES, ids=repr)
def test_slices_in_logical_elements(tmp_path, tensors, options, key):
    path = write_file(tmp_path, tensors)
    with quillstore.safe_open(path, "np", **options) as fn, \
            quillstore.safe_open(path, "pt", **options) as fp:
        for name in tensors:
            want = np.array(numpy_of(name)[key])
            part = fn.get_slice(name)
            assert part.get_dtype() == name and part.get_shape() == list(numpy_of(name).shape)
            got = part[key]
            assert got.dtype == want.dtype and got.shape == want.shape
            assert got.tobytes() == want.tobytes()
            if TYPES[name][2] == 1:
                assert same_torch(fp.get_slice(name)[key], name, want.view(np.uint8))
            elif want.ndim and want.shape[-1] % 2 == 0:
                assert same_torch(fp.get_slice(name)[key], name, pack(want.view(np.uint8)))
            else:
                with pytest.raises(ValueError, match="F4 holds its elements in pairs"):
                    fp.get_slice(name)[key]


def decoded_stats(array):
    values = array.astype(np.float64).reshape(-1)
    kept = values[np.isfinite(values)]
    mean = kept.sum() / values.size
    return {"count": values.size, "min": kept.min(), "max": kept.max(), "mean": mean,
            "stddev": math.sqrt(max(np.dot(kept, kept) / values.size - mean * mean, 0)),
            "nnz": int(np.count_nonzero(kept))}


def test_inspect_and_stats_show_the_logical_type_and_decoded_values(tmp_path, tensors):
    path = write_file(tmp_path, tensors)
    shown = json.loads(run_cli("inspect", path, "--json").stdout)["tensors"]
    assert [(t["dtype"], t["shape"]) for t in shown] == \
        [(n, list(numpy_of(n).shape)) for n in tensors]
    stats = json.loads(run_cli("stats", path, "--json").stdout)
    for name in tensors:
        want = decoded_stats(numpy_of(name))
        assert stats[name]["dtype"] == name
        assert {k: stats[name][k] for k in want} == pytest.approx(want, rel=1e-12)
    table = run_cli("stats", path).stdout
    assert "F8_E4M3FNUZ" in table and "F4 " in table


def test_diff_compares_logical_tensors(tmp_path, tensors):
    a = write_file(tmp_path, tensors)
    changed = dict(tensors)
    raw = BYTES.copy()
    raw[0, 1] ^= 0x40
    changed["F8_E5M2"] = torch_of("F8_E5M2", raw)
    qt.save_file(changed, tmp_path / "b.quillstore")
    assert run_cli("diff", a, a).returncode == 0
    proc = run_cli("diff", a, tmp_path / "b.quillstore", "--json")
    assert proc.returncode == 1
    (entry,) = json.loads(proc.stdout)["different"]
    assert entry["name"] == "F8_E5M2" and entry["bytes"] == "differ"
    assert [s["dtype"] for s in entry["stats"]] == ["F8_E5M2", "F8_E5M2"]


@pytest.mark.parametrize("make, message", [
    (lambda: np.zeros(3, ml_dtypes.float4_e2m1fn), "tensor 'x' as F4 of shape [3]"),
    (lambda: np.zeros((), ml_dtypes.float4_e2m1fn), "tensor 'x' as F4 of shape []"),
    (lambda: torch.zeros((), dtype=torch.uint8).view(torch.float4_e2m1fn_x2),
     "tensor 'x' is a scalar"),
])
def test_f4_without_an_even_last_axis_is_refused(tmp_path, make, message):
    if not hasattr(torch, "float4_e2m1fn_x2"):
        pytest.skip("this torch has no float4_e2m1fn_x2")
    with pytest.raises(TypeError, match=re.escape(f"quillstore: {message}")):
        quillstore.save(tmp_path / "x.qs", {"x": make()})
    assert not (tmp_path / "x.qs").exists()


def test_the_reserved_key_and_records_this_version_cannot_follow(tmp_path):
    with pytest.raises(ValueError, match=f"uses the key '{KEY}', which quillstore reserves"):
        quillstore.save(tmp_path / "x.qs", {"x": np.zeros(2)}, tensor_metadata={"x": {KEY: "F4"}})
    assert not (tmp_path / "x.qs").exists()
    # Written through the extension, which takes any metadata.
    for dtype, size, value in (("U8", 2, "F6_E2M3"), ("F32", 8, "F8_E4M3")):
        quillstore.save_file(str(tmp_path / "x.qs"), [("x", dtype, [2], bytes(size), {KEY: value})])
        with pytest.raises(quillstore.QuillStoreError, match=re.escape(
                f"tensor 'x' ({dtype} [2]) names the element type '{value}', which quillstore "
                "cannot restore")):
            quillstore.load(tmp_path / "x.qs")


def test_npz_refuses_fp8_by_name(tmp_path):
    path = write_file(tmp_path, {"w": torch_of("F8_E4M3")})
    proc = run_cli("convert", path, tmp_path / "w.npz")
    assert proc.returncode == 2
    assert "tensor 'w' is float8_e4m3fn, which .npy/.npz files cannot hold" in proc.stderr


# Two checkpoints of one tensor each whose values differ by exactly 1.0 in one place,
# with a NaN where the type has one: A's values, B's, NaNs, lowest and highest.
MEASURED = {
    "F8_E4M3": ([0.5, 1.0, math.nan, -2.0, 448.0], [0.5, 2.0, math.nan, -2.0, 448.0]),
    "F8_E5M2": ([0.5, 1.0, math.nan, -2.0, 57344.0], [0.5, 2.0, math.nan, -2.0, 57344.0]),
    "F4": ([0.5, 1.0, -2.0, 6.0], [0.5, 2.0, -2.0, 6.0]),
}


def save_logical(where, kind, name, values):
    array = np.array(values, dtype=getattr(ml_dtypes, TYPES[name][1]))
    if kind == "sharded":
        sharded.save_sharded(where, {"w": array})
    else:
        quillstore.save(where, {"w": array}, compress=kind == "compressed")
    return where


@pytest.mark.parametrize("kind", ["plain", "compressed", "sharded"])
@pytest.mark.parametrize("name", MEASURED)
def test_every_measure_decodes_the_logical_values(tmp_path, name, kind):
    from quillstore.report import build
    values_a, values_b = MEASURED[name]
    a = save_logical(tmp_path / "a", kind, name, values_a)
    b = save_logical(tmp_path / "b", kind, name, values_b)
    finite = [v for v in values_a if not math.isnan(v)]
    nans = len(values_a) - len(finite)

    (row,) = build(a, b, bins=4)["tensors"]
    assert (row["dtype"], row["a"]["nan"], row["a"]["lo"], row["a"]["hi"]) == \
        (name, nans, min(finite), max(finite))
    assert sum(row["a"]["counts"]) == len(finite)
    assert (row["change"]["max_abs_diff"], row["change"]["changed"]) == (1.0, 1)

    hist = json.loads(run_cli("stats", a, "--hist", "--json", "--bins", "4").stdout)["w"]
    assert (hist["dtype"], hist["nan"], hist["edges"][0], hist["edges"][-1]) == \
        (name, nans, min(finite), max(finite))
    line = run_cli("stats", a, "--hist").stdout.splitlines()[1]
    assert line.split()[:2] == ["w", name] and line.endswith("1 NaN" if nans else "")
    summary = run_cli("diff", a, b, "--summary", "--json")
    assert summary.returncode == 1
    assert json.loads(summary.stdout)["tensors"][0]["max_abs_diff"] == 1.0
    stats = json.loads(run_cli("stats", a, "--json").stdout)["w"]
    assert (stats["dtype"], stats["min"], stats["max"]) == (name, min(finite), max(finite))
    entry = json.loads(run_cli("diff", a, b, "--json").stdout)["different"][0]
    assert [s["max"] for s in entry["stats"]] == [max(finite), max(finite)]


@pytest.mark.parametrize("edges", [[-1.0, 0.0, 0.5, 1.0], [-448.0, 0.0, 448.0], [2.0, 2.0]],
                         ids=["around-zero", "e4m3-range", "one-point"])
def test_histograms_and_comparisons_count_as_the_core_does_on_the_values(tmp_path, tensors,
                                                                          edges):
    """Every bit pattern of every type, counted as the core counts the same values
    given as float32, and compared with its reverse the same way."""
    import _qsengine
    from quillstore._reader import Reader
    a = write_file(tmp_path, tensors)
    flipped = {n: torch_of(n, BYTES[::-1].copy()) for n in tensors}
    qt.save_file(flipped, tmp_path / "b.quillstore")
    with Reader(a) as ra, Reader(tmp_path / "b.quillstore", mapping=False) as rb:
        for name in tensors:
            values = numpy_of(name).astype(np.float32)
            assert ra.histogram(name, edges) == \
                _qsengine.histogram_values("F32", values.tobytes(), edges), name
            other = numpy_of(name, BYTES[::-1].copy()).astype(np.float32)
            assert ra.compare(name, rb, name) == pytest.approx(_qsengine.compare_values(
                "F32", values.tobytes(), "F32", other.tobytes()), rel=1e-12), name
