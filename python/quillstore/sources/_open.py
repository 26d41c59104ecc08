"""Choosing the source for what the caller names: a path, a URL, or an opened fsspec
file system or obstore store together with a path inside it."""
from __future__ import annotations

import os
import re
import urllib.parse
from collections.abc import Callable, Mapping
from typing import Any

from .. import _deps
from .._errors import os_error
from .._redact import CREDENTIAL_HEADERS_OPTION, redact, redact_exception, redact_url
from ._base import ReadFault, Source
from ._file import FileObjectSource, is_file_object
from ._http import DEFAULT_TIMEOUT, HttpSource
from ._local import LocalSource
from ._retry import DEFAULT_RETRY, RetryPolicy

_URL = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://")


def open_source(target: Any, storage_options: Mapping[str, Any] | None = None, *,
                path: str | None = None, timeout: float = DEFAULT_TIMEOUT,
                retry: RetryPolicy = DEFAULT_RETRY, head: int = 0) -> Source:
    """The source for `target`:

    - a local path (str, bytes, os.PathLike) or a file:// URL: read with positional reads;
    - http:// and https:// URLs: `Range` requests (`storage_options={"headers": {...}}`
      adds headers, e.g. authorization; `"credential_headers": [names]` marks more of
      them as credentials, which a redirect to another origin drops, see `_http`);
    - s3:// and gs:// URLs: obstore, with fsspec's option names (`key`, `secret`,
      `token`, `endpoint_url`, `anon`, `client_kwargs`) and the usual environment;
    - any other URL: fsspec, which is given `storage_options` as they are;
    - an fsspec file system or an obstore store, with `path` naming the object in it;
    - a binary file object (`read` and `seek`), read through its position, with `path`
      (optional) the name messages show.

    `timeout` bounds each connect and each wait for data (seconds); `retry` says how
    transient failures are retried, when opening and by the planner. `head`: read up to
    that many of the object's first bytes while opening (`Source.head`), in the same
    request where the transport allows (HTTP, object stores; fsspec reads none).

    Failures to open are OSErrors of their kind (see `_errors`), naming the target.
    """
    if isinstance(target, (str, bytes, os.PathLike)):
        text = os.fsdecode(target)
        match = _URL.match(text)
        scheme = match.group(1).lower() if match else ""
        if path is not None:
            raise TypeError("quillstore: path= goes with a file system or store, not a URL")
        if scheme in ("", "file"):
            local = urllib.parse.unquote(urllib.parse.urlsplit(text).path) if scheme else text
            return LocalSource(local, head=head)
        return _opened(redact_url(text), lambda: _open_url(text, scheme, storage_options,
                                                           timeout, retry, head))
    if is_file_object(target):
        return _opened(path or "", lambda: FileObjectSource(target, path))
    if path is None:
        raise TypeError("quillstore: a file system or store needs path= naming the object")
    kind = type(target).__module__.split(".")[0]
    if kind == "obstore":
        from ._objstore import ObjectStoreSource
        return _opened(path, lambda: ObjectStoreSource(target, path, retry=retry, head=head))
    fsspec = _deps.require("fsspec", "reading through an fsspec file system")
    if isinstance(target, fsspec.AbstractFileSystem):
        from ._fsspec import FsspecSource
        name = target.unstrip_protocol(path)
        return _opened(name, lambda: FsspecSource(target, path, name=name, retry=retry))
    raise TypeError(f"quillstore: cannot read from a {type(target).__name__}: give a path, "
                    "a URL, an fsspec file system or an obstore store")


def _open_url(url: str, scheme: str, storage_options: Mapping[str, Any] | None,
              timeout: float, retry: RetryPolicy, head: int) -> Source:
    options = dict(storage_options or {})
    if scheme in ("http", "https"):
        headers = dict(options.pop("headers", None) or {})
        headers.update((options.pop("client_kwargs", None) or {}).get("headers") or {})
        marked = options.pop(CREDENTIAL_HEADERS_OPTION, None) or []
        if isinstance(marked, str) or not all(isinstance(h, str) for h in marked):
            raise TypeError(f"quillstore: {CREDENTIAL_HEADERS_OPTION} is a list of header "
                            "names")
        if options:
            raise ValueError(f"quillstore: storage options {sorted(options)} are not "
                             f"understood for {scheme}:// URLs (only 'headers' and "
                             f"'{CREDENTIAL_HEADERS_OPTION}')")
        return HttpSource(url, headers=headers, credential_headers=marked, timeout=timeout,
                          retry=retry, head=head)
    from . import _objstore
    if scheme in _objstore.S3_SCHEMES + _objstore.GCS_SCHEMES:
        store, key = _objstore.store_for_url(url, options, timeout)
        return _objstore.ObjectStoreSource(store, key, name=url, retry=retry, head=head)
    fsspec = _deps.require("fsspec", f"reading {scheme}:// URLs")
    from ._fsspec import FsspecSource
    fs, inner = fsspec.core.url_to_fs(url, **options)
    return FsspecSource(fs, inner, name=url, retry=retry)


def _opened(name: str, make: Callable[[], Source]) -> Source:
    """`make()`, its failures naming `name` (shown redacted); what the store libraries
    raise is passed on with the credentials in its text hidden."""
    try:
        return make()
    except ReadFault as fault:
        raise os_error(fault.errno,
                       f"quillstore: cannot open {name}: {redact(fault.detail)}") from None
    except Exception as exc:
        raise redact_exception(exc)
