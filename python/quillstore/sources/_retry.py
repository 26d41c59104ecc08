"""Trying a read again after a transient failure, and telling which failures are.

Transient: timeouts, resets and cut connections, throttling (429, 408) and server
errors (5xx). Final, reported at once in one line: any other refusal (4xx), a TLS
handshake that fails (TLS spoken to a plain port, a certificate that does not
verify), a URL no request can be made for, a host name that does not exist.

Defaults: 4 attempts, pauses of 0.2, 0.4 and 0.8 s (each with up to 50% jitter, so
many blocks failing together do not come back in step), at most 5 s per pause. That
rides out a dropped connection or a server restarting behind a load balancer while a
dead server is reported within a few seconds plus the request timeouts.
"""
from __future__ import annotations

import errno
import http.client
import random
import socket
import ssl
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import TypeVar

from .._redact import redact
from ._base import ReadFault

T = TypeVar("T")


@dataclass(frozen=True)
class RetryPolicy:
    attempts: int = 4
    backoff: float = 0.2
    max_pause: float = 5.0

    def pause(self, failed: int) -> float:
        base: float = min(self.backoff * 2.0 ** (failed - 1), self.max_pause)
        return base * (1 + random.random() / 2)


DEFAULT_RETRY = RetryPolicy()


class GaveUp(ReadFault):
    """A transient fault that lasted through every attempt."""


def with_retries(call: Callable[[], T], policy: RetryPolicy = DEFAULT_RETRY) -> T:
    """`call()`, repeated after transient ReadFaults until it succeeds or the attempts
    run out (then GaveUp with the last fault's text and the count)."""
    failed = 0
    while True:
        try:
            return call()
        except ReadFault as fault:
            if not fault.transient:
                raise
            failed += 1
            if failed >= policy.attempts:
                raise GaveUp(f"{fault.detail} (gave up after {failed} attempts)",
                             transient=False, errno=fault.errno) from fault
            time.sleep(policy.pause(failed))


# Not implemented, HTTP version not supported, network authentication required.
_FINAL_SERVER_STATUS = {501, 505, 511}
# A TLS connection cut short, which a new connection may not meet again.
_TLS_CUT = (ssl.SSLEOFError, ssl.SSLZeroReturnError, ssl.SSLSyscallError)
# What OpenSSL says when the other side answers the handshake with something else.
_NOT_TLS = ("WRONG_VERSION_NUMBER", "RECORD_LAYER_FAILURE", "PACKET_LENGTH_TOO_LONG",
            "HTTP_REQUEST", "UNKNOWN_PROTOCOL")


def is_transient_status(status: int) -> bool:
    """Whether an HTTP answer may differ when asked again: a timeout, throttling, or a
    server error other than one saying the request itself is not served."""
    return status in (408, 429) or (500 <= status < 600 and status not in _FINAL_SERVER_STATUS)


def final_failure(exc: BaseException) -> ReadFault | None:
    """The fault for an exception of the standard library's network code that trying
    again cannot mend, or None when it may be transient."""
    if isinstance(exc, ssl.SSLError) and not isinstance(exc, _TLS_CUT):
        reason = getattr(exc, "verify_message", None) or exc.reason or str(exc)
        hint = " (is it a plain http:// server?)" if exc.reason in _NOT_TLS else ""
        return ReadFault(f"TLS failed: {reason}{hint}", transient=False, errno=errno.EPROTO)
    if isinstance(exc, http.client.InvalidURL):
        return ReadFault(f"malformed URL: {redact(str(exc))}", transient=False,
                         errno=errno.EINVAL)
    if isinstance(exc, socket.gaierror) and exc.errno != socket.EAI_AGAIN:
        return ReadFault(f"cannot find the host: {exc.strerror}", transient=False,
                         errno=errno.EHOSTUNREACH)
    return None
