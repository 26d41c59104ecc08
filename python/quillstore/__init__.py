"""quillstore: named tensors in one container file.

NumPy arrays:  quillstore.save / load / append, and quillstore.numpy (save_file,
               load_file, save, load), which stands in for safetensors.numpy.
torch tensors: quillstore.torch, which stands in for safetensors.torch.
One tensor at a time: quillstore.safe_open.
Into memory you have: quillstore.read_into (and quillstore.torch.load_model).
Any checkpoint (a file, a sharded or a distributed one) to look at: quillstore.open_any.
Command line:  quillstore --help  (or python -m quillstore).
"""
import os

from _quillstore import *  # noqa: F401,F403
from _quillstore import QsFile
from _quillstore import __all__ as _native_all
from _quillstore import __author__, __version__  # noqa: F401

from ._any import open_any
from ._api import append, load, save
from ._errors import (NoDigestError, QuillStoreOSError, SafetensorError, SharedTensorsError,
                      UnstorableError)
from ._into import read_into
from ._lazy import safe_open
from ._reader import fspath

__all__ = list(_native_all) + ["open", "save", "load", "append", "safe_open", "open_any",
                               "read_into", "QuillStoreOSError", "UnstorableError",
                               "SharedTensorsError", "SafetensorError", "NoDigestError"]


def open(path: str | os.PathLike[str], verify: bool = False) -> QsFile:  # noqa: A001
    """Open a container file read-only and return a QsFile.

    With verify=True the SHA-256 footer (if the file has one) is checked
    before anything else is read.
    """
    return QsFile(fspath(path), verify)
