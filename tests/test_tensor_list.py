"""Converting Python tensor lists into writer input: accepted forms and refusals."""
import array
import mmap
import struct

import numpy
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


class Items:
    """The same items through the general path: a sequence no buffer is taken from."""

    def __init__(self, data):
        self.data = data

    def __len__(self):
        return len(self.data)

    def __getitem__(self, i):
        raise AssertionError("the writer iterates, it does not index")

    def __iter__(self):
        return iter(self.data)


class ShiftedBytes(bytearray):
    def __iter__(self):
        return (b ^ 1 for b in bytearray.__iter__(self))


class Sevens(numpy.ndarray):
    def __getitem__(self, i):
        if i >= len(self):
            raise IndexError(i)
        return 7


def closed_map():
    m = mmap.mmap(-1, 4)
    m.close()
    return m


def filled_map():
    m = mmap.mmap(-1, 5)
    m.write(b"\x00\x01\x02\xfe\xff")
    return m


U8 = numpy.arange(256, dtype=numpy.uint8)
BUFFER_INPUTS = {
    "memoryview": lambda: memoryview(bytes(range(7))),
    "bytearray": lambda: bytearray(b"\x00\xff\x10"),
    "empty bytearray": lambda: bytearray(),
    "array B": lambda: array.array("B", [1, 2, 250]),
    "array b": lambda: array.array("b", [1, -2]),
    "array H": lambda: array.array("H", [1, 300]),
    "closed mmap": closed_map,
    "numpy u8": lambda: U8.copy(),
    "numpy u8 read-only": lambda: numpy.frombuffer(bytes(range(9)), numpy.uint8),
    "numpy u8 strided": lambda: U8[::3],
    "numpy u8 2-D": lambda: U8.reshape(16, 16),
    "numpy u8 0-D": lambda: numpy.array(5, numpy.uint8),
    "numpy i8": lambda: numpy.array([1, -1], numpy.int8),
    "numpy u16 small": lambda: numpy.array([1, 2], numpy.uint16),
    "numpy bool": lambda: numpy.array([True, False]),
    "view cast to b": lambda: memoryview(b"\x01\x80").cast("b"),
    "view strided": lambda: memoryview(bytes(range(10)))[::2],
    "view 2-D": lambda: memoryview(bytes(range(6))).cast("B", (2, 3)),
    "view of numpy floats cast": lambda: memoryview(numpy.ones(3, numpy.float32)).cast("B"),
    "subclass changing iteration": lambda: ShiftedBytes(b"\x00\x01"),
    "subclass changing items": lambda: U8[:3].copy().view(Sevens),
}


def outcome(path, data, nbytes):
    try:
        return saved_bytes(path, [("a", "U8", [nbytes], data, {}), ("b", "U8", [1], b"z", {})])
    except Exception as exc:  # the outcome compared includes the error
        return type(exc), str(exc)


@pytest.mark.parametrize("make", BUFFER_INPUTS.values(), ids=BUFFER_INPUTS.keys())
def test_buffers_give_what_their_items_give(path, make):
    try:
        nbytes = memoryview(make()).nbytes
    except (ValueError, TypeError):
        nbytes = 0
    direct = outcome(path, make(), nbytes)
    assert direct == outcome(path, Items(make()), nbytes)
    for mismatch in (nbytes + 1, max(nbytes - 1, 0)):
        assert outcome(path, make(), mismatch) == outcome(path, Items(make()), mismatch)


def test_a_map_is_saved_as_its_bytes(path):
    # Iterating a map yields one-byte bytes objects, which the item path
    # refuses; its buffer is taken like any other unsigned-byte buffer.
    assert outcome(path, filled_map(), 5) == outcome(path, b"\x00\x01\x02\xfe\xff", 5)


def test_a_taken_buffer_cannot_be_freed_during_the_call(path):
    data = bytearray(b"abcd")

    class Grows:
        def __index__(self):
            data.extend(bytes(1 << 20))  # would move the bytes taken before
            return 1

    with pytest.raises(BufferError):
        qs.save_file(path, [("a", "U8", [4], data, {}), ("b", "U8", [Grows()], b"z", {})])
    data.extend(b"e")  # released once the call is over
