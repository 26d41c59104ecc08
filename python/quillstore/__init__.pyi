import os

from _quillstore import CANONICAL_EXTENSION as CANONICAL_EXTENSION
from _quillstore import FORMAT_VERSION as FORMAT_VERSION
from _quillstore import LEGACY_EXTENSION as LEGACY_EXTENSION
from _quillstore import MAGIC as MAGIC
from _quillstore import QsFile as QsFile
from _quillstore import QuillStoreError as QuillStoreError
from _quillstore import __author__ as __author__
from _quillstore import __version__ as __version__
from _quillstore import append_file as append_file
from _quillstore import file_magic as file_magic
from _quillstore import format_version as format_version
from _quillstore import library_author as library_author
from _quillstore import library_version as library_version
from _quillstore import save_file as save_file
from _quillstore import supported_dtypes as supported_dtypes

from ._any import open_any as open_any
from ._api import append as append
from ._api import load as load
from ._api import save as save
from ._errors import NoDigestError as NoDigestError
from ._errors import QuillStoreOSError as QuillStoreOSError
from ._errors import SafetensorError as SafetensorError
from ._errors import SharedTensorsError as SharedTensorsError
from ._errors import UnstorableError as UnstorableError
from ._into import read_into as read_into
from ._lazy import safe_open as safe_open

__all__: list[str]

def open(path: str | os.PathLike[str], verify: bool = False) -> QsFile: ...
