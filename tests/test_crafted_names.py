"""Names crafted to collide under a fixed, public string hash cost what
ordinary names do, when opening and when saving.

The names collide in full under the 64-bit hash the C++ standard library of
GCC uses for strings (a multiply-xor hash over 8-byte blocks with a fixed
seed). Its per-block step h -> (h ^ mix(block)) * M is invertible, so from any
state a second block can be solved for that lands on a chosen state; keeping
only solutions that are printable ASCII gives valid names. Chaining two such
two-block positions multiplies the choices: 283 * 283 names of 32 bytes that
all share one hash value. A table keyed by that hash would compare each new
name with every earlier one."""
import os
import time

import numpy as np
import pytest

import _quillstore as qs
from conftest import canonical_header, make_file

MUL = 0xC6A4A7935BD1E995
MUL_INV = pow(MUL, -1, 1 << 64)
SEED = 0xC70F6907
COUNT = 80_000
CHOICES = 283  # per position; 283 ** 2 >= COUNT
ALLOWED = np.array([c for c in range(0x20, 0x7F) if c not in b'"\\'], dtype=np.uint8)
M64 = (1 << 64) - 1


def fixed_hash(data):
    """The old hash of `data`, modelled in Python (full blocks only)."""
    assert len(data) % 8 == 0
    h = SEED ^ (len(data) * MUL & M64)
    for i in range(0, len(data), 8):
        k = int.from_bytes(data[i:i + 8], "little") * MUL & M64
        h = (h ^ ((k ^ (k >> 47)) * MUL & M64)) * MUL & M64
    h = (h ^ (h >> 47)) * MUL & M64
    return h ^ (h >> 47)


def _mix(k):
    k = k * np.uint64(MUL)
    return (k ^ (k >> np.uint64(47))) * np.uint64(MUL)


def _unmix(v):
    # x ^ (x >> 47) is its own inverse on 64 bits.
    v = v * np.uint64(MUL_INV)
    return (v ^ (v >> np.uint64(47))) * np.uint64(MUL_INV)


def _step(h, block):
    return (h ^ _mix(block)) * np.uint64(MUL)


def _blocks(rng, n):
    return rng.choice(ALLOWED, size=(n, 8)).view("<u8").reshape(n)


def _segments(rng, state):
    """CHOICES printable 16-byte segments that all take `state` to one state."""
    state = np.uint64(state)
    first = _blocks(rng, 1)
    target = _step(_step(state, first), _blocks(rng, 1))[0]
    found = []
    while sum(len(f) for f in found) < CHOICES:
        a = _blocks(rng, 1 << 18)
        b = _unmix(_step(state, a) ^ (target * np.uint64(MUL_INV)))
        ok = np.isin(b.view(np.uint8).reshape(-1, 8), ALLOWED).all(axis=1)
        found.append(np.stack([a[ok], b[ok]], axis=1).astype("<u8").view(np.uint8)
                     .reshape(-1, 16))
    return [bytes(s) for s in np.concatenate(found)[:CHOICES]], int(target)


def colliding_names():
    rng = np.random.default_rng(2024)
    with np.errstate(over="ignore"):
        state = SEED ^ (32 * MUL & M64)
        first, state = _segments(rng, state)
        second, _ = _segments(rng, state)
    names = [(x + y).decode() for x in first for y in second][:COUNT]
    return names


def ordinary_names():
    return [f"model.layers.{i // 8:05d}.attn.weight{i % 8:02d}" for i in range(COUNT)]


def file_bytes(names):
    return make_file(canonical_header([(n, "U8", [0], 0, 0, {}) for n in names]))


def best_of(rounds, fn):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


@pytest.fixture(scope="module")
def names():
    crafted = colliding_names()
    ordinary = ordinary_names()
    assert len(set(crafted)) == COUNT and len({len(n) for n in crafted + ordinary}) == 1
    assert {fixed_hash(n.encode()) for n in crafted[::997]} == {fixed_hash(crafted[0].encode())}
    return {"crafted": crafted, "ordinary": ordinary}


def test_colliding_names_open_like_ordinary_ones(tmp_path, names):
    paths = {}
    for kind, ns in names.items():
        paths[kind] = tmp_path / f"{kind}.quillstore"
        paths[kind].write_bytes(file_bytes(ns))
    took = {kind: [] for kind in paths}
    for _ in range(3):  # interleaved, so load on the machine hits both alike
        for kind, path in paths.items():
            took[kind].append(best_of(1, lambda: qs.QsFile(str(path))))
    f = qs.QsFile(str(paths["crafted"]))
    assert f.keys() == names["crafted"]
    for n in names["crafted"][::4999]:
        assert f.get_bytes(n) == b""
    assert min(took["crafted"]) < 3 * min(took["ordinary"]), took


def test_colliding_names_save_like_ordinary_ones(tmp_path, names):
    took = {}
    for kind, ns in names.items():
        tensors = [(n, "U8", [0], b"", {}) for n in ns]
        path = str(tmp_path / f"{kind}.quillstore")
        took[kind] = best_of(1, lambda: qs.save_file(path, tensors))
        assert os.path.getsize(path) == len(file_bytes(ns))
    assert took["crafted"] < 3 * took["ordinary"] + 0.1, took
