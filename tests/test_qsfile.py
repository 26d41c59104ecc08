"""The QsFile class surface: construction, binding, methods, lifetime."""
import gc
import pathlib
import struct
import weakref

import pytest

import _quillstore as qs
import quillstore

TENSORS = [
    ("b", "F32", [2, 3], struct.pack("<6f", *range(6)), {"z": "1", "a": "2"}),
    ("a", "BF16", [3, 0], b"", {}),
    ("c", "F32", [], struct.pack("<f", 7.0), {}),
]


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "f.quillstore")
    qs.save_file(p, TENSORS, {"y": "2", "x": "1"})
    return p


@pytest.fixture
def f(path):
    return qs.QsFile(path)


def test_class_shape():
    t = qs.QsFile
    assert (t.__module__, t.__name__, t.__qualname__) == ("quillstore", "QsFile", "QsFile")
    assert t.__text_signature__ == "(path, verify=False)"
    first, second = t.__doc__.split("\n")
    assert first.startswith("A parsed, open quillstore file.")
    assert "global metadata" in t.__doc__ and "per-tensor metadata" in t.__doc__
    assert t.has_checksum.__doc__ is None
    assert t.has_checksum.__text_signature__ == "($self)"
    assert t.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_value=None, _traceback=None)"
    assert t.is_compressed.__doc__ == "True iff the file's tensor data blob is zstd-compressed."
    with pytest.raises(TypeError):
        class Sub(qs.QsFile):
            pass


def test_instances_are_closed_to_attributes_and_weakrefs(f):
    with pytest.raises(AttributeError):
        f.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(f)
    assert not gc.is_tracked(f)


def test_listing_and_description(f):
    assert f.keys() == ["b", "a", "c"]
    assert f.keys() is not f.keys()
    assert len(f) == 3 and "a" in f and "A" not in f
    assert repr(f) == str(f) == "<quillstore.QsFile with 3 tensors>"
    assert list(f.metadata().items()) == [("x", "1"), ("y", "2")]
    info = f.info("b")
    assert list(info.items()) == [
        ("name", "b"), ("dtype", "F32"), ("torch_dtype", "torch.float32"),
        ("numpy_dtype", "<f4"), ("shape", [2, 3]), ("data_offsets", (0, 24)), ("nbytes", 24),
        ("metadata", {"a": "2", "z": "1"})]
    assert list(info["metadata"]) == ["a", "z"]
    assert f.info("a")["numpy_dtype"] == "<f2" and f.info("a")["nbytes"] == 0
    scalar = f.info("c")
    assert scalar["shape"] == [] and scalar["nbytes"] == 4
    assert scalar["data_offsets"][1] - scalar["data_offsets"][0] == 4


def test_bytes_and_buffers(f):
    assert f.get_bytes("b") == TENSORS[0][3]
    assert f.get_bytes("a") == b""
    buf = f.get_buffer("b")
    assert type(buf) is memoryview and buf.readonly and buf.format == "B"
    assert len(buf) == 24 and bytes(buf) == TENSORS[0][3]
    with pytest.raises(TypeError):
        buf[0] = 1
    assert len(f.get_buffer("a")) == 0
    assert list(f.get_all_bytes().items()) == [(n, d) for n, _, _, d, _ in TENSORS]


@pytest.mark.parametrize("method", ["info", "get_bytes", "get_buffer", "stats"])
def test_lookup_methods_share_binding_and_not_found(f, method):
    fn = getattr(f, method)
    with pytest.raises(qs.QuillStoreError) as info:
        fn("B")
    assert str(info.value) == "quillstore: tensor 'B' not found in file"
    assert fn(name="b") == fn("b") or method == "get_buffer"
    with pytest.raises(TypeError) as info:
        fn(5)
    assert str(info.value) == "argument 'name': 'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as info:
        fn()
    assert str(info.value) == f"QsFile.{method}() missing 1 required positional argument: 'name'"
    with pytest.raises(TypeError) as info:
        fn("b", "c")
    assert str(info.value) == f"QsFile.{method}() takes 1 positional arguments but 2 were given"


def test_contains_needs_str(f):
    with pytest.raises(TypeError) as info:
        5 in f
    assert str(info.value) == "argument 'name': 'int' object cannot be converted to 'str'"


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "QsFile.__new__() missing 1 required positional argument: 'path'"),
    (("p", False, 1), {}, "QsFile.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (("p",), {"verify": 1}, "argument 'verify': 'int' object cannot be converted to 'bool'"),
    (("p",), {"verify": None}, "argument 'verify': 'NoneType' object cannot be converted to 'bool'"),
    ((pathlib.Path("p"),), {}, "argument 'path': 'PosixPath' object cannot be converted to 'str'"),
    ((b"p",), {}, "argument 'path': 'bytes' object cannot be converted to 'str'"),
    (("p",), {"mode": "r"}, "QsFile.__new__() got an unexpected keyword argument 'mode'"),
    (("p",), {"path": "q"}, "QsFile.__new__() got multiple values for argument 'path'"),
])
def test_constructor_binding(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        qs.QsFile(*args, **kwargs)
    assert str(info.value) == message


def test_surrogate_path_raises_unicode_error():
    with pytest.raises(UnicodeEncodeError):
        qs.QsFile("\udc80")


def test_context_manager_closes_nothing(f):
    with f as g:
        assert g is f
    assert f.keys() == ["b", "a", "c"]
    assert f.__exit__() is False
    assert f.__exit__(1, 2, 3) is False
    with pytest.raises(TypeError):
        f.__exit__(1, 2, 3, 4)
    with pytest.raises(KeyError):
        with f:
            raise KeyError("propagates")


def test_empty_file(tmp_path):
    p = str(tmp_path / "e.qs")
    qs.save_file(p, [])
    f = quillstore.open(p)
    assert len(f) == 0 and not f and f.keys() == []
    assert f.get_all_bytes() == {} and f.all_stats() == {}
    assert repr(f) == "<quillstore.QsFile with 0 tensors>"


def test_one_tensor_repr_keeps_plural(tmp_path):
    p = str(tmp_path / "one.qs")
    qs.save_file(p, [("x", "U8", [1], b"\1", {})])
    assert repr(qs.QsFile(p)) == "<quillstore.QsFile with 1 tensors>"


def test_stats_dict_shape(f):
    s = f.stats("b")
    assert list(s) == ["dtype", "shape", "nbytes", "count", "min", "max", "mean", "stddev", "nnz"]
    assert (s["dtype"], s["shape"], s["nbytes"], s["count"], s["min"], s["max"], s["nnz"]) == \
        ("F32", [2, 3], 24, 6, 0.0, 5.0, 5)
    empty = f.stats("a")
    assert all(type(empty[k]) is float for k in ("min", "max", "mean", "stddev"))
    assert list(f.all_stats()) == ["b", "a", "c"]
    assert f.all_stats()["c"] == f.stats("c")


def test_returned_objects_are_independent_copies(f):
    d = f.metadata()
    d["x"] = "changed"
    info = f.info("b")
    info["shape"].append(9)
    assert f.metadata()["x"] == "1" and f.info("b")["shape"] == [2, 3]


def test_package_open(path):
    with quillstore.open(path, verify=True) as f:
        assert type(f) is qs.QsFile and f.keys() == ["b", "a", "c"]
    assert "open" in quillstore.__all__ and quillstore.QuillStoreError is qs.QuillStoreError


def test_many_objects_leak_no_descriptors_or_references(path):
    import os
    import sys
    before = len(os.listdir("/proc/self/fd"))
    name = "b"
    refs = sys.getrefcount(name)
    for _ in range(300):
        f = qs.QsFile(path)
        f.get_bytes(name), f.info(name), f.stats(name), f.keys(), f.get_all_bytes()
        del f
    assert len(os.listdir("/proc/self/fd")) == before
    assert sys.getrefcount(name) == refs


def test_unencodable_keyword_is_an_unexpected_keyword(path):
    with pytest.raises(TypeError) as info:
        qs.QsFile(path, **{"\udc80": 1})
    assert str(info.value) == "QsFile.__new__() got an unexpected keyword argument '\udc80'"
    with pytest.raises(TypeError) as info:
        qs.save_file(path, [], **{"\udc80": 1})
    assert str(info.value) == "save_file() got an unexpected keyword argument '\udc80'"
