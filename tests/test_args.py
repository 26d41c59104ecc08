"""Argument values every entry point reads the same way: framework names,
devices and sizes."""
import numpy as np
import pytest

import quillstore
from quillstore.sharded import load_sharded, open_sharded, parse_size, save_sharded


@pytest.mark.parametrize("size, expected", [
    (1000, 1000), ("500MB", 500 * 10**6), ("5GB", 5 * 10**9), ("1.5GiB", 3 * 2**29),
    ("10 kb", 10_000), ("64KiB", 65536),
    # Exactly, where a float product would be a byte short.
    ("4611686019gb", 4611686019 * 10**9), ("9007199254740993", 2**53 + 1),
])
def test_parse_size(size, expected):
    assert parse_size(size) == expected


@pytest.mark.parametrize("size, error", [
    ("5 parsecs", ValueError), ("", ValueError), (0, ValueError), ("-1MB", ValueError),
    (True, TypeError), (1.5, TypeError), ("9" * 5000 + "TB", ValueError),
])
def test_parse_size_refuses(size, error):
    with pytest.raises(error):
        parse_size(size)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    d = tmp_path_factory.mktemp("args")
    quillstore.save(d / "f.quillstore", {"a": np.arange(3.0)})
    save_sharded(d / "ckpt", {"a": np.arange(3.0)})
    return d


ENTRY_POINTS = {
    "safe_open": lambda d, **kw: quillstore.safe_open(d / "f.quillstore", **kw),
    "open_sharded": lambda d, **kw: open_sharded(d / "ckpt", **kw),
    "load_sharded": lambda d, **kw: load_sharded(d / "ckpt", **kw),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("kwargs, error, message", [
    ({"framework": "mxnet"}, ValueError,
     "quillstore: unknown framework 'mxnet' "
     "(use 'numpy', 'np', 'torch', 'pt', 'pytorch', 'flax', 'jax', 'paddle', 'tensorflow', 'tf' or 'mlx')"),
    ({"framework": 1}, TypeError, "quillstore: a framework is a str, not int"),
    ({"framework": "np", "device": "cuda"}, ValueError,
     "quillstore: NumPy arrays live on the cpu, not 'cuda'"),
])
def test_every_entry_point_refuses_the_same_values_at_once(saved, entry, kwargs, error, message):
    # Refused when called, before any tensor is touched: not a file problem.
    with pytest.raises(error) as e:
        ENTRY_POINTS[entry](saved, **kwargs)
    assert type(e.value) is error and str(e.value) == message
