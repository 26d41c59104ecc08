"""An object in S3 (or an S3-compatible store) or Google Cloud Storage, read through
obstore: its stores find credentials the way the clouds' own tools do (`AWS_*`,
`GOOGLE_*` variables, instance metadata, credential files) and sign each request.

Each block is one ranged GET from a planner thread (obstore releases the interpreter
lock while it waits); the body is copied into the destination chunk by chunk as it
arrives, so beside the destination only a chunk per request in flight is held.

Defaults: 16 MiB blocks, 16 at once. Against an S3 gateway on loopback (SeaweedFS,
1 GiB, fresh processes, 4 interleaved rounds) 8 x 8 took 2.28-2.71 s, 16 x 8
2.18-2.70 s, 16 x 16 2.00-2.24 s and 16 x 4 2.76-2.94 s, obstore's `get_ranges` (one
stream) 2.14-2.44 s: every request costs the store, and stores serve parallel streams
well (the peers use 8-64 at once), so fewer, larger requests with more in flight. Copying
whole answers instead of streaming them held each block in flight twice, which took a
1 GiB load past its memory budget of data + 64 MiB.

Every GET asks for the version seen when opening (If-Match), so a replaced object is
refused by the store, and the answer's range, size and length are checked too.
obstore's own retries are off: the planner retries, with the same policy everywhere.
"""
from __future__ import annotations

import datetime
import errno
import json
import re
import urllib.parse
from collections.abc import Mapping, Sequence
from typing import Any

from .. import _deps
from .._redact import redact
from ._base import MiB, ReadFault, Request, Source, buffer_bytes
from ._http import DEFAULT_TIMEOUT
from ._retry import DEFAULT_RETRY, RetryPolicy, is_transient_status, with_retries

FEATURE = "reading from object stores"
# The body chunks a request's answer is copied in (obstore joins smaller ones up to it).
STREAM_CHUNK = 1 << 20
S3_SCHEMES = ("s3", "s3a")
GCS_SCHEMES = ("gs", "gcs")


def _s3_config(options: dict[str, Any]) -> dict[str, Any]:
    """fsspec's S3 options (key, secret, token, endpoint_url, anon, client_kwargs) as
    obstore's; any other option is passed on as one of obstore's own."""
    config: dict[str, Any] = {}
    client = dict(options.pop("client_kwargs", None) or {})
    renames = {"key": "access_key_id", "secret": "secret_access_key",
               "token": "session_token", "endpoint_url": "endpoint"}
    for theirs, ours in renames.items():
        if options.get(theirs) is not None:
            config[ours] = options.pop(theirs)
        else:
            options.pop(theirs, None)
    if client.get("endpoint_url"):
        config.setdefault("endpoint", client.pop("endpoint_url"))
    if client.get("region_name"):
        config["region"] = client.pop("region_name")
    if options.pop("anon", False):
        config["skip_signature"] = True
    # None turns a writer's part checksums off; reads send none.
    for key in ("checksum_algorithm", "aws_checksum_algorithm"):
        if key in options and options[key] is None:
            del options[key]
    config.update(options)
    return config


def _gcs_config(options: dict[str, Any]) -> dict[str, Any]:
    """gcsfs's options (token: "anon", a credentials file or the credentials as a dict,
    endpoint_url, project)."""
    config: dict[str, Any] = {}
    token = options.pop("token", None)
    if token == "anon" or options.pop("anon", False):
        config["skip_signature"] = True
    elif isinstance(token, dict):
        config["service_account_key"] = json.dumps(token)
    elif isinstance(token, str) and token not in ("google_default", "cloud"):
        config["service_account"] = token
    if options.get("endpoint_url"):
        config["base_url"] = options.pop("endpoint_url")
    options.pop("endpoint_url", None)
    options.pop("project", None)
    config.update(options)
    return config


def store_for_url(url: str, storage_options: Mapping[str, Any] | None,
                  timeout: float, *, retry_config: Mapping[str, Any] | None = None,
                  connect_timeout: float | None = None) -> tuple[Any, str]:
    """An obstore store for the bucket of an s3:// or gs:// URL, and the key. Its own
    retries are off unless `retry_config` (obstore's) is given: readers retry in the
    planner, writers through obstore, per part."""
    obstore = _deps.require("obstore", FEATURE)
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    options = dict(storage_options or {})
    config = _s3_config(options) if scheme in S3_SCHEMES else _gcs_config(options)
    # Plain HTTP only ever goes to an endpoint the caller named (option or variable).
    connect = min(timeout, 10.0) if connect_timeout is None else min(connect_timeout, 10.0)
    client = {"timeout": datetime.timedelta(seconds=timeout),
              "connect_timeout": datetime.timedelta(seconds=connect),
              "allow_http": True}
    base = f"{'s3' if scheme in S3_SCHEMES else 'gs'}://{parts.netloc}"
    try:
        store = obstore.store.from_url(base, config=config, client_options=client,
                                       retry_config=dict(retry_config or {"max_retries": 0}))
    except obstore.exceptions.BaseError as exc:
        raise ValueError(f"quillstore: cannot use the storage options for {redact(url)}: "
                         f"{first_line(exc)}") from None
    return store, urllib.parse.unquote(parts.path.lstrip("/"))


class ObjectStoreSource(Source):
    block_size = 16 * MiB
    concurrency = 16

    def __init__(self, store: Any, path: str, *, name: str | None = None,
                 retry: RetryPolicy = DEFAULT_RETRY, head: int = 0) -> None:
        self._obstore = _deps.require("obstore", FEATURE)
        self._store = store
        self._path = path
        self.name = redact(name or f"{store!r}/{path}")
        meta = None
        if head:
            # The first bytes and the object's facts in one GET; a range past the end
            # comes back cut to the object, and an empty object is refused (416), which
            # a HEAD request then settles.
            try:
                result = with_retries(lambda: self._call(
                    self._obstore.get, store, path, options={"range": (0, head)}), retry)
                data = bytes(self._call(result.bytes))
                meta = result.meta
                if tuple(result.range) != (0, len(data)) or len(data) != min(head, meta["size"]):
                    raise ReadFault(f"the store answered bytes [0, {head}) with bytes "
                                    f"{list(result.range)} of {len(data)} bytes",
                                    transient=False)
                self.head = data
            except ReadFault as fault:
                # Only an empty object's refusal (416) is settled by asking again.
                if fault.errno in (errno.ENOENT, errno.EACCES, errno.EPROTO) or \
                        getattr(fault, "status", 416) != 416:
                    raise
        if meta is None:
            meta = with_retries(lambda: self._call(self._obstore.head, store, path), retry)
        self.size = int(meta["size"])
        self._etag: str | None = meta.get("e_tag")
        self.version = self._version_of(meta)

    @staticmethod
    def _version_of(meta: Mapping[str, Any]) -> str | None:
        version = meta.get("version") or meta.get("e_tag")
        return None if version is None else str(version)

    def _call(self, fn: Any, *args: Any, **kwargs: Any) -> Any:
        errors = self._obstore.exceptions
        try:
            return fn(*args, **kwargs)
        except errors.PreconditionError:
            raise ReadFault("the object changed while it was read (its ETag is no longer "
                            f"{self._etag})", transient=False) from None
        except (FileNotFoundError, errors.NotFoundError) as exc:
            raise ReadFault(first_line(exc), transient=False, errno=errno.ENOENT) from None
        except (PermissionError, errors.PermissionDeniedError,
                errors.UnauthenticatedError) as exc:
            raise ReadFault(first_line(exc), transient=False, errno=errno.EACCES) from None
        except errors.InvalidPathError as exc:
            raise ReadFault(first_line(exc), transient=False, errno=errno.EINVAL) from None
        except errors.BaseError as exc:
            # Connection failures, timeouts, refusals and TLS failures all come as
            # generic errors: only the text tells which may pass.
            raise generic_fault(exc) from None

    def read_into(self, requests: Sequence[Request]) -> str | None:
        version = None
        for offset, buffers in requests:
            length = buffer_bytes(buffers)
            if not length:
                continue
            options: dict[str, Any] = {"range": (offset, offset + length)}
            if self._etag is not None:
                options["if_match"] = self._etag
            result = self._call(self._obstore.get, self._store, self._path, options=options)
            got_range = tuple(result.range)
            if got_range != (offset, offset + length):
                raise ReadFault(f"the store answered bytes [{offset}, {offset + length}) with "
                                f"bytes [{got_range[0]}, {got_range[1]})", transient=False)
            meta = result.meta
            if int(meta["size"]) != self.size:
                raise ReadFault(f"the object changed while it was read (it was {self.size} "
                                f"bytes, now {meta['size']})", transient=False)
            got = self._call(self._copy_stream, result, buffers, length)
            if got != length:
                raise ReadFault(f"the store sent {got} bytes for {length}", transient=True)
            version = self._version_of(meta)
        return version

    @staticmethod
    def _copy_stream(result: Any, buffers: Sequence[memoryview], length: int) -> int:
        """Copies the body into `buffers` as it arrives, never past them; returns the
        bytes received. Only a chunk at a time is held beside the destination."""
        done, index, at = 0, 0, 0
        for chunk in result.stream(min_chunk_size=STREAM_CHUNK):
            data = memoryview(chunk).cast("B")
            if done + data.nbytes > length:
                raise ReadFault(f"the store sent more than the {length} bytes asked for",
                                transient=False)
            pos = 0
            while pos < data.nbytes:
                buf = buffers[index]
                n = min(buf.nbytes - at, data.nbytes - pos)
                buf[at:at + n] = data[pos:pos + n]
                pos += n
                at += n
                if at == buf.nbytes:
                    index, at = index + 1, 0
            done += data.nbytes
        return done


# The status of an answer the store refused, and signs of a TLS handshake that failed,
# in obstore's text and debug dump.
_STATUS = re.compile(r"non-2xx status code: (\d{3})|\bstatus: (\d{3})\b")
_TLS = re.compile(r"InvalidMessage\(|InvalidCertificate|AlertReceived|PeerIncompatible|"
                  r"PeerMisbehaved|certificate verify|InvalidContentType")


def generic_fault(exc: BaseException) -> ReadFault:
    """The fault for one of obstore's generic errors: final for a refusal other than
    throttling or a server error (4xx) and for a TLS handshake that failed, else
    transient."""
    text, line = str(exc), first_line(exc)
    status = _STATUS.search(text)
    if status is not None:
        code = int(status.group(1) or status.group(2))
        fault = ReadFault(line, transient=is_transient_status(code))
        fault.status = code  # type: ignore[attr-defined]
        return fault
    if _TLS.search(text):
        return ReadFault(f"{line}: TLS failed (is it a plain http:// endpoint?)",
                         transient=False, errno=errno.EPROTO)
    return ReadFault(line, transient=True)


def first_line(exc: BaseException) -> str:
    """obstore's messages carry a debug dump after the first line."""
    return redact((str(exc).strip().splitlines() or [type(exc).__name__])[0])
