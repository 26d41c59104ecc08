"""An object behind HTTP(S), read with `Range` requests.

Bodies are read with the standard library's `HTTPResponse.readinto`, which receives
from the socket straight into the caller's buffer: no intermediate `bytes`, no copy.
Measured on loopback against nginx (256 MiB in 8 MiB blocks, 2 cores): 1.4-1.5 GB/s,
against 1.2-1.4 GB/s for obstore's per-range get plus the copy into the destination,
about 0.8 for its `get_ranges` (adjacent ranges become one stream), 0.5 for fsspec's
`cat_ranges` and 0.65-1.15 for urllib3 (its `readinto` reads into a temporary `bytes`).

Defaults: 8 MiB blocks, 8 at once. On loopback (2 busy cores) 8 or 16 MiB blocks with
4 to 16 requests all gave 1.0-2.3 GB/s, with more spread between runs than between
settings, and 8 x 8 never did worse than the others; links with more latency than
loopback need more requests in flight to be filled (the peers use 8-64): raise
`concurrency` for them.

Every answer is checked against the request: the status, `Content-Range` (the exact
range and the object's size), `Content-Length`, and the body's length, which is never
written past the buffers. Connections are kept alive in a small pool shared by the
planner's threads; any failure closes the connection it happened on.
"""
from __future__ import annotations

import http.client
import re
import ssl
import threading
import urllib.parse
from collections.abc import Mapping, Sequence

from ._base import ReadFault, Request, Source, buffer_bytes
from ._retry import DEFAULT_RETRY, RetryPolicy, with_retries

DEFAULT_TIMEOUT = 30.0   # seconds a connect or any receive may wait
MAX_REDIRECTS = 5
_TRANSIENT_STATUS = {408, 429, 500, 502, 503, 504}
_REDIRECT_STATUS = {301, 302, 303, 307, 308}
_CONTENT_RANGE = re.compile(r"bytes (?:(\d+)-(\d+)|\*)/(\d+|\*)")
Connection = http.client.HTTPConnection


class HttpSource(Source):
    def __init__(self, url: str, *, headers: Mapping[str, str] | None = None,
                 timeout: float = DEFAULT_TIMEOUT, retry: RetryPolicy = DEFAULT_RETRY) -> None:
        self.name = url
        self._url = url
        self._headers = dict(headers or {})
        self._timeout = timeout
        self._idle: list[tuple[tuple[str, str], Connection]] = []
        self._lock = threading.Lock()
        self._ssl: ssl.SSLContext | None = None
        self.size, self.version = with_retries(self._probe, retry)

    # -- connections -------------------------------------------------------------

    def _connection(self, scheme: str, netloc: str) -> Connection:
        with self._lock:
            for i, (key, conn) in enumerate(self._idle):
                if key == (scheme, netloc):
                    del self._idle[i]
                    return conn
        if scheme == "https":
            if self._ssl is None:
                self._ssl = ssl.create_default_context()
            return http.client.HTTPSConnection(netloc, timeout=self._timeout, context=self._ssl)
        if scheme != "http":
            raise ReadFault(f"unsupported URL scheme {scheme!r}", transient=False)
        return http.client.HTTPConnection(netloc, timeout=self._timeout)

    def _release(self, scheme: str, netloc: str, conn: Connection) -> None:
        with self._lock:
            if len(self._idle) < 64:
                self._idle.append(((scheme, netloc), conn))
                return
        conn.close()

    def _get(self, first: int, last: int) -> tuple[http.client.HTTPResponse, Connection, str]:
        """A GET of bytes [first, last], following redirects: the response (headers
        read, body not), its connection and the URL that answered."""
        url = self._url
        for _ in range(MAX_REDIRECTS + 1):
            parts = urllib.parse.urlsplit(url)
            target = parts.path or "/"
            if parts.query:
                target += "?" + parts.query
            conn = self._connection(parts.scheme, parts.netloc)
            try:
                conn.request("GET", target, headers={**self._headers,
                                                     "Range": f"bytes={first}-{last}"})
                resp = conn.getresponse()
            except (OSError, http.client.HTTPException) as exc:
                conn.close()
                raise ReadFault(describe(exc, self._timeout), transient=True) from None
            location = resp.getheader("Location")
            if resp.status not in _REDIRECT_STATUS or not location:
                return resp, conn, url
            resp.close()
            conn.close()
            url = urllib.parse.urljoin(url, location)
        raise ReadFault(f"more than {MAX_REDIRECTS} redirects", transient=False)

    # -- opening -----------------------------------------------------------------

    def _probe(self) -> tuple[int, str | None]:
        """Size and version from a one-byte range request: unlike HEAD it also works
        for URLs signed for GET only, and shows whether ranges are served."""
        resp, conn, url = self._get(0, 0)
        try:
            status_fault(resp, allowed=(200, 206, 416))
            if resp.status == 200:
                size = resp.getheader("Content-Length")
                if size is None:
                    raise ReadFault("the server gives no size and no byte ranges",
                                    transient=False)
                total = int(size)
            else:
                match = _CONTENT_RANGE.fullmatch(resp.getheader("Content-Range") or "")
                if match is None or match.group(3) == "*":
                    raise ReadFault(f"the server gives no object size (Content-Range "
                                    f"{resp.getheader('Content-Range')!r})", transient=False)
                total = int(match.group(3))
            # Later reads go where the redirects led.
            self._url = url
            return total, resp.getheader("ETag") or resp.getheader("Last-Modified")
        finally:
            resp.close()
            conn.close()

    # -- reading -----------------------------------------------------------------

    def read_into(self, requests: Sequence[Request]) -> str | None:
        version = None
        for offset, buffers in requests:
            length = buffer_bytes(buffers)
            if length:
                version = self._read_range(offset, length, buffers)
        return version

    def _read_range(self, offset: int, length: int, buffers: Sequence[memoryview]) -> str | None:
        last = offset + length - 1
        resp, conn, url = self._get(offset, last)
        done = False
        try:
            self._check_headers(resp, offset, last, length)
            got = 0
            for buf in buffers:
                filled = 0
                while filled < buf.nbytes:
                    n = resp.readinto(buf[filled:])
                    if not n:
                        raise ReadFault(f"the body ended after {got + filled} of {length} bytes",
                                        transient=True)
                    filled += n
                got += filled
            # A body without a length must end exactly here.
            if resp.getheader("Content-Length") is None and resp.read(1):
                raise ReadFault(f"the server sent more than the {length} bytes asked for",
                                transient=False)
            done = not resp.will_close
            return resp.getheader("ETag") or resp.getheader("Last-Modified")
        except (OSError, http.client.HTTPException) as exc:
            raise ReadFault(describe(exc, self._timeout), transient=True) from None
        finally:
            if done:
                parts = urllib.parse.urlsplit(url)
                self._release(parts.scheme, parts.netloc, conn)
            else:
                resp.close()
                conn.close()

    def _check_headers(self, resp: http.client.HTTPResponse, first: int, last: int,
                       length: int) -> None:
        status_fault(resp, allowed=(200, 206))
        asked = f"bytes={first}-{last}"
        if resp.status == 200:
            if first != 0 or length != self.size:
                raise ReadFault(f"the server ignored the range {asked} and sent the whole "
                                "object", transient=False)
        else:
            got = resp.getheader("Content-Range")
            match = _CONTENT_RANGE.fullmatch(got or "")
            if match and match.group(3).isdigit() and int(match.group(3)) != self.size:
                raise ReadFault(f"the object changed while it was read (it was {self.size} "
                                f"bytes, now {match.group(3)})", transient=False)
            if got != f"bytes {first}-{last}/{self.size}":
                raise ReadFault(f"the server answered {asked} with Content-Range {got!r}",
                                transient=False)
        announced = resp.getheader("Content-Length")
        if announced is not None and not announced.isdigit():
            raise ReadFault(f"the server sent Content-Length {announced!r}", transient=False)
        if announced is not None and int(announced) != length:
            more = int(announced) > length
            raise ReadFault(f"the server announced {announced} bytes for the {length} bytes "
                            f"of {asked}", transient=not more)

    def close(self) -> None:
        with self._lock:
            idle, self._idle = self._idle, []
        for _, conn in idle:
            conn.close()


def status_fault(resp: http.client.HTTPResponse, allowed: tuple[int, ...]) -> None:
    if resp.status in allowed:
        return
    raise ReadFault(f"HTTP {resp.status} {resp.reason}".rstrip(),
                    transient=resp.status in _TRANSIENT_STATUS)


def describe(exc: BaseException, timeout: float) -> str:
    if isinstance(exc, TimeoutError):
        return f"no answer within {timeout:g} s"
    if isinstance(exc, ConnectionResetError):
        return "the connection was reset"
    if isinstance(exc, http.client.RemoteDisconnected):
        return "the server closed the connection without answering"
    if isinstance(exc, http.client.IncompleteRead):
        return "the body ended early"
    text = str(exc) or type(exc).__name__
    return f"connection error: {text}"
