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

Redirects are followed, at most `MAX_REDIRECTS` of them. Credentials stay with the
origin (scheme, host, port) they were given for: when a redirect leads to another
origin, the headers that carry them are dropped for it and every later request
(`Authorization`, `Proxy-Authorization`, `Cookie`, the headers the caller lists in
`credential_headers`, and any header whose name says credential, as `_redact` reads
names: `X-Api-Key`, `X-Auth-Token`, ...). A redirect from https to anything else is
refused. A URL's user-info (`https://user:password@host/...`) is sent as Basic
authorization, a credential like the others.

Every answer is checked against the request: the status, `Content-Range` (the exact
range and the object's size), `Content-Length`, and the body's length, which is never
written past the buffers. Connections are kept alive in a small pool shared by the
planner's threads; any failure closes the connection it happened on.
"""
from __future__ import annotations

import base64
import errno
import http.client
import re
import ssl
import threading
import urllib.parse
from collections.abc import Iterable, Mapping, Sequence

from .._redact import CREDENTIAL_HEADERS, is_secret_name, redact, redact_url
from ._base import ReadFault, Request, Source, buffer_bytes
from ._retry import (DEFAULT_RETRY, RetryPolicy, final_failure, is_transient_status,
                     with_retries)

DEFAULT_TIMEOUT = 30.0   # seconds a connect or any receive may wait
MAX_REDIRECTS = 5
_REDIRECT_STATUS = {301, 302, 303, 307, 308}
_CONTENT_RANGE = re.compile(r"bytes (?:(\d+)-(\d+)|\*)/(\d+|\*)")
Connection = http.client.HTTPConnection
# What a URL's path and query may carry as written: the reserved and unreserved
# characters, and '%' starting an escape, which stays one.
_PATH_SAFE = "/:@!$&'()*+,;=~%"
_QUERY_SAFE = _PATH_SAFE + "?"
_LONE_PERCENT = re.compile(r"%(?![0-9A-Fa-f]{2})")


class HttpSource(Source):
    def __init__(self, url: str, *, headers: Mapping[str, str] | None = None,
                 credential_headers: Iterable[str] = (), timeout: float = DEFAULT_TIMEOUT,
                 retry: RetryPolicy = DEFAULT_RETRY, head: int = 0) -> None:
        self.name = redact_url(url)
        self._headers = dict(headers or {})
        self._credentials = {h.lower() for h in credential_headers} | set(CREDENTIAL_HEADERS)
        parts = _checked(url)
        if "@" in parts.netloc:
            if not any(h.lower() == "authorization" for h in self._headers):
                user = urllib.parse.unquote(parts.username or "")
                password = urllib.parse.unquote(parts.password or "")
                token = base64.b64encode(f"{user}:{password}".encode()).decode("ascii")
                self._headers["Authorization"] = f"Basic {token}"
            url = _without_userinfo(parts)
        self._url = quoted(url)
        self._timeout = timeout
        self._idle: list[tuple[tuple[str, str], Connection]] = []
        self._lock = threading.Lock()
        self._ssl: ssl.SSLContext | None = None
        self.size, self.version, self.head = with_retries(lambda: self._probe(head), retry)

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

    def _get(self, first: int, last: int) -> tuple[http.client.HTTPResponse, Connection, str,
                                                   dict[str, str]]:
        """A GET of bytes [first, last], following redirects: the response (headers
        read, body not), its connection, the URL that answered and the headers sent
        there."""
        url, headers = self._url, self._headers
        for _ in range(MAX_REDIRECTS + 1):
            parts = urllib.parse.urlsplit(url)
            target = parts.path or "/"
            if parts.query:
                target += "?" + parts.query
            conn = self._connection(parts.scheme, parts.netloc)
            try:
                conn.request("GET", target, headers={**headers,
                                                     "Range": f"bytes={first}-{last}"})
                resp = conn.getresponse()
            except (OSError, http.client.HTTPException) as exc:
                conn.close()
                raise connection_fault(exc, self._timeout) from None
            location = resp.getheader("Location")
            if resp.status not in _REDIRECT_STATUS or not location:
                return resp, conn, url, headers
            resp.close()
            conn.close()
            url, headers = self._redirected(url, urllib.parse.urljoin(url, location), headers)
        raise ReadFault(f"more than {MAX_REDIRECTS} redirects", transient=False)

    def _redirected(self, old: str, new: str,
                    headers: dict[str, str]) -> tuple[str, dict[str, str]]:
        """Where a redirect from `old` to `new` leads and the headers to send there:
        credentials only to their own origin, and never from https to plain text."""
        try:
            was, now = _origin(old), _origin(new)
            parts = _checked(quoted(new))
        except (ValueError, ReadFault):
            raise ReadFault(f"the server redirected to a malformed URL {redact(new)!r}",
                            transient=False) from None
        if was[0] == "https" and now[0] != "https":
            raise ReadFault(f"the server redirected from https to {redact(new)}: refused, "
                            "the request would leave the encrypted connection",
                            transient=False)
        if now != was:
            headers = {k: v for k, v in headers.items() if not self._is_credential(k)}
        # A server cannot hand us credentials of its choosing either.
        return _without_userinfo(parts), headers

    def _is_credential(self, header: str) -> bool:
        return header.lower() in self._credentials or is_secret_name(header)

    # -- opening -----------------------------------------------------------------

    def _probe(self, head: int) -> tuple[int, str | None, bytes]:
        """Size, version and the first `head` bytes from one range request: unlike HEAD
        it also works for URLs signed for GET only, shows whether ranges are served,
        and brings the bytes a reader needs first (its header) in the same answer."""
        resp, conn, url, headers = self._get(0, max(head, 1) - 1)
        try:
            status_fault(resp, allowed=(200, 206, 416))
            if resp.status == 200:
                size = resp.getheader("Content-Length")
                if size is None or not size.isdigit():
                    raise ReadFault("the server gives no size and no byte ranges",
                                    transient=False)
                total, first = int(size), b""
            else:
                match = _CONTENT_RANGE.fullmatch(resp.getheader("Content-Range") or "")
                if match is None or match.group(3) == "*":
                    raise ReadFault(f"the server gives no object size (Content-Range "
                                    f"{resp.getheader('Content-Range')!r})", transient=False)
                total, first = int(match.group(3)), b""
                length = min(head, total)
                if resp.status == 206 and length:
                    # Checked and read as any range is, against the size just learnt.
                    self.size = total
                    self._check_headers(resp, 0, length - 1, length)
                    out = bytearray(length)
                    self._read_body(resp, [memoryview(out)], length)
                    first = bytes(out)
            # Later reads go where the redirects led, with the headers sent there.
            self._url, self._headers = url, headers
            return total, resp.getheader("ETag") or resp.getheader("Last-Modified"), first
        except (OSError, http.client.HTTPException) as exc:
            raise connection_fault(exc, self._timeout) from None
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
        resp, conn, url, _ = self._get(offset, last)
        done = False
        try:
            self._check_headers(resp, offset, last, length)
            self._read_body(resp, buffers, length)
            done = not resp.will_close
            return resp.getheader("ETag") or resp.getheader("Last-Modified")
        except (OSError, http.client.HTTPException) as exc:
            raise connection_fault(exc, self._timeout) from None
        finally:
            if done:
                parts = urllib.parse.urlsplit(url)
                self._release(parts.scheme, parts.netloc, conn)
            else:
                resp.close()
                conn.close()

    @staticmethod
    def _read_body(resp: http.client.HTTPResponse, buffers: Sequence[memoryview],
                   length: int) -> None:
        """The body, `length` bytes, straight into `buffers`; never past them."""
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


def _origin(url: str) -> tuple[str, str, int | None]:
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    return scheme, (parts.hostname or ""), parts.port or {"http": 80, "https": 443}.get(scheme)


def _checked(url: str) -> urllib.parse.SplitResult:
    """The parts of an http(s) URL a request can be made for; a malformed one is
    refused at once (no retry makes it right)."""
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port  # raises on a port that is not a number in range
    except ValueError as exc:
        raise ReadFault(f"malformed URL: {exc}", transient=False, errno=errno.EINVAL) from None
    if parts.scheme.lower() not in ("http", "https"):
        raise ReadFault(f"unsupported URL scheme {parts.scheme!r}", transient=False,
                        errno=errno.EINVAL)
    if not parts.hostname or any(c.isspace() or ord(c) < 32 for c in parts.netloc):
        raise ReadFault(f"malformed URL: no valid host in {redact(parts.netloc)!r}",
                        transient=False, errno=errno.EINVAL)
    return parts


def quoted(url: str) -> str:
    """`url` with what a request line cannot carry (spaces, non-ASCII, a '%' that starts
    no escape, ...) percent-encoded, exactly once: escapes already there stay as they
    are. The fragment is dropped: it is never sent."""
    parts = urllib.parse.urlsplit(url)

    def quote(text: str, safe: str) -> str:
        return _LONE_PERCENT.sub("%25", urllib.parse.quote(text, safe=safe))

    return urllib.parse.urlunsplit(parts._replace(path=quote(parts.path, _PATH_SAFE),
                                                  query=quote(parts.query, _QUERY_SAFE),
                                                  fragment=""))


def _without_userinfo(parts: urllib.parse.SplitResult) -> str:
    return urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))


# What a refusal says about the object: missing, or not ours to read.
_STATUS_ERRNO = {404: errno.ENOENT, 410: errno.ENOENT, 401: errno.EACCES, 403: errno.EACCES}


def status_fault(resp: http.client.HTTPResponse, allowed: tuple[int, ...]) -> None:
    if resp.status in allowed:
        return
    raise ReadFault(f"HTTP {resp.status} {resp.reason}".rstrip(),
                    transient=is_transient_status(resp.status),
                    errno=_STATUS_ERRNO.get(resp.status, errno.EIO))


def connection_fault(exc: BaseException, timeout: float) -> ReadFault:
    """The fault for a failure of the connection, of the OSError kind it was: transient
    unless trying again cannot help (`final_failure`)."""
    final = final_failure(exc)
    if final is not None:
        return final
    if isinstance(exc, TimeoutError):
        return ReadFault(f"no answer within {timeout:g} s", transient=True,
                         errno=errno.ETIMEDOUT)
    if isinstance(exc, ConnectionResetError):
        return ReadFault("the connection was reset", transient=True, errno=errno.ECONNRESET)
    if isinstance(exc, http.client.RemoteDisconnected):
        return ReadFault("the server closed the connection without answering",
                         transient=True, errno=errno.ECONNRESET)
    if isinstance(exc, http.client.IncompleteRead):
        return ReadFault("the body ended early", transient=True)
    text = redact(str(exc)) or type(exc).__name__
    code = exc.errno if isinstance(exc, OSError) and exc.errno else errno.EIO
    return ReadFault(f"connection error: {text}", transient=True, errno=code)
