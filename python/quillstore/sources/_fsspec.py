"""An object of any fsspec file system (hf://, az://, ... or a file system the caller
opened), one `cat_file` call per block from the planner's threads.

The bytes come as `bytes` and are copied once into the destination; fsspec's
asynchronous file systems run the calls on their own event loop, so the threads still
overlap. Measured against nginx, fsspec's HTTP reached 0.5 GB/s where the direct HTTP
source reached 1.4-1.5, which is why http(s), s3 and gs URLs do not come here. The
version (ETag, generation or mtime, whatever `info` gives) is taken once when opening:
`cat_file` reports none per read.
"""
from __future__ import annotations

import errno
from collections.abc import Sequence
from typing import Any

from .._redact import redact
from ._base import ReadFault, Request, Source, buffer_bytes
from ._retry import DEFAULT_RETRY, RetryPolicy, final_failure, with_retries

_VERSION_KEYS = ("ETag", "etag", "e_tag", "generation", "version_id", "mtime", "LastModified",
                 "last_modified")
_FINAL = (FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError)
# The errno of each class, for file systems that raise them without one.
_ERRNO = {FileNotFoundError: errno.ENOENT, PermissionError: errno.EACCES,
          IsADirectoryError: errno.EISDIR, NotADirectoryError: errno.ENOTDIR,
          TimeoutError: errno.ETIMEDOUT}


def _errno_of(exc: OSError) -> int:
    return exc.errno or next((code for cls, code in _ERRNO.items() if isinstance(exc, cls)),
                             errno.EIO)


class FsspecSource(Source):
    def __init__(self, fs: Any, path: str, *, name: str | None = None,
                 retry: RetryPolicy = DEFAULT_RETRY) -> None:
        self._fs = fs
        self._path = path
        self.name = redact(name or path)
        info = with_retries(lambda: self._call(fs.info, path), retry)
        if info.get("type", "file") != "file" or info.get("size") is None:
            raise ReadFault(f"{self.name} is not a file of known size", transient=False)
        self.size = int(info["size"])
        self.version = next((str(info[k]) for k in _VERSION_KEYS if info.get(k) is not None),
                            None)

    def _call(self, fn: Any, *args: Any, **kwargs: Any) -> Any:
        try:
            return fn(*args, **kwargs)
        except _FINAL as exc:
            raise ReadFault(redact(f"{type(exc).__name__}: {exc}"), transient=False,
                            errno=_errno_of(exc)) from None
        except (OSError, TimeoutError) as exc:
            final = final_failure(exc)
            if final is not None:
                raise final from None
            raise ReadFault(redact(f"{type(exc).__name__}: {exc}"), transient=True,
                            errno=_errno_of(exc)) from None

    def read_into(self, requests: Sequence[Request]) -> str | None:
        for offset, buffers in requests:
            length = buffer_bytes(buffers)
            if not length:
                continue
            data = memoryview(self._call(self._fs.cat_file, self._path, start=offset,
                                         end=offset + length)).cast("B")
            if data.nbytes != length:
                raise ReadFault(f"got {data.nbytes} bytes for {length}",
                                transient=data.nbytes < length)
            pos = 0
            for buf in buffers:
                buf[:] = data[pos:pos + buf.nbytes]
                pos += buf.nbytes
        return None
