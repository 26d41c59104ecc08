"""quillstore: named tensors in one container file."""
from _quillstore import *  # noqa: F401,F403
from _quillstore import __all__ as _native_all
from _quillstore import __author__, __version__  # noqa: F401

__all__ = list(_native_all) + ["open"]


def open(path, verify=False):  # noqa: A001 - mirrors the built-in on purpose
    """Open a container file read-only and return a QsFile.

    With verify=True the SHA-256 footer (if the file has one) is checked
    before anything else is read.
    """
    return QsFile(path, verify)  # noqa: F405
