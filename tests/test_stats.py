"""Tensor statistics: per-type decoding, skipping, extremes, sums and finish rules.

Every result is compared exactly (NaN equals NaN, -0.0 differs from 0.0) with
either a hand-worked value or an independent element-by-element decoder that
adds in storage order.
"""
import json
import math
import struct
import subprocess

import numpy as np
import pytest

import _quillstore
from _quillstore import QsFile, QuillStoreError
from conftest import canonical_header, make_file

NAN = math.nan
INF = math.inf
KEYS = ["dtype", "shape", "nbytes", "count", "min", "max", "mean", "stddev", "nnz"]
SIZES = {"BOOL": 1, "U8": 1, "I8": 1, "U16": 2, "I16": 2, "F16": 2, "BF16": 2, "I32": 4,
         "U32": 4, "F32": 4, "I64": 8, "U64": 8, "F64": 8, "C64": 8, "C128": 16}
INT_FORMATS = {"U8": "B", "I8": "b", "U16": "H", "I16": "h", "I32": "i", "U32": "I",
               "I64": "q", "U64": "Q"}


# --- the independent reference ---------------------------------------------

def half_value(h):
    """IEEE half-precision bits to their exact value, from the bit fields."""
    sign = -1.0 if h & 0x8000 else 1.0
    e = (h >> 10) & 0x1F
    f = h & 0x3FF
    if e == 0:
        return sign * math.ldexp(f, -24) if f else math.copysign(0.0, sign)
    if e == 31:
        return sign * INF if f == 0 else NAN
    return sign * math.ldexp(1024 + f, e - 25)


def decode(dtype, data):
    """Yields (value, non_zero) per element, value None when the element is skipped."""
    size = SIZES[dtype]
    for off in range(0, len(data), size):
        raw = data[off:off + size]
        if dtype == "BOOL":
            yield (1.0 if raw[0] else 0.0), raw[0] != 0
        elif dtype in INT_FORMATS:
            x = struct.unpack("<" + INT_FORMATS[dtype], raw)[0]
            yield float(x), x != 0  # float() of an int rounds to nearest
        elif dtype in ("C64", "C128"):
            re, im = struct.unpack("<2f" if dtype == "C64" else "<2d", raw)
            m = re * re + im * im
            v = math.sqrt(m) if not math.isnan(m) else NAN
            yield (v if math.isfinite(v) else None), m != 0
        else:
            if dtype == "F16":
                v = half_value(struct.unpack("<H", raw)[0])
            elif dtype == "BF16":
                v = struct.unpack("<f", b"\0\0" + raw)[0]
            else:
                v = struct.unpack("<f" if dtype == "F32" else "<d", raw)[0]
            yield (v if math.isfinite(v) else None), v != 0


def reference(dtype, shape, data):
    total, total_sq, lo, hi, nnz = 0.0, 0.0, INF, -INF, 0
    for v, non_zero in decode(dtype, data):
        if v is None:
            continue
        total += v
        total_sq += v * v
        if v < lo:
            lo = v
        if v > hi:
            hi = v
        nnz += bool(non_zero)
    count = math.prod(shape)
    mean = variance = 0.0
    if count:
        mean = total / float(count)
        variance = total_sq / float(count) - mean * mean
    stddev = math.sqrt(variance) if variance >= 0 else 0.0
    if dtype == "BOOL":
        if count == 0:
            lo = hi = 0.0
    elif not math.isfinite(lo) and not math.isfinite(hi):
        lo = hi = NAN
    return {"dtype": dtype, "shape": list(shape), "nbytes": len(data), "count": count,
            "min": lo, "max": hi, "mean": mean, "stddev": stddev, "nnz": nnz}


# --- helpers ------------------------------------------------------------------

def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return type(a) is type(b) and a == b


def assert_stats(got, want):
    assert list(got) == KEYS
    bad = {k: (got[k], want[k]) for k in KEYS if not same(got[k], want[k])}
    assert not bad, bad


@pytest.fixture
def stats_of(tmp_path):
    """Saves one tensor (optionally compressed) and returns its stats dict."""
    def run(dtype, shape, data, compress=False):
        path = str(tmp_path / "t.quillstore")
        _quillstore.save_file(path, [("t", dtype, list(shape), bytes(data), {})], compress=compress)
        return QsFile(path).stats("t")
    return run


def pack(fmt, values):
    return struct.pack(f"<{len(values)}{fmt}", *values)


def halves(*bits):
    return pack("H", bits)


# --- hand-worked cases --------------------------------------------------------

# (dtype, shape, data, (count, min, max, mean, stddev, nnz))
CASES = {
    "f32 plain": ("F32", [4], pack("f", [1, 2, 3, 4]), (4, 1.0, 4.0, 2.5, math.sqrt(1.25), 4)),
    "nan skipped, counted": ("F32", [2], pack("f", [1, NAN]), (2, 1.0, 1.0, 0.5, 0.5, 1)),
    "only nan and inf": ("F64", [3], pack("d", [NAN, INF, -INF]), (3, NAN, NAN, 0.0, 0.0, 0)),
    "empty f32": ("F32", [0], b"", (0, NAN, NAN, 0.0, 0.0, 0)),
    "empty bool": ("BOOL", [0], b"", (0, 0.0, 0.0, 0.0, 0.0, 0)),
    "empty zero dim": ("C128", [3, 0], b"", (0, NAN, NAN, 0.0, 0.0, 0)),
    "bool 0 2 1": ("BOOL", [3], bytes([0, 2, 1]),
                   (3, 0.0, 1.0, 2 / 3, math.sqrt(2 / 3 - (2 / 3) * (2 / 3)), 2)),
    "bool all true": ("BOOL", [2], bytes([1, 1]), (2, 1.0, 1.0, 1.0, 0.0, 2)),
    "bool all false": ("BOOL", [3], bytes(3), (3, 0.0, 0.0, 0.0, 0.0, 0)),
    "i8 0xff": ("I8", [1], b"\xff", (1, -1.0, -1.0, -1.0, 0.0, 1)),
    "u8 0xff": ("U8", [1], b"\xff", (1, 255.0, 255.0, 255.0, 0.0, 1)),
    "f16 one": ("F16", [], halves(0x3C00), (1, 1.0, 1.0, 1.0, 0.0, 1)),
    "f16 smallest subnormal": ("F16", [], halves(0x0001), (1, 2.0**-24, 2.0**-24, 2.0**-24, 0.0, 1)),
    "f16 inf skipped": ("F16", [2], halves(0x7C00, 0x3C00), (2, 1.0, 1.0, 0.5, 0.5, 1)),
    "f16 negative zero": ("F16", [1], halves(0x8000), (1, -0.0, -0.0, 0.0, 0.0, 0)),
    "bf16 one": ("BF16", [1], halves(0x3F80), (1, 1.0, 1.0, 1.0, 0.0, 1)),
    "c64 3-4-5": ("C64", [1], pack("f", [3, 4]), (1, 5.0, 5.0, 5.0, 0.0, 1)),
    # Single-precision parts are widened before squaring, so nothing overflows.
    "c64 huge parts": ("C64", [1], pack("f", [2.0**127, -2.0**127]),
                       (1, math.sqrt(2.0**255), math.sqrt(2.0**255), math.sqrt(2.0**255), 0.0, 1)),
    "c64 zero": ("C64", [2], pack("f", [3, 4, 0, 0]), (2, 0.0, 5.0, 2.5, 2.5, 1)),
    "zeros first seen": ("F32", [2], pack("f", [0.0, -0.0]), (2, 0.0, 0.0, 0.0, 0.0, 0)),
    "negative zero first": ("F32", [2], pack("f", [-0.0, 0.0]), (2, -0.0, -0.0, 0.0, 0.0, 0)),
    # The two zeros land in different vector lanes; storage order decides.
    "zeros in other lanes": ("F64", [5], pack("d", [5, 7, -0.0, 9, 0.0]),
                             (5, -0.0, 9.0, 4.2, math.sqrt(155 / 5 - 4.2 * 4.2), 3)),
    "max zero first seen": ("F32", [4], pack("f", [-1, 0.0, -2, -0.0]),
                            (4, -2.0, 0.0, -0.75, math.sqrt(5 / 4 - 0.75 * 0.75), 2)),
    "i32 scalar": ("I32", [], pack("i", [-7]), (1, -7.0, -7.0, -7.0, 0.0, 1)),
    # Squares of 1e154 still fit; 1.4e154 squared overflows and is skipped.
    "c128 overflow": ("C128", [2], pack("d", [1e154, 0, 1.4e154, 0]),
                      (2, 1e154, 1e154, 5e153, math.sqrt(1e308 / 2 - 5e153 * 5e153), 1)),
    # Tiny parts square to zero: the value 0.0 takes part but is not non-zero.
    "c128 underflow": ("C128", [1], pack("d", [1e-200, -1e-200]), (1, 0.0, 0.0, 0.0, 0.0, 0)),
    # Sequential addition: 2^53 + 1 rounds back to 2^53 every time.
    "sums in order": ("F64", [5], pack("d", [2.0**53, 1, 1, 1, 1]),
                      (5, 1.0, 2.0**53, 2.0**53 / 5, math.sqrt(2.0**106 / 5 - (2.0**53 / 5) * (2.0**53 / 5)), 5)),
    # The one-pass variance of three 0.1 comes out below zero: stddev 0.0.
    "negative variance": ("F64", [3], pack("d", [0.1] * 3), (3, 0.1, 0.1, (0.1 + 0.1 + 0.1) / 3, 0.0, 3)),
    # A mean of inf gives variance inf - inf = NaN, reported as 0.0.
    "nan variance": ("F64", [2], pack("d", [1e308, 1e308]), (2, 1e308, 1e308, INF, 0.0, 2)),
    "u64 rounding": ("U64", [2], pack("Q", [2**64 - 1, 2**53 + 1]),
                     (2, 2.0**53, 2.0**64, 2.0**63 + 2.0**52, 2.0**63 - 2.0**52, 2)),
    "i64 extremes": ("I64", [2], pack("q", [-2**63, 2**63 - 1]), (2, -2.0**63, 2.0**63, 0.0, 2.0**63, 2)),
}


@pytest.mark.parametrize("dtype,shape,data,expected", CASES.values(), ids=CASES.keys())
def test_worked_cases(stats_of, dtype, shape, data, expected):
    count, lo, hi, mean, stddev, nnz = expected
    got = stats_of(dtype, shape, data)
    assert_stats(got, {"dtype": dtype, "shape": shape, "nbytes": len(data), "count": count,
                       "min": lo, "max": hi, "mean": mean, "stddev": stddev, "nnz": nnz})
    assert_stats(got, reference(dtype, shape, data))


# --- every type against the reference ----------------------------------------

def random_data(dtype, n, kind, rng):
    """n elements of `dtype`: raw random bits, or values with specials mixed in."""
    size = SIZES[dtype]
    if kind == "bits" or dtype in ("BOOL", "U8", "I8", "U16", "I16", "I32", "U32"):
        raw = rng.integers(0, 256, n * size, dtype=np.uint8)
        if dtype == "BOOL":
            raw[rng.random(n) < 0.5] = 0
        return raw.tobytes()
    if dtype in ("I64", "U64"):
        # Mostly beyond 2^53, so the conversions have to round.
        x = rng.integers(0, 2**64, n, dtype=np.uint64)
        x[::3] >>= np.uint64(rng.integers(0, 64))
        return x.tobytes()
    specials = np.array([0.0, -0.0, NAN, INF, -INF, 1.0, -1.0])
    base = rng.standard_normal(n * (2 if dtype in ("C64", "C128") else 1)) * 1e3
    pick = rng.random(base.size) < 0.2
    base[pick] = rng.choice(specials, pick.sum())
    if dtype in ("F32", "C64"):
        return base.astype("<f4").tobytes()
    if dtype == "F16":
        return base.astype("<f2").tobytes()
    if dtype == "BF16":
        return (base.astype("<f4").view("<u4") >> 16).astype("<u2").tobytes()
    return base.astype("<f8").tobytes()


# Lengths around the vector width and the block size of the implementation.
LENGTHS = [0, 1, 2, 3, 4, 5, 7, 2047, 2048, 2049, 4099, 9001]


@pytest.mark.parametrize("kind", ["bits", "values"])
@pytest.mark.parametrize("dtype", list(SIZES))
def test_matches_reference(tmp_path, dtype, kind):
    rng = np.random.default_rng(sorted(SIZES).index(dtype) * 2 + (kind == "bits"))
    tensors = [(f"n{n}", dtype, [n], random_data(dtype, n, kind, rng), {}) for n in LENGTHS]
    path = str(tmp_path / "t.quillstore")
    _quillstore.save_file(path, tensors)
    got = QsFile(path).all_stats()
    assert list(got) == [t[0] for t in tensors]
    for name, _, shape, data, _ in tensors:
        assert_stats(got[name], reference(dtype, shape, data))


# Halfway cases and neighbours of 64-bit integers that doubles cannot hold.
ROUNDING = {
    "U64": [2**63, 2**63 + 2**10, 2**63 + 2**10 + 1, 2**63 + 3 * 2**10, 2**64 - 2**10,
            2**64 - 2**11, 2**53 + 1, 2**53 + 3, 2**32 - 1, 2**32, 2**32 + 1, 2**54 + 2],
    "I64": [-2**63, -(2**53 + 1), -(2**53 + 3), 2**62 + 2**9, 2**62 + 3 * 2**9, 2**63 - 1,
            2**53 + 1, -1, 0, 2**63 - 2**10, 2**63 - 2**9, -(2**63 - 2**9)],
}


@pytest.mark.parametrize("dtype", ROUNDING)
def test_64_bit_integers_round_to_nearest_even(tmp_path, dtype):
    values = ROUNDING[dtype]
    fmt = INT_FORMATS[dtype]
    # Each value alone, so min and max show its conversion, and all together.
    tensors = [(f"v{i}", dtype, [1], pack(fmt, [v]), {}) for i, v in enumerate(values)]
    tensors.append(("all", dtype, [len(values)], pack(fmt, values), {}))
    path = str(tmp_path / "r.quillstore")
    _quillstore.save_file(path, tensors)
    got = QsFile(path).all_stats()
    for i, v in enumerate(values):
        assert got[f"v{i}"]["min"] == float(v)
    assert_stats(got["all"], reference(dtype, [len(values)], tensors[-1][3]))


def test_signed_zeros_across_lanes_and_blocks(tmp_path):
    # Only zeros and positives: min is whichever zero came first, wherever the
    # zeros of both signs fall relative to lanes and blocks.
    rng = np.random.default_rng(7)
    tensors = []
    for i, first in enumerate([5, 2048, 3001, 6000]):
        x = np.abs(rng.standard_normal(7000)) + 1
        x[first] = -0.0 if i % 2 else 0.0
        later = rng.integers(first + 1, 7000, 20)
        x[later] = rng.choice([0.0, -0.0], 20)
        tensors.append((f"t{i}", "F32", [7000], x.astype("<f4").tobytes(), {}))
        tensors.append((f"neg{i}", "F64", [7000], (-x).astype("<f8").tobytes(), {}))
    path = str(tmp_path / "z.quillstore")
    _quillstore.save_file(path, tensors)
    got = QsFile(path).all_stats()
    for name, dtype, shape, data, _ in tensors:
        assert_stats(got[name], reference(dtype, shape, data))


@pytest.mark.parametrize("dtype", ["F16", "BF16"])
def test_every_16_bit_pattern(tmp_path, dtype):
    # One scalar per pattern, so each decoded value shows in min and max, plus
    # all patterns in one tensor.
    tensors = [(f"{h:04x}", dtype, [], halves(h), {}) for h in range(65536)]
    tensors.append(("all", dtype, [65536], halves(*range(65536)), {}))
    path = str(tmp_path / "h.quillstore")
    _quillstore.save_file(path, tensors)
    got = QsFile(path).all_stats()
    for name, _, shape, data, _ in tensors:
        assert_stats(got[name], reference(dtype, shape, data))
    if dtype == "F16":
        assert got["0001"]["min"] == 2.0**-24
        assert got["03ff"]["min"] == 1023 * 2.0**-24
        assert got["7bff"]["max"] == 65504.0
        assert got["fc00"]["count"] == 1 and math.isnan(got["fc00"]["min"])


def test_unaligned_tensor_ranges(tmp_path):
    # Ranges need not be aligned to the element size.
    rng = np.random.default_rng(3)
    entries, blob = [], b""
    for i, (dtype, n) in enumerate([("F64", 9), ("C128", 5), ("F16", 11), ("I64", 6), ("F32", 13)]):
        blob += bytes(2 * i + 1)
        data = random_data(dtype, n, "values", rng)
        entries.append((f"t{i}", dtype, [n], len(blob), len(blob) + len(data), {}))
        blob += data
    path = tmp_path / "u.quillstore"
    path.write_bytes(make_file(canonical_header(entries), blob))
    f = QsFile(str(path))
    for name, dtype, shape, begin, end, _ in entries:
        assert_stats(f.stats(name), reference(dtype, shape, blob[begin:end]))


# --- file-level behaviour -----------------------------------------------------

def test_compressed_file_gives_the_same_stats(stats_of):
    data = random_data("F32", 5000, "values", np.random.default_rng(11))
    plain = stats_of("F32", [50, 100], data)
    assert_stats(stats_of("F32", [50, 100], data, compress=True), plain)
    assert_stats(plain, reference("F32", [50, 100], data))


def test_all_stats_in_file_order(tmp_path):
    tensors = [("z", "U16", [2, 2], pack("H", [1, 2, 3, 65535]), {}),
               ("a", "BOOL", [0], b"", {}),
               ("m", "C64", [], pack("f", [-3, 4]), {})]
    path = str(tmp_path / "o.quillstore")
    _quillstore.save_file(path, tensors)
    f = QsFile(path)
    got = f.all_stats()
    assert list(got) == ["z", "a", "m"]
    for name, dtype, shape, data, _ in tensors:
        assert_stats(got[name], reference(dtype, shape, data))
        assert_stats(f.stats(name), got[name])


def test_empty_file_and_missing_name(tmp_path):
    path = str(tmp_path / "e.quillstore")
    _quillstore.save_file(path, [])
    f = QsFile(path)
    assert f.all_stats() == {}
    with pytest.raises(QuillStoreError) as exc:
        f.stats("w")
    assert str(exc.value) == "quillstore: tensor 'w' not found in file"


# --- headers that disagree with their bytes (only reachable from C++) --------

def probe(tools, dtype, nbytes, *dims):
    out = subprocess.run([str(tools / "stats_probe"), dtype, str(nbytes), *map(str, dims)],
                         capture_output=True, check=True, timeout=60).stdout
    got = json.loads(out)
    if "error" in got:
        return got["error"]
    return {k: int(v) if k in ("nbytes", "count", "nnz") else float.fromhex(v)
            for k, v in got.items()}


def test_range_shorter_than_shape(cpp_tools):
    assert probe(cpp_tools, "F32", 8, 3) == (
        "quillstore: malformed header: stats: tensor has 8 bytes but expected 12")
    assert probe(cpp_tools, "I16", 6, 3) == {"nbytes": 6, "count": 3, "min": 257.0, "max": 257.0,
                                             "mean": 257.0, "stddev": 0.0, "nnz": 3}


@pytest.mark.parametrize("dtype,dims,count", [("U8", (2**63, 2), 0), ("F32", (2**62,), 2**62)])
def test_wrapping_count_reads_nothing(cpp_tools, dtype, dims, count):
    # count * size wraps to 0, matching the empty range: no element is read,
    # and count keeps its own wrapped value.
    got = probe(cpp_tools, dtype, 0, *dims)
    assert math.isnan(got.pop("min")) and math.isnan(got.pop("max"))
    assert got == {"nbytes": 0, "count": count, "mean": 0.0, "stddev": 0.0, "nnz": 0}
