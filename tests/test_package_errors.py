"""The package's exception rule: OS failures are the standard OSError classes,
which are QuillStoreErrors too, with the core's message and kind."""
import errno
import os

import numpy as np
import pytest

import quillstore
import quillstore.numpy as qnp
from quillstore import QuillStoreError, QuillStoreOSError
from quillstore.sharded import load_sharded, save_sharded

READERS = {
    "load": quillstore.load,
    "safe_open": quillstore.safe_open,
    "numpy.load_file": qnp.load_file,
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("make, cls, code", [
    (lambda tmp: tmp / "missing.quillstore", FileNotFoundError, errno.ENOENT),
    (lambda tmp: tmp, IsADirectoryError, errno.EISDIR),
])
def test_os_failures_are_oserrors_and_quillstore_errors(tmp_path, reader, make, cls, code):
    path = make(tmp_path)
    with pytest.raises(cls) as e:
        READERS[reader](path)
    exc = e.value
    assert isinstance(exc, QuillStoreOSError) and isinstance(exc, QuillStoreError)
    assert (exc.errno, exc.kind, exc.filename) == (code, "Io", str(path))
    # The core's message, and the file it is about.
    assert str(exc) == f"quillstore: io error: {os.strerror(code)} (os error {code}) ({path})"


def test_damage_is_a_quillstore_error_with_its_kind(tmp_path):
    path = tmp_path / "a.quillstore"
    path.write_bytes(b"not a quillstore file at all")
    with pytest.raises(QuillStoreError) as e:
        quillstore.load(path)
    assert not isinstance(e.value, OSError) and e.value.kind == "BadMagic"


def test_a_missing_shard_is_a_file_not_found_error(tmp_path):
    save_sharded(tmp_path, {"a": np.zeros(3)})
    (tmp_path / "model-00001-of-00001.quillstore").unlink()
    with pytest.raises(FileNotFoundError, match="cannot be read: No such file or directory"):
        load_sharded(tmp_path)
