"""Argument values every entry point reads the same way: framework names,
devices and sizes. A value of the wrong type is a TypeError, a refused value
of the right type a ValueError."""
from __future__ import annotations

import re
from fractions import Fraction
from typing import Any

from . import _frameworks
from ._deps import require

# A canonical framework name (`_frameworks.FRAMEWORKS`).
Framework = str


def framework(name: Any) -> Framework:
    """A framework's name or alias ("np", "pt", "tf", "jax", ...) as its canonical name."""
    if not isinstance(name, str):
        raise TypeError(f"quillstore: a framework is a str, not {type(name).__name__}")
    found = _frameworks.canonical(name)
    if found is None:
        raise ValueError(f"quillstore: unknown framework '{name}' "
                         f"(use {_frameworks.NAMES_TEXT})")
    return found


def device(framework_name: Framework, value: Any) -> str:
    """The device tensors are handed out on, as torch names it: a str, a
    torch.device, or an int (an accelerator's index, "cuda:N"). NumPy arrays
    live on the cpu; the other frameworks' modules read their own devices."""
    module = _frameworks.adapter(framework_name)
    if module is not None:
        return module._device(value)  # type: ignore[no-any-return]
    if isinstance(value, int) and not isinstance(value, bool):
        if value < 0:
            raise ValueError(f"quillstore: a device index is not negative, got {value}")
        text = f"cuda:{value}"
    elif isinstance(value, str) or type(value).__name__ == "device":
        text = str(value)
    else:
        raise TypeError(f"quillstore: a device is a str, an int or a torch.device, "
                        f"not {type(value).__name__}")
    if framework_name == "numpy":
        if text != "cpu":
            raise ValueError(f"quillstore: NumPy arrays live on the cpu, not '{text}'")
        return text
    torch = require("torch", "torch tensors")
    try:
        return str(torch.device(text))
    except RuntimeError:
        raise ValueError(f"quillstore: unknown device '{text}'") from None


# backend= of the framework modules: whether a file may be mapped.
_BACKENDS = {"mmap": True, "pread": False}


def mapping(backend: Any) -> bool:
    """True for backend "mmap" (views of a private mapping where the file allows),
    False for "pread" (copies by positional reads; the file is never mapped)."""
    if not isinstance(backend, str):
        raise TypeError(f"quillstore: a backend is a str, not {type(backend).__name__}")
    try:
        return _BACKENDS[backend]
    except KeyError:
        raise ValueError(f"quillstore: unknown backend '{backend}' "
                         "(use 'mmap' or 'pread')") from None


_UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
          "kib": 2**10, "mib": 2**20, "gib": 2**30, "tib": 2**40}


def parse_size(size: int | str, what: str = "the shard size") -> int:
    """Bytes from an int or a text like "500MB", "5GB" or "1.5GiB"; `what` names the
    value in messages."""
    if isinstance(size, int) and not isinstance(size, bool):
        value = size
    elif isinstance(size, str):
        m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*", size)
        try:
            if not m or m.group(2).lower() not in _UNITS:
                raise ValueError
            # Exact: a float would turn "0.29KB" into 289 bytes and overflow on long numbers.
            value = int(Fraction(m.group(1)) * _UNITS[m.group(2).lower()])
        except ValueError:  # also a number too long to convert
            raise ValueError(f"quillstore: cannot read {size!r} as a size "
                             f"(use an int or a text like '500MB' or '5GB')") from None
    else:
        raise TypeError(f"quillstore: a size is an int or a str, not {type(size).__name__}")
    if value <= 0:
        raise ValueError(f"quillstore: {what} must be positive, got {size!r}")
    return value
