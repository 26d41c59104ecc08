"""Trying a read again after a transient failure.

Defaults: 4 attempts, pauses of 0.2, 0.4 and 0.8 s (each with up to 50% jitter, so
many blocks failing together do not come back in step), at most 5 s per pause. That
rides out a dropped connection or a server restarting behind a load balancer while a
dead server is reported within a few seconds plus the request timeouts.
"""
from __future__ import annotations

import random
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import TypeVar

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
