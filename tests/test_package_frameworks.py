"""The JAX, PaddlePaddle, TensorFlow and MLX modules and safe_open in those frameworks:
every dtype each framework holds bit for bit through every path, the peer's files and
signatures, the error for a dtype a framework lacks, the missing-extra message, and
JAX arrays sharded over several devices. A framework that is not installed is skipped."""
import importlib
import inspect
import os
import signal
import subprocess
import sys
import textwrap
from typing import Any, Callable, NamedTuple

import numpy as np
import pytest

import quillstore
import quillstore.numpy as qnp
from quillstore import formats, sharded

ml_dtypes = pytest.importorskip("ml_dtypes")

DTYPES = {
    "BOOL": np.bool_, "U8": np.uint8, "I8": np.int8, "U16": np.uint16, "I16": np.int16,
    "F16": np.float16, "BF16": ml_dtypes.bfloat16, "I32": np.int32, "U32": np.uint32,
    "F32": np.float32, "I64": np.int64, "U64": np.uint64, "F64": np.float64,
    "C64": np.complex64, "C128": np.complex128, "F8_E4M3": ml_dtypes.float8_e4m3fn,
    "F8_E5M2": ml_dtypes.float8_e5m2, "F8_E4M3FNUZ": ml_dtypes.float8_e4m3fnuz,
    "F8_E5M2FNUZ": ml_dtypes.float8_e5m2fnuz, "F8_E8M0": ml_dtypes.float8_e8m0fnu,
    "F4": ml_dtypes.float4_e2m1fn,
}


def sample(dtype, shape=(3, 4)):
    """Random bit patterns of `dtype` (NaN payloads included), valid ones for bool and F4."""
    dt = np.dtype(dtype)
    raw = np.random.default_rng(7).integers(0, 256, size=int(np.prod(shape)) * dt.itemsize,
                                            dtype=np.uint8)
    if dt == np.bool_:
        raw &= 1
    if dt == np.dtype(ml_dtypes.float4_e2m1fn):
        raw &= 0x0F
    return raw.view(dt).reshape(shape)


def _paddle_of(a):
    import paddle
    if a.dtype == ml_dtypes.bfloat16:
        return paddle.to_tensor(a.view(np.uint16))  # paddle's own bfloat16 form
    if a.dtype.name.startswith("float8"):
        t = paddle.to_tensor(a.view(np.uint8))
        return t.view(getattr(paddle, a.dtype.name))
    return paddle.to_tensor(a)


def _mlx_of(a):
    import mlx.core as mx
    if a.dtype == ml_dtypes.bfloat16:
        return mx.array(a.view(np.uint16)).view(mx.bfloat16)
    return mx.array(a)


def _mlx_bytes(t):
    import mlx.core as mx
    return bytes(np.asarray(t.view(mx.uint16) if t.dtype == mx.bfloat16 else t).tobytes())


class Framework(NamedTuple):
    module: str  # quillstore.<module>, and the peer's safetensors.<module>
    imports: str  # the framework's own module
    alias: str  # a name safe_open takes for it
    lacks: tuple[str, ...]  # the file's dtypes it has no type for
    make: Callable[[Any], Any]  # its tensor of a NumPy array
    raw: Callable[[Any], bytes]  # the bytes of its tensor


FRAMEWORKS = {
    "flax": Framework("flax", "jax", "jax", (),
                      lambda a: __import__("jax").numpy.asarray(a),
                      lambda t: np.asarray(t).tobytes()),
    "paddle": Framework("paddle", "paddle", "paddle",
                        ("U16", "U32", "U64", "F8_E4M3FNUZ", "F8_E5M2FNUZ", "F8_E8M0", "F4"),
                        _paddle_of, lambda t: t.numpy().tobytes()),
    "tensorflow": Framework("tensorflow", "tensorflow", "tf", ("F8_E8M0",),
                            lambda a: __import__("tensorflow").convert_to_tensor(a),
                            lambda t: t.numpy().tobytes()),
    "mlx": Framework("mlx", "mlx.core", "mlx",
                     ("C128", "F8_E4M3", "F8_E5M2", "F8_E4M3FNUZ", "F8_E5M2FNUZ", "F8_E8M0",
                      "F4"), _mlx_of, _mlx_bytes),
}


def needs(module):
    """Skips a test whose framework is not installed, or cannot run under ASan."""
    if module == "paddle" and os.environ.get("QS_SANITIZED"):
        pytest.skip("paddle frees memory at exit with a mismatched delete, which ASan reports")
    if module == "mlx.core":
        pytest.importorskip(module, reason="MLX installs only on Apple silicon")
    pytest.importorskip(module, reason=f"{module} is not installed")


@pytest.fixture(params=list(FRAMEWORKS))
def fw(request):
    spec = FRAMEWORKS[request.param]
    needs(spec.imports)
    if spec.module == "flax":
        # 64-bit types need JAX's 64-bit mode; without it they are refused (below).
        jax = importlib.import_module("jax")
        jax.config.update("jax_enable_x64", True)
        yield spec, importlib.import_module("quillstore.flax")
        jax.config.update("jax_enable_x64", False)
        return
    yield spec, importlib.import_module(f"quillstore.{spec.module}")


def held(spec):
    return [d for d in DTYPES if d not in spec.lacks]


def same(spec, a, b):
    return a.dtype == b.dtype and tuple(a.shape) == tuple(b.shape) and spec.raw(a) == spec.raw(b)


def test_every_dtype_round_trips_bit_for_bit_through_every_path(tmp_path, fw):
    spec, mod = fw
    arrays = {d: sample(t) for d, t in DTYPES.items() if d in held(spec)}
    arrays["scalar"] = np.array(3.5, np.float32)
    arrays["empty"] = np.zeros((0, 3), np.float16)
    tensors = {n: spec.make(a) for n, a in arrays.items()}
    path, packed = tmp_path / "t.qs", tmp_path / "z.qs"
    mod.save_file(tensors, path, metadata={"format": spec.module})
    mod.save_file(tensors, packed, checksum=True, compress=True)
    # The file holds each tensor as its own type, whichever framework wrote it.
    stored = quillstore.load(path)
    assert all(stored[n].dtype == a.dtype and stored[n].tobytes() == a.tobytes()
               for n, a in arrays.items())
    loads = {
        "mmap": mod.load_file(path),
        "pread": mod.load_file(path, backend="pread"),
        "compressed": mod.load_file(packed, verify=True),
        "bytes": mod.load(mod.save(tensors, {"format": spec.module})),
        "sharded": None,
    }
    sharded.save_sharded(tmp_path / "ckpt", arrays, max_shard_size=200)
    loads["sharded"] = sharded.load_sharded(tmp_path / "ckpt", framework=spec.alias)
    with quillstore.safe_open(path, spec.alias) as f:
        assert f.metadata() == {"format": spec.module}
        loads["get_tensor"] = {n: f.get_tensor(n) for n in f.keys()}
        loads["get_tensors"] = f.get_tensors()
        rows = {n: f.get_slice(n)[1:, ::2] for n in held(spec)}
    for how, out in loads.items():
        assert list(out) == list(arrays), how
        bad = [n for n in arrays if not same(spec, out[n], tensors[n])]
        assert not bad, (how, bad)
    assert all(same(spec, rows[n], spec.make(arrays[n][1:, ::2])) for n in rows)


def test_loaded_tensors_are_independent_of_the_file_and_of_each_other(tmp_path, fw):
    spec, mod = fw
    a = np.arange(12, dtype=np.float32).reshape(3, 4)
    mod.save_file({"a": spec.make(a)}, tmp_path / "t.qs")
    with quillstore.safe_open(tmp_path / "t.qs", spec.alias) as f:
        first, second = f.get_tensor("a"), f.get_tensor("a")
    if spec.module == "paddle":  # the one framework here whose tensors are written in place
        first.fill_(7.0)
        loaded = mod.load_file(tmp_path / "t.qs")["a"]
        loaded.fill_(9.0)
    mod.save_file({"a": spec.make(a + 1)}, tmp_path / "t.qs")
    assert spec.raw(second) == a.tobytes()
    assert spec.raw(mod.load_file(tmp_path / "t.qs")["a"]) == (a + 1).tobytes()


def test_a_dtype_the_framework_lacks_is_refused_naming_tensor_and_dtype(tmp_path, fw):
    spec, mod = fw
    if not spec.lacks:
        pytest.skip(f"{spec.module} holds every dtype (JAX's 64-bit mode: its own test)")
    name = spec.lacks[0]
    qnp.save_file({"w": sample(DTYPES[name])}, tmp_path / "t.qs")
    framework = {"paddle": "PaddlePaddle", "tensorflow": "TensorFlow", "mlx": "MLX"}[spec.module]
    version = importlib.import_module(spec.imports).__version__
    message = (f"quillstore: tensor 'w' is {name}, for which {framework} {version} has no "
               "type; read it with framework='numpy'")
    with quillstore.safe_open(tmp_path / "t.qs", spec.alias) as f:
        for read in (lambda: mod.load_file(tmp_path / "t.qs"), lambda: f.get_tensor("w"),
                     lambda: f.get_slice("w")[:1]):
            with pytest.raises(TypeError) as exc:
                read()
            assert str(exc.value) == message


def test_jax_without_64_bit_mode_refuses_64_bit_tensors_instead_of_narrowing(tmp_path):
    jax = pytest.importorskip("jax")
    import quillstore.flax as qf
    assert not jax.config.jax_enable_x64
    qnp.save_file({"w": np.float32([1.5]), "step": np.array(2**40 + 3)}, tmp_path / "t.qs")
    with pytest.raises(TypeError) as exc:
        qf.load_file(tmp_path / "t.qs")
    assert str(exc.value) == (
        "quillstore: tensor 'step' is I64, for which JAX without 64-bit mode has no type; "
        "enable it (jax.config.update('jax_enable_x64', True)) or read it with "
        "framework='numpy'; it is not cut to 32 bits")
    with quillstore.safe_open(tmp_path / "t.qs", "flax") as f:
        assert f.get_tensor("w").tolist() == [1.5]


def _unstorable_cases():
    def jax_int4():
        import jax.numpy as jnp
        return "flax", jnp.zeros(4, jnp.int4), "int4"

    def tf_string():
        import tensorflow as tf
        return "tensorflow", tf.constant(["a"]), "string"

    def paddle_list():
        return "paddle", [1.0, 2.0], "list"

    return [(jax_int4, "jax"), (tf_string, "tensorflow"), (paddle_list, "paddle")]


@pytest.mark.parametrize("case, framework", _unstorable_cases(),
                         ids=["jax-int4", "tf-string", "paddle-list"])
def test_values_a_file_cannot_hold_are_refused_naming_tensor_and_dtype(tmp_path, case,
                                                                        framework):
    needs(framework)
    module, value, shown = case()
    mod = importlib.import_module(f"quillstore.{module}")
    for save in (lambda: mod.save_file({"x": value}, tmp_path / "t.qs"),
                 lambda: mod.save({"x": value})):
        with pytest.raises(quillstore.UnstorableError) as exc:
            save()
        assert str(exc.value).startswith(f"quillstore: tensor 'x' has dtype {shown}, which "
                                         "cannot be stored (supported: ")
    assert not (tmp_path / "t.qs").exists()


# The dtypes every peer module reads and writes (its flax and tensorflow modules go
# through its numpy module, which has no BF16).
COMMON = ["F32", "F16", "I64", "I32", "U8", "BOOL"]


def convert(source, target):
    loaders, metadata = formats.read(source)
    formats.write(target, {n: read() for n, read in loaders.items()}, metadata)


def test_reads_and_writes_what_the_peer_module_does(tmp_path, fw):
    spec, mod = fw
    peer = pytest.importorskip(f"safetensors.{spec.module}")
    tensors = {d: spec.make(sample(DTYPES[d])) for d in COMMON}
    # Each module's bytes, through its own load, give the same tensors.
    ours, theirs = mod.load(mod.save(tensors)), peer.load(peer.save(dict(tensors)))
    assert all(same(spec, ours[n], theirs[n]) for n in tensors)
    # A file either module wrote, converted, loads in the other as the original does.
    peer.save_file(dict(tensors), tmp_path / "p.safetensors", metadata={"a": "b"})
    convert(tmp_path / "p.safetensors", tmp_path / "p.qs")
    mod.save_file(tensors, tmp_path / "q.qs", metadata={"a": "b"})
    convert(tmp_path / "q.qs", tmp_path / "q.safetensors")
    for mine, peers in ((mod.load_file(tmp_path / "p.qs"),
                         peer.load_file(tmp_path / "p.safetensors")),
                        (mod.load_file(tmp_path / "q.qs"),
                         peer.load_file(tmp_path / "q.safetensors"))):
        assert sorted(mine) == sorted(peers) == sorted(tensors)
        assert all(same(spec, mine[n], peers[n]) and same(spec, mine[n], tensors[n])
                   for n in tensors)


def test_every_parameter_of_the_peer_module_is_ours_by_name_kind_and_default(fw):
    spec, mod = fw
    peer = pytest.importorskip(f"safetensors.{spec.module}")
    for function in ("save", "save_file", "load", "load_file"):
        mine = inspect.signature(getattr(mod, function)).parameters
        theirs = inspect.signature(getattr(peer, function)).parameters
        positional = [n for n, p in theirs.items() if p.kind != p.KEYWORD_ONLY]
        assert list(mine)[:len(positional)] == positional, function
        for name, p in theirs.items():
            assert (mine[name].kind, mine[name].default) == (p.kind, p.default), (function, name)
        assert all(mine[n].default is not inspect.Parameter.empty for n in set(mine) - set(theirs))


def test_safe_open_refuses_a_device_the_framework_does_not_have(tmp_path, fw):
    spec, mod = fw
    qnp.save_file({"a": np.zeros(2)}, tmp_path / "t.qs")
    device, message = "gpu:3", "quillstore: unknown device 'gpu:3'"
    if spec.module == "mlx":
        message = "quillstore: MLX arrays live in unified memory: use device 'cpu', not 'gpu:3'"
    with pytest.raises(ValueError) as exc:
        quillstore.safe_open(tmp_path / "t.qs", spec.alias, device=device)
    assert str(exc.value) == message


_BLOCKED = """
import sys
for name in ("jax", "paddle", "tensorflow", "mlx"):
    sys.modules[name] = None  # an import of it fails, as when it is not installed
import quillstore
quillstore.numpy.save_file({"a": __import__("numpy").zeros(2)}, sys.argv[1])
for module, extra, framework in (("flax", "jax", "jax"), ("paddle", "paddle", "paddle"),
                                 ("tensorflow", "tensorflow", "tf"), ("mlx", "mlx", "mlx")):
    for attempt in (lambda: __import__("quillstore." + module),
                    lambda: quillstore.safe_open(sys.argv[1], framework)):
        try:
            attempt()
        except ImportError as exc:
            print(exc)
"""


def test_a_missing_framework_names_the_extra_to_install(tmp_path):
    done = subprocess.run([sys.executable, "-c", "import quillstore.numpy\n" + _BLOCKED,
                           str(tmp_path / "t.qs")], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    expected = []
    for module, package, extra in (("flax", "jax", "jax"), ("paddle", "paddle", "paddle"),
                                   ("tensorflow", "tensorflow", "tensorflow"),
                                   ("mlx", "mlx", "mlx")):
        expected += [f"quillstore: quillstore.{module} needs the package '{package}'; install "
                     f"it with: pip install 'quillstore[{extra}]'"] * 2
    assert done.stdout.splitlines() == expected


_SHARDED = """
import sys
import jax, numpy as np
from jax.sharding import Mesh, NamedSharding, PartitionSpec as P
import quillstore, quillstore.flax as qf

path = sys.argv[1]
assert len(jax.devices()) == 4
mesh = Mesh(np.array(jax.devices()).reshape(2, 2), ("x", "y"))
w = np.arange(64, dtype=np.float32).reshape(8, 8)
b = np.arange(8, dtype=np.int32)
# Split over x and replicated over y: each distinct shard is held twice.
rows = jax.device_put(w, NamedSharding(mesh, P("x", None)))
cols = jax.device_put(w, NamedSharding(mesh, P(None, ("x", "y"))))
full = jax.device_put(b, NamedSharding(mesh, P()))
qf.save_file({"rows": rows, "cols": cols, "full": full}, path)
stored = quillstore.load(path)
assert stored["rows"].tobytes() == stored["cols"].tobytes() == w.tobytes()
assert stored["full"].tobytes() == b.tobytes()
# Written from the shards: no gathered host copy is left cached on the arrays.
assert all(a._npy_value is None for a in (rows, cols))

grid = NamedSharding(mesh, P("x", "y"))
out = qf.load_file(path, sharding=NamedSharding(mesh, P("y")))
assert all(a.sharding.spec == P("y") for a in out.values())
assert np.asarray(out["full"]).tobytes() == b.tobytes()
out = qf.load_file(path, sharding={"rows": grid, "cols": grid})
assert all(a.sharding == grid for a in (out["rows"], out["cols"])) and len(out) == 3
assert [s.data.shape for s in out["rows"].addressable_shards] == [(4, 4)] * 4
assert np.asarray(out["rows"]).tobytes() == w.tobytes()
some = qf.load(qf.save({"w": rows, "b": full}), sharding={"w": grid})
assert some["w"].sharding == grid and some["b"].sharding.device_set == {jax.devices()[0]}
for bad, message in (
        ({"nope": grid}, "quillstore: sharding names tensor 'nope', which the file does not hold"),
        ({"full": grid}, "quillstore: tensor 'full' of shape [8] cannot be placed in ")):
    try:
        qf.load_file(path, sharding=bad)
    except ValueError as exc:
        assert str(exc).startswith(message), str(exc)
    else:
        raise AssertionError(bad)
print("ok")
"""


def test_jax_arrays_sharded_over_devices_are_saved_from_their_shards_and_loaded_into_a_sharding(
        tmp_path):
    pytest.importorskip("jax")
    env = dict(os.environ, XLA_FLAGS="--xla_force_host_platform_device_count=4",
               JAX_PLATFORMS="cpu")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(_SHARDED),
                           str(tmp_path / "s.qs")], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-3000:]


_GUARDED_AFTER_PADDLE = """
import sys, time
sys.path.insert(0, sys.argv[2])
from _quillstore import QsFile, QuillStoreError, save_file
from conftest import shrinking
path = sys.argv[1]
save_file(path, [("big", "U8", [4 << 20], bytes(4 << 20), {})])
f = QsFile(path)
f.get_bytes("big")  # the guard against a file shrinking under its mapping is in place
import paddle  # puts its own crash handler over it
errors = 0
with shrinking(path):
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        for read in (lambda: f.get_bytes("big"), f.get_all_bytes, lambda: f.stats("big")):
            try:
                read()
            except QuillStoreError:
                errors += 1
print("survived")
"""


def test_a_file_shrinking_under_its_mapping_is_an_error_after_paddle_is_imported(tmp_path):
    needs("paddle")
    # Its own process group, so that a hang takes the shrinking child down with it.
    child = subprocess.Popen([sys.executable, "-c", _GUARDED_AFTER_PADDLE, str(tmp_path / "f.qs"),
                              os.path.dirname(__file__)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert (child.returncode, out) == (0, "survived\n"), err[-2000:]
