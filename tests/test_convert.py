"""Converting Python tensor lists into writer input: accepted forms and refusals."""
import struct

import pytest

import _quillstore as qs
from conftest import unsanitized_allocation

F32_2 = struct.pack("<2f", 1.0, 2.0)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.quillstore")


def saved_bytes(path, tensors, **kw):
    qs.save_file(path, tensors, **kw)
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("data", [
    F32_2, bytearray(F32_2), list(F32_2), tuple(F32_2), memoryview(F32_2),
])
def test_data_forms_give_the_same_file(path, data):
    reference = saved_bytes(path, [("a", "F32", [2], F32_2, {})])
    assert saved_bytes(path, [("a", "F32", (2,), data, {})]) == reference


def test_subclasses_are_accepted(path):
    class S(str):
        pass

    class L(list):
        pass

    class T(tuple):
        pass

    class D(dict):
        pass

    qs.save_file(S(path), L([T((S("a"), S("U8"), [1], b"x", D(k="v")))]), D(g="1"))
    f = qs.QsFile(path)
    assert f.keys() == ["a"] and f.info("a")["metadata"] == {"k": "v"}
    assert f.metadata() == {"g": "1"}


@pytest.mark.parametrize("tensors, exc, message", [
    ([["a", "U8", [1], b"x", {}]], qs.QuillStoreError, "each tensor must be a tuple"),
    ([("a", "U8", [1], b"x")], qs.QuillStoreError,
     "each tensor tuple must have 5 elements (name, dtype, shape, data, metadata); got 4"),
    ([()], qs.QuillStoreError,
     "each tensor tuple must have 5 elements (name, dtype, shape, data, metadata); got 0"),
    ([("a", "U8", [1], b"x", None)], qs.QuillStoreError, "metadata must be a dict"),
    ([("a", "f32", [1], b"x", {})], qs.QuillStoreError, "quillstore: unknown dtype 'f32'"),
    ([("a", "float32", [1], b"x", {})], qs.QuillStoreError, "quillstore: unknown dtype 'float32'"),
    ([("a", " F32", [1], b"x", {})], qs.QuillStoreError, "quillstore: unknown dtype ' F32'"),
    ([(1, "U8", [1], b"x", {})], TypeError, "'int' object cannot be converted to 'str'"),
    ([("a", None, [1], b"x", {})], TypeError, "'NoneType' object cannot be converted to 'str'"),
    ([("a", "U8", "1", b"x", {})], TypeError, "a str is not accepted as a sequence"),
    ([("a", "U8", [1], "x", {})], TypeError, "a str is not accepted as a sequence"),
    ([("a", "U8", (d for d in [1]), b"x", {})], TypeError,
     "'generator' object cannot be converted to 'Sequence'"),
    ([("a", "U8", {1}, b"x", {})], TypeError, "'set' object cannot be converted to 'Sequence'"),
    ([("a", "U8", [1], 5, {})], TypeError, "'int' object cannot be converted to 'Sequence'"),
    ([("a", "U8", [1.0], b"x", {})], TypeError, "'float' object cannot be interpreted as an integer"),
    ([("a", "U8", [2**63], b"x", {})], OverflowError, "int too big to convert"),
    ([("a", "U8", [1], [256], {})], OverflowError, "out of range integral type conversion attempted"),
    ([("a", "U8", [1], [-1], {})], OverflowError, "out of range integral type conversion attempted"),
    ([("a", "U8", [1], b"x", {"k": 1})], TypeError, "'int' object cannot be converted to 'str'"),
    ([("a", "U8", [1], b"x", {2: "v"})], TypeError, "'int' object cannot be converted to 'str'"),
    # The earlier tensor's fault wins, and within a tuple the lower position.
    ([("a", "f32", [1], b"x", {}), ("b", "U8", [1], b"x", None)], qs.QuillStoreError,
     "quillstore: unknown dtype 'f32'"),
    ([("a", "bad", "s", b"x", None)], qs.QuillStoreError, "quillstore: unknown dtype 'bad'"),
])
def test_refusals(tmp_path, path, tensors, exc, message):
    with pytest.raises(exc) as info:
        qs.save_file(path, tensors)
    assert type(info.value) is exc
    assert str(info.value) == message
    with pytest.raises(exc):
        qs.append_file(path, tensors)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("level, exc, message", [
    (2**31, OverflowError, "out of range integral type conversion attempted"),
    (-2**31 - 1, OverflowError, "out of range integral type conversion attempted"),
    (2**63, OverflowError, "int too big to convert"),
    ("3", TypeError, "argument 'compress_level': 'str' object cannot be interpreted as an integer"),
])
def test_compress_level_range(tmp_path, path, level, exc, message):
    with pytest.raises(exc) as info:
        qs.save_file(path, [], compress=True, compress_level=level)
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("level", [-5, 0, 2**31 - 1])
def test_any_i32_level_is_handed_on(path, level):
    qs.save_file(path, [("a", "U8", [3], b"abc", {})], compress=True, compress_level=level)
    assert qs.QsFile(path).get_bytes("a") == b"abc"


def test_negative_dimension_reaches_the_writer(path):
    with pytest.raises(qs.QuillStoreError) as info:
        qs.save_file(path, [("a", "U8", [-1], b"", {})])
    assert str(info.value) == ("quillstore: malformed header: tensor 'a' (dtype=U8, "
                               "shape=[18446744073709551615]) expects 18446744073709551615 bytes "
                               "but 0 were passed")


def test_item_conversion_that_shrinks_the_list_ends_the_walk(path):
    tensors = []

    class Shrinker:
        def __index__(self):
            tensors.clear()
            return 1

    tensors.extend([("a", "U8", [Shrinker()], b"x", {}), ("b", "U8", [1], b"y", {})])
    qs.save_file(path, tensors)
    assert qs.QsFile(path).keys() == ["a"]


def test_global_metadata_none_and_empty_are_the_same_file(path):
    a = saved_bytes(path, [], global_metadata=None)
    assert saved_bytes(path, [], global_metadata={}) == a


@unsanitized_allocation
def test_absurd_reported_length_is_a_memory_error(tmp_path, path):
    with pytest.raises(MemoryError):
        qs.save_file(path, [("a", "U8", [1], range(10**18), {})])
    assert list(tmp_path.iterdir()) == []
