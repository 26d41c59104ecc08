"""The framework modules and safe_open as drop-ins for safetensors' own: the same
signatures, the same exception classes, and a program written for safetensors that
runs unchanged with the import swapped."""
import inspect

import numpy as np
import pytest

import quillstore
import quillstore.numpy as qnp

torch = pytest.importorskip("torch")
safetensors = pytest.importorskip("safetensors")
import safetensors.numpy as snp  # noqa: E402
import safetensors.torch as stt  # noqa: E402

import quillstore.torch as qt  # noqa: E402

OURS = (qnp, qt, quillstore.safe_open)
PEER = (snp, stt, safetensors.safe_open)

FUNCTIONS = [(f"{mod}.{name}", getattr(ours, name), getattr(peer, name))
             for mod, ours, peer, names in [
                 ("numpy", qnp, snp, ["save", "save_file", "load", "load_file"]),
                 ("torch", qt, stt, ["save", "save_file", "load", "load_file", "save_model",
                                     "load_model", "storage_ptr", "storage_size",
                                     "_find_shared_tensors", "_remove_duplicate_names",
                                     "_filter_shared_not_shared", "_is_complete", "_end_ptr"])]
             for name in names]
FUNCTIONS.append(("safe_open", quillstore.safe_open, safetensors.safe_open))


@pytest.mark.parametrize("ours, peer", [f[1:] for f in FUNCTIONS], ids=[f[0] for f in FUNCTIONS])
def test_every_parameter_of_the_peer_is_ours_by_name_kind_and_default(ours, peer):
    mine, theirs = inspect.signature(ours).parameters, inspect.signature(peer).parameters
    positional = [n for n, p in theirs.items() if p.kind != p.KEYWORD_ONLY]
    assert list(mine)[:len(positional)] == positional
    for name, p in theirs.items():
        assert mine[name].kind == p.kind, name
        # The peer's safe_open shows its defaults as "...".
        if p.default is not p.empty and p.default is not Ellipsis:
            assert mine[name].default == p.default, name
    for name in set(mine) - set(theirs):
        assert mine[name].default is not mine[name].empty, name


def test_safe_open_and_its_slices_have_every_method_of_the_peer(tmp_path):
    snp.save_file({"a": np.zeros(2)}, tmp_path / "a.st")
    qnp.save_file({"a": np.zeros(2)}, tmp_path / "a.qs")
    with safetensors.safe_open(tmp_path / "a.st", "np") as p, \
            quillstore.safe_open(tmp_path / "a.qs", "np") as q:
        for theirs, mine in ((p, q), (p.get_slice("a"), q.get_slice("a"))):
            public = {n for n in dir(theirs) if not n.startswith("_")}
            assert public <= set(dir(mine))


class Tied(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = torch.nn.Embedding(6, 4)
        self.head = torch.nn.Linear(4, 6, bias=False)
        self.head.weight = self.embed.weight


def program(np_mod, pt_mod, safe_open, folder):
    """Code written for safetensors' numpy and torch modules and safe_open; what it
    observes, with names sorted (safetensors sorts them, quillstore keeps file order)."""
    seen = {}
    arrays = {"embedding": np.arange(12, dtype=np.float32).reshape(3, 4),
              "ids": np.arange(5, dtype=np.int64), "empty": np.zeros((0, 2), np.float16)}
    np_mod.save_file(tensor_dict=arrays, filename=folder / "a", metadata={"format": "np"})
    for backend in ("mmap", "pread"):
        loaded = np_mod.load_file(filename=folder / "a", backend=backend)
        seen[f"np-{backend}"] = {k: (v.dtype.str, v.tolist()) for k, v in sorted(loaded.items())}
    data = np_mod.save(arrays)
    seen["np-bytes"] = (type(data), sorted((k, v.tolist()) for k, v in np_mod.load(data).items()))

    tensors = {"w": torch.arange(6.0).reshape(2, 3), "h": torch.ones(3, dtype=torch.bfloat16),
               "f8": torch.arange(4, dtype=torch.uint8).view(torch.float8_e4m3fn)}
    pt_mod.save_file(tensors, folder / "t", metadata={"k": "v"})

    def described(ts):
        return sorted((k, str(v.dtype), v.contiguous().view(torch.uint8).tolist())
                      for k, v in ts.items())
    seen["pt"] = described(pt_mod.load_file(folder / "t", device="cpu"))
    seen["pt-bytes"] = described(pt_mod.load(pt_mod.save(tensors, metadata={"k": "v"})))
    with safe_open(filename=folder / "t", framework="pt", device="cpu") as f:
        seen["keys"] = sorted(f.keys()), sorted(f.offset_keys()), f.metadata()
        part = f.get_slice("w")
        seen["slice"] = (part.get_shape(), part.get_dtype(), part[:, 1:].tolist(),
                         list(part[[]].shape), part[1].tolist(), part[..., 2].tolist())
        seen["all"] = described(f.get_tensors())
    try:
        f.get_tensor("w")
        seen["closed"] = False
    except Exception:  # noqa: BLE001 - each library has its own class for it
        seen["closed"] = True
    np_mod.save_file({"a": np.zeros(1)}, folder / "n")
    with safe_open(folder / "n", "np") as f:
        seen["no-metadata"] = f.metadata()

    model, fresh = Tied(), Tied()
    embed_weight = model.embed.weight.detach()
    pt_mod.save_model(model, folder / "m", metadata={"step": "1"})
    with safe_open(folder / "m", "pt") as f:
        seen["model-file"] = sorted(f.keys()), f.metadata()
    missing, unexpected = pt_mod.load_model(fresh, folder / "m")
    seen["model"] = (type(missing), sorted(missing), type(unexpected), unexpected,
                     torch.equal(fresh.head.weight, model.embed.weight),
                     fresh.head.weight is fresh.embed.weight)
    # Frameworks index the groups by names they may lack.
    shared = {"a": embed_weight, "b": embed_weight, "c": torch.ones(2)}
    groups = pt_mod._remove_duplicate_names(shared)
    groups_of_discarded = pt_mod._remove_duplicate_names(shared, discard_names=["a"])
    seen["duplicates"] = (type(groups), dict(groups), groups["c"], dict(groups_of_discarded))
    head, embed = model.head.weight, model.embed.weight
    seen["storage"] = (pt_mod.storage_ptr(head) == pt_mod.storage_ptr(embed),
                       pt_mod.storage_size(embed))
    return seen


def test_a_program_written_for_the_peer_runs_unchanged(tmp_path):
    (tmp_path / "peer").mkdir()
    (tmp_path / "ours").mkdir()
    assert program(*OURS, tmp_path / "ours") == program(*PEER, tmp_path / "peer")


w = torch.arange(10.0)
CAUGHT = [  # (case, call, the class both libraries raise)
    ("missing-np", lambda m, t: m[0].load_file(t / "missing"), FileNotFoundError),
    ("missing-pt", lambda m, t: m[1].load_file(t / "missing"), FileNotFoundError),
    ("missing-safe_open", lambda m, t: m[2](t / "missing", "pt"), FileNotFoundError),
    ("missing-load_model", lambda m, t: m[1].load_model(Tied(), t / "missing"), FileNotFoundError),
    ("directory", lambda m, t: m[2](t, "np"), OSError),
    ("not-a-dict", lambda m, t: m[1].save_file([("a", w)], t / "x"), ValueError),
    ("not-a-tensor", lambda m, t: m[1].save_file({"a": [1, 2]}, t / "x"), ValueError),
    ("sparse", lambda m, t: m[1].save_file({"a": w, "s": w.to_sparse()}, t / "x"), ValueError),
    ("shared", lambda m, t: m[1].save_file({"a": w, "b": w[2:]}, t / "x"), RuntimeError),
    ("shared-bytes", lambda m, t: m[1].save({"a": w, "b": w}), RuntimeError),
    ("name-pt", lambda m, t: m[1].save_file({1: w}, t / "x"), TypeError),
    ("name-np", lambda m, t: m[0].save_file({1: np.zeros(1)}, t / "x"), TypeError),
    ("metadata", lambda m, t: m[0].save_file({"a": np.zeros(1)}, t / "x", {"k": 1}), TypeError),
    ("load-str", lambda m, t: m[0].load("not bytes"), TypeError),
    ("framework", lambda m, t: m[2](t / "x", None), TypeError),
    ("meta-device", lambda m, t: m[1].save_file({"a": torch.zeros(2, device="meta")}, t / "x"),
     RuntimeError),
]


@pytest.mark.parametrize("call, cls", [c[1:] for c in CAUGHT], ids=[c[0] for c in CAUGHT])
def test_what_code_written_for_the_peer_catches(tmp_path, call, cls):
    qnp.save_file({"a": np.zeros(1)}, tmp_path / "x")
    for modules in (PEER, OURS):
        with pytest.raises(cls):
            call(modules, tmp_path)


@pytest.mark.skipif(torch.cuda.is_available(), reason="needs a machine without CUDA")
def test_devices_given_as_int_or_torch_device(tmp_path):
    stt.save_file({"a": torch.ones(2)}, tmp_path / "x.st")
    qt.save_file({"a": torch.ones(2)}, tmp_path / "x.qs")
    assert qt.load_file(tmp_path / "x.qs", device=torch.device("cpu"))["a"].tolist() == [1.0, 1.0]
    # An int is an accelerator's index: torch's own failure here, as with the peer.
    for load, name in ((stt.load_file, "x.st"), (qt.load_file, "x.qs")):
        with pytest.raises(RuntimeError) as exc:
            load(tmp_path / name, device=0)
        assert "Invalid device string" not in str(exc.value)


# Where the peer raises a class of its own (SafetensorError), ours are ValueErrors.
REFUSED = [
    ("framework", lambda t: quillstore.safe_open(t / "x", "mxnet"),
     "quillstore: unknown framework 'mxnet' "
     "(use 'numpy', 'np', 'torch', 'pt', 'pytorch', 'flax', 'jax', 'paddle', 'tensorflow', 'tf' or 'mlx')"),
    ("backend", lambda t: qt.load_file(t / "x", backend="direct"),
     "quillstore: unknown backend 'direct' (use 'mmap' or 'pread')"),
    ("device", lambda t: qt.load_file(t / "x", device="gpu"), "quillstore: unknown device 'gpu'"),
    ("numpy-device", lambda t: quillstore.safe_open(t / "x", "np", device=0),
     "quillstore: NumPy arrays live on the cpu, not 'cuda:0'"),
    ("missing-tensor", lambda t: quillstore.safe_open(t / "x", "np").get_tensor("b"),
     "quillstore: tensor 'b' not found in file ({tmp_path}/x): File does not contain tensor b"),
]


def _closed_handle(module, path):
    with module.safe_open(path, "np") as f:
        pass
    return f


# Failures whose peer wording callers match on: ours carries the peer's words, found by
# running the peer on the same file.
PEER_WORDS = [
    ("missing-get_tensor", lambda m, p: m.safe_open(p, "np").get_tensor("b"),
     "File does not contain tensor b"),
    ("missing-get_slice", lambda m, p: m.safe_open(p, "np").get_slice("b"),
     "File does not contain tensor b"),
    ("missing-pt", lambda m, p: m.safe_open(p, "pt").get_tensor("b"),
     "File does not contain tensor b"),
    ("closed-get_tensor", lambda m, p: _closed_handle(m, p).get_tensor("a"), "File is closed"),
    ("closed-keys", lambda m, p: _closed_handle(m, p).keys(), "File is closed"),
    ("closed-metadata", lambda m, p: _closed_handle(m, p).metadata(), "File is closed"),
]


@pytest.mark.parametrize("call, words", [c[1:] for c in PEER_WORDS],
                         ids=[c[0] for c in PEER_WORDS])
def test_failures_carry_the_words_callers_match_on(tmp_path, call, words):
    snp.save_file({"a": np.zeros(1, np.float32)}, tmp_path / "x.safetensors")
    for module in (safetensors, quillstore):
        with pytest.raises(Exception) as exc:
            call(module, tmp_path / "x.safetensors")
        assert words in str(exc.value), module


@pytest.mark.parametrize("call, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refusals_where_the_peer_has_its_own_class(tmp_path, call, message):
    qnp.save_file({"a": np.zeros(1)}, tmp_path / "x")
    with pytest.raises(ValueError) as exc:
        call(tmp_path)
    assert str(exc.value) == message.format(tmp_path=tmp_path)
