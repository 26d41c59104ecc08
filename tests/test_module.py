"""The module object: names, constants, functions, binding and error surface."""
import ctypes
import os
import subprocess
import sys

import pytest

import _quillstore as qs
from conftest import VERSION

DTYPES = ["BOOL", "U8", "I8", "U16", "I16", "F16", "BF16", "I32", "U32", "F32", "I64", "U64",
          "F64", "C64", "C128"]

ALL = ["QuillStoreError", "QsFile", "save_file", "append_file", "supported_dtypes", "file_magic",
       "format_version", "library_version", "library_author", "MAGIC", "FORMAT_VERSION",
       "CANONICAL_EXTENSION", "LEGACY_EXTENSION", "__version__", "__author__"]


def test_all_names_in_order_and_present():
    assert qs.__all__ == ALL
    for name in ALL:
        assert hasattr(qs, name)
    assert qs.__doc__ == "Module entry point."


def test_constants_and_value_functions():
    assert type(qs.MAGIC) is bytes and qs.MAGIC == b"QSGUILDS"
    assert qs.file_magic() == qs.MAGIC
    assert qs.FORMAT_VERSION == qs.format_version() == 1
    assert qs.library_version() == qs.__version__ == VERSION
    assert qs.library_author() == qs.__author__ == "amber guild"
    assert (qs.CANONICAL_EXTENSION, qs.LEGACY_EXTENSION) == (".quillstore", ".qs")


def test_supported_dtypes_is_a_fresh_list_each_call():
    a, b = qs.supported_dtypes(), qs.supported_dtypes()
    assert a == DTYPES and type(a) is list and a is not b
    a.append("X")
    assert qs.supported_dtypes() == DTYPES


def test_exception_class():
    err = qs.QuillStoreError
    assert issubclass(err, ValueError)
    assert (err.__module__, err.__name__, err.__qualname__, err.__doc__) == \
        ("quillstore", "QuillStoreError", "QuillStoreError", None)


def test_core_failure_is_one_argument_quillstore_error(tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(ValueError) as info:
        qs.QsFile(missing)
    assert type(info.value) is qs.QuillStoreError
    assert info.value.args == ("quillstore: io error: No such file or directory (os error 2)",)


SIGNATURES = {
    "save_file": "(path, tensors, global_metadata=None, checksum=False, compress=False, "
                 "compress_level=3)",
    "append_file": "(path, tensors, extra_global_metadata=None)",
    "supported_dtypes": "()", "file_magic": "()", "format_version": "()",
    "library_version": "()", "library_author": "()",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_text_signatures(name):
    fn = getattr(qs, name)
    assert fn.__text_signature__ == SIGNATURES[name]
    assert fn.__self__ is qs and fn.__module__ == "_quillstore"


def test_docstrings_exact():
    assert qs.library_version.__doc__ == 'The library version, e.g. "0.1.0".'
    assert qs.file_magic.__doc__ == "The 8-byte file magic, as a Python bytes object."
    assert qs.save_file.__doc__.startswith("Save tensors to a file. Called from the Python "
                                           "wrapper.\n\nArgs:\n    path (str): destination")
    assert qs.save_file.__doc__.endswith("compress_level (int, default 3): zstd level 1..22")
    assert qs.append_file.__doc__.endswith(
        "extra_global_metadata (dict[str,str], optional): merged into the\n"
        "        file's global metadata.")


@pytest.mark.parametrize("call, message", [
    (lambda: qs.file_magic(1), "_quillstore.file_magic() takes no arguments (1 given)"),
    (lambda: qs.save_file(), "save_file() missing 2 required positional arguments: "
                             "'path' and 'tensors'"),
    (lambda: qs.save_file("p"), "save_file() missing 1 required positional argument: 'tensors'"),
    (lambda: qs.append_file(tensors=[]), "append_file() missing 1 required positional argument: "
                                         "'path'"),
    (lambda: qs.save_file(1, 2, 3, 4, 5, 6, 7),
     "save_file() takes from 2 to 6 positional arguments but 7 were given"),
    (lambda: qs.append_file("p", [], None, 1),
     "append_file() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: qs.save_file("p", [], bogus=1), "save_file() got an unexpected keyword argument 'bogus'"),
    (lambda: qs.save_file("p", [], path="q"), "save_file() got multiple values for argument 'path'"),
    (lambda: qs.save_file(b"p", []), "argument 'path': 'bytes' object cannot be converted to 'str'"),
    (lambda: qs.save_file("p", (), ), "argument 'tensors': 'tuple' object cannot be converted to 'list'"),
    (lambda: qs.save_file("p", [], compress=1),
     "argument 'compress': 'int' object cannot be converted to 'bool'"),
    (lambda: qs.save_file("p", [], checksum=None),
     "argument 'checksum': 'NoneType' object cannot be converted to 'bool'"),
    (lambda: qs.save_file("p", [], global_metadata=[]),
     "argument 'global_metadata': 'list' object cannot be converted to 'dict'"),
    (lambda: qs.append_file("p", [], extra_global_metadata=1),
     "argument 'extra_global_metadata': 'int' object cannot be converted to 'dict'"),
    (lambda: qs.save_file("p", [], compress_level=1.5),
     "argument 'compress_level': 'float' object cannot be interpreted as an integer"),
])
def test_binding_type_errors(tmp_path, monkeypatch, call, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []


def test_numpy_bool_is_a_flag(tmp_path):
    np = pytest.importorskip("numpy")
    path = str(tmp_path / "f.qs")
    qs.save_file(path, [], checksum=np.bool_(True), compress=np.False_)
    f = qs.QsFile(path, verify=np.True_)
    assert f.has_checksum() and not f.is_compressed()


def test_only_entry_point_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", qs.__file__], capture_output=True,
                         text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit__quillstore"]


def test_entry_point_again_returns_same_module():
    lib = ctypes.PyDLL(qs.__file__)
    lib.PyInit__quillstore.restype = ctypes.py_object
    assert lib.PyInit__quillstore() is qs


SUBINTERPRETER_PROBE = """
import _quillstore, _testcapi
_testcapi.run_in_subinterp(
    "import sys\\n"
    "try:\\n"
    "    import _quillstore\\n"
    "except ImportError as e:\\n"
    "    sys.stdout.write('ImportError: ' + str(e))\\n"
    "else:\\n"
    "    sys.stdout.write('imported')\\n")
"""


def test_second_interpreter_refused():
    pytest.importorskip("_testcapi")
    out = subprocess.run([sys.executable, "-c", SUBINTERPRETER_PROBE], capture_output=True,
                         text=True, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.stdout.startswith("ImportError: "), out.stderr
    assert "does not support subinterpreters" in out.stdout
