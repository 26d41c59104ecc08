"""Property tests: random tensor lists and options round-trip exactly through
save, append and open."""
import os

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quillstore as qs

SIZES = {
    "BOOL": 1, "U8": 1, "I8": 1, "U16": 2, "I16": 2, "F16": 2, "BF16": 2, "I32": 4,
    "U32": 4, "F32": 4, "I64": 8, "U64": 8, "F64": 8, "C64": 8, "C128": 16,
}

# Every character a str can carry in UTF-8: controls, quotes, backslashes,
# NUL and the rest of Unicode; only lone surrogates have no encoding.
text = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)
names = st.text(st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=16)
maps = st.dictionaries(text, text, max_size=3)


@st.composite
def tensor(draw, name):
    dtype = draw(st.sampled_from(sorted(SIZES)))
    shape = draw(st.lists(st.integers(0, 4), max_size=3))  # [] is a scalar
    count = 1
    for d in shape:
        count *= d
    data = draw(st.binary(min_size=count * SIZES[dtype], max_size=count * SIZES[dtype]))
    return (name, dtype, shape, data, draw(maps))


@st.composite
def tensor_lists(draw, taken=()):
    chosen = draw(st.lists(names.filter(lambda n: n not in taken), unique=True, max_size=5))
    return [draw(tensor(n)) for n in chosen]


options = st.fixed_dictionaries({
    "global_metadata": st.none() | maps,
    "checksum": st.booleans(),
    "compress": st.booleans(),
    "compress_level": st.integers(-5, 9),
})


def holds(path, tensors, global_metadata, opts):
    f = qs.QsFile(path, verify=True)
    assert f.keys() == [t[0] for t in tensors]
    assert f.metadata() == global_metadata
    assert (f.has_checksum(), f.is_compressed()) == (opts["checksum"], opts["compress"])
    for name, dtype, shape, data, metadata in tensors:
        info = f.info(name)
        assert (info["dtype"], info["shape"], info["metadata"]) == (dtype, shape, metadata)
        assert f.get_bytes(name) == data
    if opts["checksum"] and not opts["compress"]:
        assert f.verify() is True


@settings(max_examples=int(os.environ.get("QS_HYPOTHESIS_EXAMPLES", "150")), deadline=None,
          database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(first=tensor_lists(), opts=options, data=st.data(), extra=st.none() | maps)
def test_save_append_open_round_trip(tmp_path, first, opts, data, extra):
    path = str(tmp_path / "p.qs")
    qs.save_file(path, first, **opts)
    global_metadata = dict(opts["global_metadata"] or {})
    holds(path, first, global_metadata, opts)

    more = data.draw(tensor_lists(taken={t[0] for t in first}))
    qs.append_file(path, more, extra)
    global_metadata.update(extra or {})
    holds(path, first + more, global_metadata, opts)
    assert os.listdir(tmp_path) == ["p.qs"]
