"""quillstore.torch: every dtype, awkward layouts, zero-copy loads, shared memory, models."""
import pytest

import quillstore

torch = pytest.importorskip("torch")
qt = pytest.importorskip("quillstore.torch")

DTYPES = {
    "BOOL": torch.bool, "U8": torch.uint8, "I8": torch.int8, "U16": torch.uint16,
    "I16": torch.int16, "F16": torch.float16, "BF16": torch.bfloat16, "I32": torch.int32,
    "U32": torch.uint32, "F32": torch.float32, "I64": torch.int64, "U64": torch.uint64,
    "F64": torch.float64, "C64": torch.complex64, "C128": torch.complex128,
}


def sample(dtype, shape=(3, 4)):
    n = torch.Size(shape).numel() * torch.empty(0, dtype=dtype).element_size()
    raw = torch.randint(0, 256, (n,), dtype=torch.uint8, generator=torch.Generator().manual_seed(3))
    if dtype == torch.bool:
        raw &= 1
    return raw.view(dtype).reshape(shape)


def same_bits(a, b):
    return (a.dtype == b.dtype and a.shape == b.shape and
            torch.equal(a.contiguous().reshape(-1).view(torch.uint8),
                        b.contiguous().reshape(-1).view(torch.uint8)))


def test_every_dtype_round_trips(tmp_path):
    tensors = {name: sample(dt) for name, dt in DTYPES.items()}
    qt.save_file(tensors, tmp_path / "t.qs", {"framework": "pt"})
    with quillstore.open(str(tmp_path / "t.qs")) as f:
        assert [f.info(n)["dtype"] for n in f.keys()] == list(DTYPES)
        assert [f.info(n)["torch_dtype"] for n in f.keys()] == [str(d) for d in DTYPES.values()]
    out = qt.load_file(tmp_path / "t.qs")
    assert all(same_bits(out[n], tensors[n]) for n in DTYPES)


@pytest.mark.parametrize("make", [
    lambda: torch.arange(12.).reshape(3, 4).T,
    lambda: torch.arange(60, dtype=torch.int32).reshape(6, 10)[1::2, ::3],
    lambda: torch.arange(3.).expand(4, 3),
    lambda: torch.tensor([1 + 2j, 3 - 4j], dtype=torch.complex64).conj(),
    lambda: -torch.tensor([1 + 2j], dtype=torch.complex128).conj(),
    lambda: torch.tensor(5, dtype=torch.bfloat16),
    lambda: torch.zeros(2, 0, 3),
    lambda: torch.arange(4.).requires_grad_(),
], ids=["transposed", "strided", "expanded", "conj", "neg-conj", "scalar", "empty", "grad"])
def test_awkward_tensors_are_stored_by_value(tmp_path, make):
    value = make()
    qt.save_file({"x": value}, tmp_path / "a.qs")
    out = qt.load_file(tmp_path / "a.qs")["x"]
    assert out.shape == value.shape and out.dtype == value.dtype
    assert torch.equal(out, value.detach().resolve_conj().resolve_neg())


def test_arrays_and_tensors_mix_in_one_save(tmp_path):
    np = pytest.importorskip("numpy")
    quillstore.save(tmp_path / "m.qs", {"t": torch.ones(2, dtype=torch.bfloat16),
                                        "a": np.arange(3, dtype=np.uint16)})
    out = qt.load_file(tmp_path / "m.qs")
    assert out["t"].dtype == torch.bfloat16 and out["a"].tolist() == [0, 1, 2]


def test_load_is_zero_copy_and_private(tmp_path):
    path = tmp_path / "z.qs"
    qt.save_file({"a": torch.arange(3, dtype=torch.uint8), "b": torch.ones(5),
                  "c": torch.zeros(2, 2, dtype=torch.float64)}, path)
    raw = path.read_bytes()
    out = qt.load_file(path)
    with quillstore.open(str(path)) as f:
        begin = {n: f.info(n)["data_offsets"][0] for n in f.keys()}
    for n in ("b", "c"):
        assert out[n].data_ptr() - out["a"].data_ptr() == begin[n] - begin["a"]
    out["b"].add_(1)
    assert path.read_bytes() == raw
    assert torch.equal(qt.load_file(path)["b"], torch.ones(5))


def test_compressed_file_loads_writable_copies(tmp_path):
    path = tmp_path / "c.qs"
    quillstore.save(path, {"a": torch.arange(100)}, compress=True)
    out = qt.load_file(path)["a"]
    out.add_(1)
    assert torch.equal(out, torch.arange(1, 101))


@pytest.mark.parametrize("tensors", [
    lambda w: {"x": w, "y": w},
    lambda w: {"x": w[:6], "y": w[4:]},
    lambda w: {"x": w, "y": w.view(2, 5)[:, 1]},
], ids=["same", "overlap", "inside"])
def test_save_file_refuses_shared_memory(tmp_path, tensors):
    with pytest.raises(RuntimeError, match="share memory; save a model with "
                                           "quillstore.torch.save_model") as exc:
        qt.save_file(tensors(torch.arange(10.)), tmp_path / "s.qs")
    assert isinstance(exc.value, quillstore.QuillStoreError)
    assert not (tmp_path / "s.qs").exists()


@pytest.mark.filterwarnings("ignore:Sparse CSR tensor support is in beta")
@pytest.mark.parametrize("make, layout", [
    (lambda: torch.eye(3).to_sparse(), "torch.sparse_coo"),
    (lambda: torch.eye(3).to_sparse_csr(), "torch.sparse_csr"),
])
def test_sparse_tensors_are_refused_by_layout(tmp_path, make, layout):
    # Beside a dense tensor: the sharing check must not touch the sparse one's storage.
    with pytest.raises(TypeError) as exc:
        qt.save_file({"dense": torch.ones(2), "s": make()}, tmp_path / "s.qs")
    assert isinstance(exc.value, ValueError)
    assert str(exc.value) == (f"quillstore: tensor 's' has layout {layout}; only dense (strided) "
                              "tensors can be stored (use .to_dense())")


def test_disjoint_views_of_one_buffer_are_saved(tmp_path):
    w = torch.arange(10.)
    qt.save_file({"x": w[:5], "y": w[5:]}, tmp_path / "d.qs")
    out = qt.load_file(tmp_path / "d.qs")
    assert torch.equal(torch.cat([out["x"], out["y"]]), w)


class Tied(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = torch.nn.Embedding(10, 4)
        self.head = torch.nn.Linear(4, 10, bias=False)
        self.head.weight = self.embed.weight
        self.register_buffer("steps", torch.tensor(3))


def test_model_with_tied_weights_round_trips(tmp_path):
    torch.manual_seed(0)
    model, fresh = Tied(), Tied()
    qt.save_model(model, tmp_path / "m.qs", {"head.weight": "mine", "run": "1"})
    with quillstore.open(str(tmp_path / "m.qs")) as f:
        assert f.keys() == ["steps", "embed.weight"]
        assert f.metadata() == {"head.weight": "mine", "run": "1"}  # the caller's key stays
    qt.save_model(model, tmp_path / "m.qs")
    with quillstore.safe_open(tmp_path / "m.qs") as f:
        assert f.metadata() == {"head.weight": "embed.weight"}
    assert qt.load_model(fresh, tmp_path / "m.qs") == (set(), [])
    assert torch.equal(fresh.head.weight, model.embed.weight)
    assert fresh.head.weight is fresh.embed.weight


class Views(torch.nn.Module):
    """A weight, a view of part of it, and two buffers overlapping without either
    covering their memory."""
    def __init__(self):
        super().__init__()
        self.w = torch.nn.Parameter(torch.arange(12.0))
        self.register_buffer("part", self.w.detach()[:6])
        base = torch.arange(10.0)
        self.register_buffer("a", base[:6])
        self.register_buffer("b", base[4:])


def test_save_model_keeps_the_complete_tensor_and_copies_the_rest(tmp_path):
    qt.save_model(Views(), tmp_path / "v.qs")
    with quillstore.safe_open(tmp_path / "v.qs") as f:
        assert f.keys() == ["w", "a", "b"] and f.metadata() == {"part": "w"}
    fresh = Views()
    fresh.w.data.zero_()
    fresh.a.zero_()
    assert qt.load_model(fresh, tmp_path / "v.qs") == (set(), [])
    assert fresh.part.tolist() == list(range(6)) and fresh.b.tolist() == list(range(4, 10))


def test_ties_recorded_by_one_library_are_restored_by_the_other(tmp_path):
    stt = pytest.importorskip("safetensors.torch")
    from conftest import run_cli
    torch.manual_seed(1)
    model = Tied()
    stt.save_model(model, tmp_path / "peer.safetensors")
    qt.save_model(model, tmp_path / "ours.quillstore")
    with quillstore.safe_open(tmp_path / "ours.quillstore") as f:
        ours = f.metadata()
    for src, dst in (("peer.safetensors", "peer.quillstore"), ("ours.quillstore", "ours.safetensors")):
        assert run_cli("convert", tmp_path / src, tmp_path / dst).returncode == 0
    import safetensors
    with safetensors.safe_open(tmp_path / "peer.safetensors", "pt") as f:
        assert f.metadata() == ours
    fresh = Tied()
    assert stt.load_model(fresh, tmp_path / "ours.safetensors") == (set(), [])
    assert fresh.head.weight is fresh.embed.weight
    assert torch.equal(fresh.head.weight, model.embed.weight)

    # A model that does not tie them takes the dropped one from the record.
    untied = Tied()
    untied.head.weight = torch.nn.Parameter(torch.zeros(10, 4))
    assert qt.load_model(untied, tmp_path / "peer.quillstore") == (set(), [])
    assert torch.equal(untied.head.weight, model.embed.weight)
    assert untied.head.weight is not untied.embed.weight


@pytest.mark.parametrize("strict", [True, False])
def test_load_model_refuses_different_values_for_tied_weights(tmp_path, strict):
    qt.save_file({"embed.weight": torch.ones(10, 4), "head.weight": torch.zeros(10, 4),
                  "steps": torch.tensor(3)}, tmp_path / "x.qs")
    model = Tied()
    before = model.embed.weight.detach().clone()
    with pytest.raises(RuntimeError) as exc:
        qt.load_model(model, tmp_path / "x.qs", strict=strict)
    assert str(exc.value) == ("quillstore: error loading state into Tied: the file holds "
                              "different values for 'embed.weight' and 'head.weight', which the "
                              "model ties; load one of them (strict=False after removing the "
                              "other)")
    assert torch.equal(model.embed.weight, before)
    # Equal values load.
    qt.save_file({"embed.weight": torch.ones(10, 4), "head.weight": torch.ones(10, 4),
                  "steps": torch.tensor(3)}, tmp_path / "x.qs")
    assert qt.load_model(model, tmp_path / "x.qs", strict=strict) == (set(), [])
    assert torch.equal(model.head.weight, torch.ones(10, 4))


def test_load_model_strict_reports_both_lists(tmp_path):
    model = torch.nn.Linear(2, 2)
    qt.save_file({"weight": torch.zeros(2, 2), "extra": torch.zeros(1)}, tmp_path / "x.qs")
    before = model.weight.detach().clone()
    with pytest.raises(RuntimeError) as exc:
        qt.load_model(model, tmp_path / "x.qs")
    assert str(exc.value) == ('quillstore: Error(s) in loading state_dict for Linear:\n'
                              '    Missing key(s) in state_dict: "bias"\n'
                              '    Unexpected key(s) in state_dict: "extra"')
    assert torch.equal(model.weight, before)
    assert qt.load_model(model, tmp_path / "x.qs", strict=False) == ({"bias"}, ["extra"])
    assert torch.equal(model.weight, torch.zeros(2, 2))


class Mixed(torch.nn.Module):
    """Parameters of several dtypes and layouts: a transposed (non-contiguous) weight, a
    0-dim buffer, an empty one and a half-precision weight."""
    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(300, 200)
        self.t = torch.nn.Parameter(torch.zeros(40, 30).T)
        self.h16 = torch.nn.Parameter(torch.zeros(8, 5, dtype=torch.float16))
        self.register_buffer("count", torch.tensor(0))
        self.register_buffer("none", torch.zeros(0, 4))


def addresses(model):
    return {n: (t.data_ptr(), t.dtype) for n, t in model.state_dict(keep_vars=True).items()}


@pytest.mark.parametrize("verify, chunk, compress", [(False, None, False), (True, 1000, False),
                                                     (True, None, True)])
def test_load_model_reads_into_the_models_own_memory(tmp_path, monkeypatch, verify, chunk,
                                                     compress):
    torch.manual_seed(2)
    saved = Mixed()
    for p in saved.parameters():
        p.data.normal_()
    saved.count.fill_(7)
    state = {k: v for k, v in saved.state_dict().items()}
    state["h16"] = state["h16"].double()  # converted to the model's float16 on loading
    qt.save_file(state, tmp_path / "m.qs", checksum=True, compress=compress)
    if chunk:  # conversions and strided copies in pieces smaller than a tensor
        monkeypatch.setattr(qt, "_CHUNK", chunk)
    model = Mixed()
    before = addresses(model)
    assert qt.load_model(model, tmp_path / "m.qs", verify=verify) == (set(), [])
    assert addresses(model) == before
    for name, value in saved.state_dict().items():
        assert torch.equal(model.state_dict()[name], value), name


@pytest.mark.parametrize("verify", [False, True])
def test_load_model_decodes_a_compressed_file_into_the_model(tmp_path, verify):
    import tracemalloc
    torch.manual_seed(4)
    def layers():
        return torch.nn.Sequential(*(torch.nn.Linear(2048, 2048) for _ in range(3)))
    saved = layers()
    qt.save_model(saved, tmp_path / "c.qs", compress=True, checksum=True)  # 48 MiB, random
    model = layers()
    before = addresses(model)
    tracemalloc.start()
    try:
        assert qt.load_model(model, tmp_path / "c.qs", verify=verify) == (set(), [])
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert addresses(model) == before
    for name, value in saved.state_dict().items():
        assert torch.equal(model.state_dict()[name], value), name
    assert peak < 24 << 20, peak  # two 8 MiB blocks and the scratch, not the 48 MiB blob


def test_load_model_refuses_before_writing_a_byte(tmp_path):
    model = torch.nn.Linear(3, 2)
    qt.save_file({"weight": torch.ones(2, 3), "bias": torch.ones(4)}, tmp_path / "x.qs")
    before = {n: t.clone() for n, t in model.state_dict().items()}
    for strict in (True, False):
        with pytest.raises(RuntimeError) as exc:
            qt.load_model(model, tmp_path / "x.qs", strict=strict)
        assert str(exc.value) == (
            "quillstore: error loading state into Linear: size mismatch for bias: copying a "
            f"param with shape torch.Size([4]) from checkpoint {tmp_path / 'x.qs'}, the shape "
            "in current model is torch.Size([2])")
        for name, value in model.state_dict().items():
            assert torch.equal(value, before[name]), name
    qt.save_file({"weight": torch.ones(2, 3, dtype=torch.complex64), "bias": torch.ones(2)},
                 tmp_path / "c.qs")
    qt.load_model(model, tmp_path / "c.qs")  # torch converts complex to real (with a warning)
    assert torch.equal(model.weight, torch.ones(2, 3))


def test_load_model_verifies_while_reading(tmp_path):
    model = torch.nn.Linear(64, 64)
    qt.save_model(model, tmp_path / "v.qs", checksum=True)
    raw = bytearray((tmp_path / "v.qs").read_bytes())
    raw[-40] ^= 1
    (tmp_path / "v.qs").write_bytes(raw)
    with pytest.raises(quillstore.QuillStoreError) as exc:
        qt.load_model(torch.nn.Linear(64, 64), tmp_path / "v.qs", verify=True)
    assert exc.value.kind == "ChecksumMismatch"


def test_load_model_writes_overlapping_tensors_in_file_order(tmp_path):
    base = torch.zeros(10)
    model = torch.nn.Module()
    model.register_buffer("a", base[:6])
    model.register_buffer("b", base[4:])
    qt.save_file({"b": torch.full((6,), 2.0), "a": torch.full((6,), 1.0)}, tmp_path / "o.qs")
    assert qt.load_model(model, tmp_path / "o.qs") == (set(), [])
    assert base.tolist() == [1.0] * 6 + [2.0] * 4  # "a" came last in the file


@pytest.mark.parametrize("key", [1, slice(None, None, -1), (Ellipsis, 0), (slice(1, 3), 2)],
                         ids=repr)
def test_torch_slices_match_indexing(tmp_path, key):
    value = torch.arange(24, dtype=torch.int16).reshape(4, 6)
    qt.save_file({"x": value}, tmp_path / "s.qs")
    with quillstore.safe_open(tmp_path / "s.qs", framework="pt") as f:
        got = f.get_slice("x")[key]
    want = value.numpy()[key]
    assert torch.is_tensor(got) and got.tolist() == want.tolist()


@pytest.mark.parametrize("backend, mapped", [("mmap", True), ("pread", False)])
def test_backends_and_the_mapping_left_behind(tmp_path, backend, mapped):
    from conftest import descriptors_on
    path = tmp_path / "b.qs"
    qt.save_file({"a": torch.arange(6.0), "b": torch.ones(3, dtype=torch.int8)}, path)
    out = qt.load_file(path, backend=backend)
    # Only the tensors can hold the file: the reader is closed.
    assert descriptors_on(path) == (int(mapped), mapped)
    assert out["a"].tolist() == list(range(6)) and out["b"].tolist() == [1, 1, 1]
    del out
    assert descriptors_on(path) == (0, False)


def test_safe_open_closes_on_leaving_its_block(tmp_path):
    from conftest import descriptors_on
    path = tmp_path / "c.qs"
    qt.save_file({"a": torch.arange(4.0)}, path)
    with quillstore.safe_open(path, "pt") as f:
        kept, part = f.get_tensor("a"), f.get_slice("a")
        assert descriptors_on(path)[0] >= 1
    assert descriptors_on(path) == (0, False)
    for call in (f.keys, f.metadata, lambda: f.get_tensor("a"), lambda: part[1:]):
        with pytest.raises(ValueError, match="quillstore: File is closed"):
            call()
    assert kept.tolist() == [0.0, 1.0, 2.0, 3.0]


def test_in_memory_bytes_are_the_file_bytes(tmp_path):
    tensors = {"w": torch.arange(6.0).reshape(2, 3).T, "f8": torch.ones(4).to(torch.float8_e5m2)}
    for options in ({}, {"checksum": True, "compress": True}):
        qt.save_file(tensors, tmp_path / "t.qs", {"k": "v"}, **options)
        data = qt.save(tensors, {"k": "v"}, **options)
        assert data == (tmp_path / "t.qs").read_bytes()
        out = qt.load(data, verify=True)
        assert torch.equal(out["w"], tensors["w"]) and out["f8"].dtype == torch.float8_e5m2
