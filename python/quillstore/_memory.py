"""Files that live in memory: the bytes a file would hold, and a file opened from
such bytes, with every check that opening a file runs. Both go through an anonymous
memory file (see `destinations.MemoryDestination`), so nothing touches the disk."""
from __future__ import annotations

import os
import tempfile
from collections.abc import Mapping
from typing import Any

from ._reader import Reader
from .destinations import MemoryDestination, SaveOptions, write_tensors
from .destinations._memory import MAX_IO, memory_file


def save_bytes(tensors: Mapping[str, Any], metadata: Mapping[str, str] | None = None, *,
               tensor_metadata: Mapping[str, Mapping[str, str]] | None = None,
               checksum: bool | None = None, compress: bool = False,
               compress_level: int = 3) -> bytes:
    """The bytes `quillstore.save` would write for the same arguments."""
    destination = MemoryDestination()
    write_tensors(destination, tensors, metadata, tensor_metadata=tensor_metadata,
                  options=SaveOptions.chosen(checksum, compress, compress_level))
    return destination.data


def open_bytes(data: Any, *, verify: bool = False) -> Reader:
    """A reader of the file whose bytes are `data` (any bytes-like object); its
    arrays may view a private mapping of a copy of them."""
    if isinstance(data, str):
        raise TypeError("quillstore: load takes the bytes of a file, not a str "
                        "(load_file takes a file name)")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"quillstore: load takes a bytes-like object, not "
                        f"{type(data).__name__}") from None
    view = (view if view.c_contiguous else memoryview(view.tobytes())).cast("B")
    with memory_file() as fd:
        written = 0
        while written < view.nbytes:  # write() takes at most MAX_IO bytes at once
            written += os.write(fd, view[written:written + MAX_IO])
        proc = f"/proc/self/fd/{fd}"
        if os.path.exists(proc):
            return Reader(proc, verify, label="")
        # Without /proc a file is opened by name: one that lives only while it is opened.
        with tempfile.NamedTemporaryFile() as f:
            f.write(view)
            f.flush()
            return Reader(f.name, verify, label="")
