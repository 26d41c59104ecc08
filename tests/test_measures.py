"""histogram(), compare() and compare_values() of the second module: counts
bit-identical to numpy.histogram for every dtype, and the comparison sums
against NumPy in float64."""
import math
import warnings

import ml_dtypes
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _qsengine as qe
from _quillstore import QuillStoreError, save_file

NUMPY = {"BOOL": np.bool_, "U8": np.uint8, "I8": np.int8, "U16": np.uint16, "I16": np.int16,
         "F16": np.float16, "BF16": ml_dtypes.bfloat16, "I32": np.int32, "U32": np.uint32,
         "F32": np.float32, "I64": np.int64, "U64": np.uint64, "F64": np.float64,
         "C64": np.complex64, "C128": np.complex128}
# Random bit patterns convert to NaN and overflow on NumPy's side.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

EDGES_MESSAGE = ("quillstore: histogram edges must be at least two finite numbers, none smaller "
                 "than the one before")


def store(tmp_path, tensors):
    """A file of {name: numpy array}, its dtype names taken from NUMPY."""
    path = str(tmp_path / "m.quillstore")
    names = {np.dtype(v): k for k, v in NUMPY.items()}
    save_file(path, [(n, names[a.dtype], list(a.shape), a.tobytes(), {}) for n, a in
                     tensors.items()])
    return qe.File(path)


def binned(a):
    """The values a histogram bins, as numpy.histogram gets them: complex
    tensors by magnitude (squares added, then the root, as the statistics
    compute it), BF16 widened exactly (NumPy has no such type of its own)."""
    if a.dtype.kind == "c":
        re, im = a.real.astype(np.float64), a.imag.astype(np.float64)
        with np.errstate(over="ignore", invalid="ignore"):
            return np.sqrt(re * re + im * im)
    if a.dtype == ml_dtypes.bfloat16:
        return a.astype(np.float32)
    return a


def expected(a, edges):
    v = binned(a)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # bool converted to uint8
        counts, _ = np.histogram(v, bins=np.asarray(edges, dtype=np.float64))
    f = np.asarray(v, dtype=np.float64).reshape(-1)
    finite = f[np.isfinite(f)]
    return {"counts": counts.tolist(), "below": int((finite < edges[0]).sum()),
            "above": int((finite > edges[-1]).sum()), "nan": int(np.isnan(f).sum()),
            "posinf": int((f == np.inf).sum()), "neginf": int((f == -np.inf).sum()),
            "zeros": int((f == 0).sum())}


def sample(dtype, n, rng):
    """n values of a dtype: random bit patterns (NaN payloads, infinities,
    subnormals, extremes) for the floating types, then a run of ordinary
    values; 0/1 bytes for BOOL."""
    if dtype == "BOOL":
        return rng.integers(0, 2, n).astype(np.bool_)
    t = np.dtype(NUMPY[dtype])
    raw = np.frombuffer(rng.bytes(n * t.itemsize), t).copy()
    if t.kind in "fcV" or dtype == "BF16":
        raw[: n // 2] = (rng.standard_normal(n // 2) * 3).astype(np.float64).astype(t)
        raw[::7] = 0
    return raw


def uniform_edges(a, bins):
    v = np.asarray(binned(a), dtype=np.float64).reshape(-1)
    v = v[np.isfinite(v)]
    return np.linspace(v.min(), v.max(), bins + 1).tolist()


@pytest.mark.parametrize("dtype", list(NUMPY))
def test_counts_match_numpy_for_every_dtype(tmp_path, dtype):
    rng = np.random.default_rng(sorted(NUMPY).index(dtype))
    a = sample(dtype, 4099, rng)  # not a multiple of four: the tail too
    f = store(tmp_path, {"t": a})
    v = np.asarray(binned(a), dtype=np.float64)
    finite = np.unique(v[np.isfinite(v)])
    cases = [
        uniform_edges(a, 64),
        uniform_edges(a, 7),
        # Edges on stored values: every such value sits on an edge.
        finite[:: max(1, len(finite) // 9)].tolist(),
        # A window inside the values: some fall below and above it.
        np.linspace(finite[len(finite) // 4], finite[3 * len(finite) // 4], 10).tolist(),
        # Equal neighbouring edges (an empty bin), and all edges equal.
        [finite[0], finite[len(finite) // 2], finite[len(finite) // 2], finite[-1]],
        [finite[len(finite) // 2]] * 3,
    ]
    for edges in cases:
        assert qe.histogram(f, "t", edges) == expected(a, edges), edges
        assert qe.histogram_values(dtype, a.tobytes(), edges) == expected(a, edges), edges


@settings(max_examples=200, deadline=None)
@given(values=st.lists(st.floats(width=32), max_size=40),
       cuts=st.lists(st.floats(-1e6, 1e6, width=32) | st.sampled_from([0.0, -0.0, 1.0, -1.0]),
                     min_size=2, max_size=8),
       bins=st.integers(1, 40), dtype=st.sampled_from(["F32", "F16", "BF16", "F64"]))
def test_counts_match_numpy_for_random_values_and_edges(tmp_path_factory, values, cuts, bins,
                                                        dtype):
    a = np.array(values, dtype=np.float32).astype(NUMPY[dtype])
    f = store(tmp_path_factory.mktemp("p"), {"t": a})
    v = np.asarray(binned(a), dtype=np.float64)
    finite = v[np.isfinite(v)]
    # Explicit edges drawn anywhere, and evenly spaced ones over the values
    # (the arithmetic path), ending on values.
    edge_sets = [sorted(cuts)]
    if finite.size:
        edge_sets.append(np.linspace(finite.min(), finite.max(), bins + 1).tolist())
    for edges in edge_sets:
        assert qe.histogram(f, "t", edges) == expected(a, edges)


@pytest.mark.parametrize("a, edges, counts", [
    (np.zeros(0, np.float32), [0.0, 1.0], [0]),
    (np.full(9, 2.5, np.float32), [2.0, 3.0], [9]),
    (np.full(9, 2.5, np.float32), [2.5, 2.5], [9]),
    (np.full((3, 3), 7, np.int64), [6.5, 7.0, 7.5], [0, 9]),
    (np.array([np.nan, np.inf, -np.inf, 1.0], np.float64), [0.0, 2.0], [1]),
], ids=["empty", "constant", "constant-on-degenerate-edges", "constant-int-on-edge",
        "non-finite"])
def test_empty_constant_and_non_finite(tmp_path, a, edges, counts):
    f = store(tmp_path, {"t": a})
    got = qe.histogram(f, "t", edges)
    assert got == expected(a, edges)
    assert got["counts"] == counts


@pytest.mark.parametrize("edges, error, message", [
    ([1.0], ValueError, EDGES_MESSAGE),
    ([], ValueError, EDGES_MESSAGE),
    ([0.0, math.nan], ValueError, EDGES_MESSAGE),
    ([0.0, math.inf], ValueError, EDGES_MESSAGE),
    ([1.0, 0.0], ValueError, EDGES_MESSAGE),
    (3.0, TypeError, "argument 'edges': expected a sequence of numbers"),
    ([0.0, "1"], TypeError, "must be real number, not str"),
])
def test_refused_edges(tmp_path, edges, error, message):
    f = store(tmp_path, {"t": np.arange(4, dtype=np.float32)})
    with pytest.raises(error) as exc:
        qe.histogram(f, "t", edges)
    assert str(exc.value) == message


def test_histogram_of_a_missing_tensor_or_a_closed_file(tmp_path):
    f = store(tmp_path, {"t": np.arange(4, dtype=np.float32)})
    with pytest.raises(QuillStoreError) as exc:
        qe.histogram(f, "nope", [0, 1])
    assert exc.value.kind == "TensorNotFound"
    with pytest.raises(TypeError) as exc:
        qe.histogram("m.quillstore", "t", [0, 1])
    assert str(exc.value) == "argument 'file': 'str' object cannot be converted to '_qsengine.File'"
    f.close()
    with pytest.raises(ValueError) as exc:
        qe.histogram(f, "t", [0, 1])
    assert str(exc.value) == "quillstore: the file is closed"


# --- comparisons ---

def reference(a, b):
    """The comparison's figures in float64 by NumPy, complex by its parts."""
    a, b = binned_parts(a), binned_parts(b)
    keep = np.isfinite(a).all(axis=-1) & np.isfinite(b).all(axis=-1)
    differ = ((a != b) & ~(np.isnan(a) & np.isnan(b))).any(axis=-1)
    x, y = a[keep], b[keep]
    d = y - x
    mag = np.sqrt((d * d).sum(axis=-1))
    return {"count": len(keep), "skipped": int((~keep).sum()),
            "changed": int(differ.sum()), "diff_sq": float((d * d).sum()),
            "a_sq": float((x * x).sum()), "b_sq": float((y * y).sum()),
            "dot": float((x * y).sum()), "max_abs_diff": float(mag.max()) if mag.size else 0.0}


def binned_parts(a):
    """Each element as a row of its parts in float64: (re, im) or (value,)."""
    a = a.reshape(-1)
    if a.dtype.kind == "c":
        return np.stack([a.real.astype(np.float64), a.imag.astype(np.float64)], axis=-1)
    return a.astype(np.float64)[:, None]


def same(got, want):
    exact = ("count", "skipped", "changed", "max_abs_diff")
    assert {k: got[k] for k in exact} == {k: want[k] for k in exact}
    for k in ("diff_sq", "a_sq", "b_sq", "dot"):  # summed in another order
        assert math.isclose(got[k], want[k], rel_tol=1e-12, abs_tol=1e-300), (k, got[k], want[k])


@pytest.mark.parametrize("a_type, b_type", [
    ("F32", "F32"), ("F16", "F16"), ("BF16", "F32"), ("F64", "F64"), ("I64", "F64"),
    ("U8", "I16"), ("BOOL", "U8"), ("U64", "U64"), ("C64", "C128"), ("C128", "C128"),
])
def test_compare_matches_numpy(tmp_path, a_type, b_type):
    rng = np.random.default_rng(5)
    n = 1027  # an odd count: the padded pair too
    base = rng.standard_normal(n) * 10
    a = base.astype(NUMPY[a_type]) if a_type != "BOOL" else base > 0
    b = (base * 1.5 + rng.standard_normal(n)).astype(NUMPY[b_type]) if b_type != "BOOL" else base > 1
    if a.dtype.kind in "fc" or a_type == "BF16":
        a[3], a[10] = np.nan, np.inf
        b[10], b[20] = np.nan, -np.inf
        b[30] = a[30]  # unchanged
        a[50] = b[50] = np.nan  # equal: unchanged, and left out of the sums
    if a.dtype.kind == "c":
        a[40] = complex(1, np.nan)  # one bad part leaves out the element
    f = store(tmp_path, {"a": a, "b": b})
    want = reference(a, b)
    same(qe.compare(f, "a", f, "b"), want)
    same(qe.compare_values(a_type, a, b_type, b), want)
    same(qe.compare(f, "a", f, "a"), {**reference(a, a)})
    assert qe.compare(f, "a", f, "a")["changed"] == 0


@pytest.mark.parametrize("tensors, message", [
    ({"a": np.zeros(3, np.float32), "b": np.zeros(4, np.float32)},
     "quillstore: cannot compare 'a' (F32, 3 elements) with 'b' (F32, 4 elements): the element "
     "counts must match and both be complex or neither"),
    ({"a": np.zeros(3, np.float32), "b": np.zeros(3, np.complex64)},
     "quillstore: cannot compare 'a' (F32, 3 elements) with 'b' (C64, 3 elements): the element "
     "counts must match and both be complex or neither"),
])
def test_compare_refuses_values_that_do_not_pair(tmp_path, tensors, message):
    f = store(tmp_path, tensors)
    with pytest.raises(ValueError) as exc:
        qe.compare(f, "a", f, "b")
    assert str(exc.value) == message
    a, b = tensors["a"], tensors["b"]
    with pytest.raises(ValueError):
        qe.compare_values("F32", a, "C64" if b.dtype.kind == "c" else "F32", b)


def test_compare_two_files_by_name(tmp_path):
    a = np.arange(6, dtype=np.float32)
    fa = store(tmp_path, {"w": a})
    (tmp_path / "b").mkdir()
    fb = store(tmp_path / "b", {"w": a * 2, "v": a})
    assert qe.compare(fa, "w", fb)["changed"] == 5
    assert qe.compare(fa, "w", fb, "v")["changed"] == 0
    with pytest.raises(QuillStoreError) as exc:
        qe.compare(fa, "w", fb, "x")
    assert exc.value.kind == "TensorNotFound"


@pytest.mark.parametrize("call, error, message", [
    (lambda: qe.compare_values("X9", b"", "F32", b""), ValueError,
     "quillstore: argument 'a_dtype': unknown dtype 'X9'"),
    (lambda: qe.compare_values("F32", b"abc", "F32", b"abcd"), ValueError,
     "quillstore: argument 'a': 3 bytes are not a whole number of F32 elements"),
    (lambda: qe.compare_values("F32", [1.0], "F32", b"abcd"), TypeError,
     "argument 'a': 'list' object cannot be converted to 'bytes-like object'"),
    (lambda: qe.histogram_values("X9", b"", [0, 1]), ValueError,
     "quillstore: argument 'dtype': unknown dtype 'X9'"),
    (lambda: qe.histogram_values("F64", b"abcd", [0, 1]), ValueError,
     "quillstore: argument 'data': 4 bytes are not a whole number of F64 elements"),
    (lambda: qe.histogram_values("F32", b"abcd", [1, 0]), ValueError,
     "quillstore: histogram edges must be at least two finite numbers, none smaller than the "
     "one before"),
])
def test_values_arguments(call, error, message):
    with pytest.raises(error) as exc:
        call()
    assert str(exc.value) == message
