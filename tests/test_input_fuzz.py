"""Property tests over the package's own inputs: index and metadata documents
(as bytes and as hostile JSON), slice keys, logical dtype tags and size
strings. Every input ends in a result or a clear error — never a crash, a
hang, or a file touched outside the checkpoint's directory.

A longer run: QS_HYPOTHESIS_EXAMPLES=20000 nice pytest test_input_fuzz.py
"""
import contextlib
import copy
import json
import os
import shutil
import signal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillstore
import quillstore.sharded as sharded
from quillstore import QuillStoreError, _names
from quillstore._location import location
from quillstore._args import parse_size
from quillstore.sharded import INDEX_NAME

EXAMPLES = int(os.environ.get("QS_HYPOTHESIS_EXAMPLES", "100"))
fuzz = settings(max_examples=EXAMPLES, deadline=None, database=None,
                suppress_health_check=[HealthCheck.function_scoped_fixture,
                                       HealthCheck.too_slow, HealthCheck.data_too_large])


@contextlib.contextmanager
def no_hang(seconds=20):
    """Fails the example when it takes longer than `seconds` (a blocked open
    of a FIFO, an endless loop) instead of hanging the run."""
    def expired(*_):
        raise TimeoutError(f"still running after {seconds} s")
    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def clear_or_done(call):
    """The result of `call`, or None when it raised a clear error: a
    QuillStoreError (OS failures are its OSError subclasses) whose message
    speaks for the package."""
    with no_hang():
        try:
            return call()
        except QuillStoreError as e:
            assert str(e).startswith("quillstore: "), repr(e)
            return None


# --- hostile JSON: a valid document with a few parts replaced ---

NAMES = st.sampled_from(["../outside.quillstore", "/etc/passwd", "..", ".", "", "a/b", "a\\b",
                         "x\0y", "link.quillstore", "fifo.quillstore", "dir.quillstore",
                         "notes.txt", INDEX_NAME, _names.METADATA_NAME,
                         "model-00001-of-00002.quillstore", "data-00000-0123abcd.quillstore",
                         "model-00002-of-00002.quillstore.qs.tmp.7", "\u00e9" * 200])
NUMBERS = st.sampled_from([0, -1, 1, 2**31, 2**63, 2**64, -2**70, 10**400, 1.5, float("inf"),
                           float("-inf"), float("nan"), True, False])
JSON = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=20) | NAMES
    | NUMBERS, lambda kids: st.lists(kids, max_size=4) | st.dictionaries(
        st.text(max_size=10) | NAMES, kids, max_size=4), max_leaves=10)


@st.composite
def mutated(draw, doc):
    """`doc` with one to four parts replaced, removed, added or renamed."""
    doc = copy.deepcopy(doc)
    for _ in range(draw(st.integers(1, 4))):
        parent, key, node = None, None, doc
        while isinstance(node, (dict, list)) and node and (parent is None or draw(st.booleans())):
            keys = list(node) if isinstance(node, dict) else list(range(len(node)))
            parent, key = node, draw(st.sampled_from(keys))
            node = node[key]
        if parent is None:
            continue
        action = draw(st.sampled_from(["replace", "remove", "add", "rename"]))
        if action == "replace":
            parent[key] = draw(JSON)
        elif action == "remove":
            del parent[key]
        elif isinstance(parent, dict):
            new = draw(NAMES | st.text(max_size=10))
            parent[new] = parent.pop(key) if action == "rename" else draw(JSON)
        else:
            parent.append(draw(JSON))
    return doc


@st.composite
def damaged_text(draw, text):
    """`text` cut short, with bytes flipped, or with bytes put in."""
    raw = bytearray(text)
    for _ in range(draw(st.integers(1, 3))):
        at = draw(st.integers(0, len(raw)))
        how = draw(st.sampled_from(["cut", "flip", "insert"]))
        if how == "cut":
            del raw[at:]
        elif how == "flip" and at < len(raw):
            raw[at] ^= draw(st.integers(1, 255))
        else:
            raw[at:at] = draw(st.binary(min_size=1, max_size=4))
    return bytes(raw)


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    """A checkpoint's directory with its neighbours: files beside it, a link
    and a FIFO inside it leading out. What lies outside is snapshotted so that
    any change to it shows."""
    root = tmp_path_factory.mktemp("fuzz")
    outside = root / "outside"
    outside.mkdir()
    (root / "outside.quillstore").write_bytes(b"beside the checkpoint")
    (outside / "precious.bin").write_bytes(b"elsewhere")
    quillstore.save(str(outside / "model.quillstore"), {"x": np.zeros(3, np.float32)})

    def snapshot():
        out = {}
        for top, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d != "ckpt"]
            for name in files:
                p = os.path.join(top, name)
                st_ = os.lstat(p)
                with open(p, "rb") as f:
                    out[p] = (st_.st_mtime_ns, f.read())
        return out

    return root, snapshot


def fresh_checkpoint(root, kind):
    directory = root / "ckpt"
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir()
    if kind == "sharded":
        sharded.save_sharded(directory, {"a": np.arange(6, dtype=np.float32),
                                         "b": np.ones((2, 2), np.int64)}, {"k": "v"},
                             max_shard_size=30)
    else:
        import torch
        import torch.distributed.checkpoint as dcp
        from quillstore.dcp import QuillstoreWriter
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dcp.save({"w": torch.arange(6.0), "e": torch.ones(2, 2, dtype=torch.bfloat16),
                      "step": 3}, storage_writer=QuillstoreWriter(directory), no_dist=True)
    os.symlink(root / "outside" / "precious.bin", directory / "link.quillstore")
    os.mkfifo(directory / "fifo.quillstore")
    (directory / "dir.quillstore").mkdir()
    return directory


def document_of(root, kind):
    directory = fresh_checkpoint(root, kind)
    name = INDEX_NAME if kind == "sharded" else _names.METADATA_NAME
    return json.loads((directory / name).read_bytes())


@pytest.fixture(scope="module")
def documents(place):
    root, _ = place
    kinds = ["sharded"]
    with contextlib.suppress(ImportError):
        import torch  # noqa: F401
        kinds.append("dcp")
    return {kind: document_of(root, kind) for kind in kinds}


def use_sharded(directory):
    clear_or_done(lambda: sharded.read_index(directory).close())
    for verify in (False, True):
        clear_or_done(lambda: sharded.load_sharded(directory, verify=verify))
    clear_or_done(lambda: sharded.verify_sharded(directory))
    clear_or_done(lambda: sharded.describe_sharded(directory))

    def lazily():
        with sharded.open_sharded(directory) as f:
            for name in f.keys():
                clear_or_done(lambda: f.get_tensor(name))
    clear_or_done(lazily)
    # Saving over it trusts nothing it names outside the directory.
    sharded.save_sharded(directory, {"c": np.zeros(2, np.float32)})
    assert sharded.load_sharded(directory, verify=True)["c"].tolist() == [0, 0]


def use_dcp(directory):
    from quillstore.dcp import consolidate, verify
    from quillstore.dcp._metadata import Checkpoint
    clear_or_done(lambda: Checkpoint(directory).close())
    clear_or_done(lambda: verify(directory))
    clear_or_done(lambda: consolidate(directory, directory / "consolidated"))


def run_document(place, kind, raw):
    root, snapshot = place
    before = snapshot()
    directory = fresh_checkpoint(root, kind)
    name = INDEX_NAME if kind == "sharded" else _names.METADATA_NAME
    (directory / name).write_bytes(raw)
    clear_or_done(lambda: location(str(directory / name)).read_document("document"))
    (use_sharded if kind == "sharded" else use_dcp)(directory)
    assert snapshot() == before


@fuzz
@given(data=st.data())
@pytest.mark.parametrize("kind", ["sharded", "dcp"])
def test_hostile_documents(place, documents, kind, data):
    if kind not in documents:
        pytest.skip("needs torch")
    doc = data.draw(mutated(documents[kind]))
    run_document(place, kind, json.dumps(doc).encode())


@fuzz
@given(data=st.data())
@pytest.mark.parametrize("kind", ["sharded", "dcp"])
def test_damaged_document_bytes(place, documents, kind, data):
    if kind not in documents:
        pytest.skip("needs torch")
    text = json.dumps(documents[kind], indent=1).encode()
    run_document(place, kind, data.draw(damaged_text(text) | st.binary(max_size=64)))


# --- slices: what NumPy's indexing of the same array gives ---

SLICED = {
    "f32": np.arange(60, dtype=np.float32).reshape(3, 4, 5),
    "c64": (np.arange(12) + 1j).astype(np.complex64).reshape(2, 6),
    "bool": np.arange(10) % 3 == 0,
    "u8-empty": np.zeros((0, 4), np.uint8),
    "scalar": np.array(7, np.int64),
}
BOUNDS = st.integers(-8, 8) | st.sampled_from([2**63, -2**63 - 1, 2**70, -2**70])
PARTS = (BOUNDS | st.just(Ellipsis) | st.builds(slice, st.none() | BOUNDS, st.none() | BOUNDS,
                                                 st.none() | BOUNDS)
         | st.sampled_from([None, True, 1.0, "1", [0, 1], np.int16(1), np.array(1)]))
KEYS = PARTS | st.lists(PARTS, max_size=5).map(tuple)


@pytest.fixture(scope="module")
def sliced_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("slices") / "s.quillstore"
    quillstore.save(str(path), SLICED)
    return str(path)


@fuzz
@given(name=st.sampled_from(sorted(SLICED)), key=KEYS)
def test_slices_index_as_numpy_does(sliced_file, name, key):
    try:
        want = SLICED[name][key]
    except Exception as e:  # noqa: BLE001 - whatever NumPy refuses, with its type
        want = e
    for framework in ("numpy", "torch") if name != "c64" else ("numpy",):
        with quillstore.safe_open(sliced_file, framework=framework) as f:
            try:
                got = f.get_slice(name)[key]
            except (IndexError, TypeError, ValueError) as e:
                # Our own refusal of what is not basic indexing, or a key NumPy refuses too.
                assert (isinstance(e, TypeError) and str(e).startswith("quillstore: slices take")
                        or isinstance(want, Exception)), (e, want)
                continue
        assert not isinstance(want, Exception), (got, want)
        got = got.numpy() if framework == "torch" else got
        assert got.dtype == want.dtype and got.shape == want.shape
        assert np.array_equal(got, want)


# --- logical dtype tags: every parser of a tag the package reads ---

def _tag_parsers():
    """(name, parse, tags it must accept, type of what it returns, errors it may raise).
    A new kind of tag (a logical dtype module's) adds a row."""
    rows = []
    with contextlib.suppress(ImportError):
        import torch
        from quillstore.dcp._items import torch_dtype_named
        from quillstore.dcp._metadata import _torch_attr
        rows.append(("dcp-dtype", torch_dtype_named,
                     ["torch.float32", "bfloat16", "torch.float8_e4m3fn", "torch.bool"],
                     torch.dtype, (QuillStoreError,)))
        rows.append(("dcp-layout", _torch_attr, ["torch.strided", "contiguous_format"],
                     (torch.layout, torch.memory_format), (ValueError,)))
    return rows


TAG_PARSERS = _tag_parsers()
TAGS = (st.text(max_size=30) | st.sampled_from(["torch.", "torch.__class__", "torch.Tensor",
                                                "torch.float", "__builtins__", "torch.torch",
                                                "torch.float8_e4m3fn\0", "os"])
        | st.builds("torch.{}".format, st.text(max_size=12)))


@pytest.mark.parametrize("name, parse, accepted, result, errors", TAG_PARSERS,
                         ids=[row[0] for row in TAG_PARSERS])
@fuzz
@given(tag=TAGS)
def test_tags_give_their_type_or_a_clear_error(name, parse, accepted, result, errors, tag):
    for good in accepted:
        assert isinstance(parse(good), result)
    try:
        assert isinstance(parse(tag), result)
    except errors as e:
        assert str(e)


# --- sizes ---

UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12, "kib": 2**10,
         "mib": 2**20, "gib": 2**30, "tib": 2**40}
SPACE = st.sampled_from(["", " ", "\t", "  "])


@st.composite
def size_texts(draw):
    whole = draw(st.integers(0, 10**30))
    frac = draw(st.none() | st.from_regex(r"[0-9]{1,12}", fullmatch=True))
    unit = draw(st.sampled_from(sorted(UNITS)))
    unit = "".join(c.upper() if draw(st.booleans()) else c for c in unit)
    number = str(whole) + ("" if frac is None else "." + frac)
    exact = Fraction(number) * UNITS[unit.lower()]
    return draw(SPACE) + number + draw(SPACE) + unit + draw(SPACE), int(exact)


@fuzz
@given(case=size_texts())
def test_sizes_read_exactly(case):
    text, exact = case
    if exact <= 0:
        with pytest.raises(ValueError, match="must be positive"):
            parse_size(text)
    else:
        assert parse_size(text) == exact


@fuzz
@given(value=st.text(max_size=40) | st.from_regex(r"\s*[0-9]{300,5000}(\.[0-9]+)?\s*[a-zA-Z]*",
                                                   fullmatch=True)
       | st.integers() | st.floats() | st.none() | st.binary(max_size=8) | st.booleans())
def test_any_size_value_is_a_size_or_a_clear_error(value):
    try:
        n = parse_size(value)
    except (TypeError, ValueError) as e:
        assert str(e).startswith("quillstore: ")
    else:
        assert isinstance(n, int) and n > 0
