"""The package's exceptions, and the one rule that picks them.

- `TypeError`: an argument of the wrong type.
- `ValueError`: an argument of the right type whose value is refused (an
  unknown framework name, a size text that cannot be read, ...).
- `QuillStoreError` (a `ValueError`): what is stored is refused — a damaged or
  malformed file, index or checkpoint, a missing tensor, a digest mismatch —
  and every failure the core reports.
- A failure of the operating system (missing file, permission, ...) is the
  matching standard `OSError` subclass, with `errno` set. For compatibility it
  is a `QuillStoreError` too: its class derives from both, so code that catches
  either keeps working, and its message is the one the core would give.
- Reading from anywhere follows the same line: bytes that could not be read as
  asked are an `OSError` of that kind, and bytes that were read and proved wrong
  are a `QuillStoreError`. So an object or file that does not exist is a
  `FileNotFoundError` (HTTP 404, a missing key), access refused a
  `PermissionError` (401, 403), no answer in time a `TimeoutError`, a dropped
  connection a `ConnectionError`, and everything else a server or a file does
  wrong — 5xx through every retry, a body cut short, an answer for other bytes
  than asked, more bytes than asked, an object replaced or a file shrunk while
  it was read — an `OSError` with errno EIO. The message names the file or URL,
  the byte range and the tensors it held. A SHA-256 mismatch, a malformed header
  and every other refusal of what arrived stay `QuillStoreError`s, with the
  core's `kind` (`with_kind`).

Every error a user meets names what it is about: an error met opening or measuring
a file is raised again by `named` with the file (the shard, the URL; `str` of its
`Location`, so secrets stay out) and, where it applies, the tensor after the core's
message, and an `OSError` carries the file in `filename`.

Where the framework modules stand in for another library's, a refusal is also
of the class that library raises, so code written for it catches ours: a value
that cannot be stored (not a mapping of names to arrays, an unknown dtype or
layout) is an `UnstorableError`, both a `TypeError` and a `ValueError`;
tensors that share memory are a `SharedTensorsError`, both a `RuntimeError`
and a `QuillStoreError`.
"""
from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

from _quillstore import MAGIC, QuillStoreError

__all__ = ["QuillStoreError", "QuillStoreOSError", "UnstorableError", "SharedTensorsError",
           "NoDigestError", "os_error", "with_kind", "from_core", "core_errors", "named"]


class QuillStoreOSError(OSError, QuillStoreError):
    """An operating-system failure met while reading or writing."""

    __module__ = "quillstore"
    kind = "Io"

    def __str__(self) -> str:
        # The message alone: OSError would rebuild one from errno, strerror and
        # filename once `filename` is set.
        return str(self.args[0]) if self.args else ""


class UnstorableError(TypeError, ValueError):
    """A value a file cannot hold: not a mapping of names to arrays or tensors, or
    an array or tensor of a dtype, layout or shape it has no form for."""

    __module__ = "quillstore"


class SharedTensorsError(RuntimeError, QuillStoreError):
    """Tensors given to be saved share memory: each would load as a copy of its own."""

    __module__ = "quillstore"


class NoDigestError(QuillStoreError):
    """verify=True on a file that carries no digest (a safetensors file) and that nothing
    recorded one for: it cannot be verified, which is not damage."""

    __module__ = "quillstore"


_CLASSES: dict[type[OSError], type[QuillStoreOSError]] = {OSError: QuillStoreOSError}


def _class_for(code: int | None) -> type[QuillStoreOSError]:
    # OSError(code, ...) picks the standard subclass for an errno (ENOENT ->
    # FileNotFoundError, EACCES -> PermissionError, ...).
    base = type(OSError(code, "")) if code else OSError
    cls = _CLASSES.get(base)
    if cls is None:
        cls = _CLASSES[base] = type(base.__name__, (base, QuillStoreOSError),
                                    {"__module__": "quillstore", "__doc__": base.__doc__})
    return cls


def os_error(code: int | None, message: str) -> QuillStoreOSError:
    """The exception for an OS failure `code` (an errno), with `message` as
    its only argument (so `str()` is the message) and `errno` set."""
    exc = _class_for(code)(message)
    # Only errno: with strerror set as well, OSError would format its own text.
    exc.errno = code
    return exc


def with_kind(kind: str, message: str) -> QuillStoreError:
    """A QuillStoreError the package finds itself, with the core's `kind` for the same
    failure (`_qsengine.ERROR_KINDS`), so callers sort it like the core's own."""
    exc = QuillStoreError(message)
    exc.kind = kind  # type: ignore[attr-defined]
    exc.errno = None  # type: ignore[attr-defined]
    return exc


def from_core(exc: BaseException) -> BaseException:
    """An error the engine raised, as the package raises it: an I/O failure
    becomes the matching OSError class; anything else stays as it is."""
    code = getattr(exc, "errno", None)
    if isinstance(exc, QuillStoreError) and getattr(exc, "kind", None) == "Io" and code:
        out = os_error(code, str(exc))
        out.__traceback__ = exc.__traceback__
        return out
    return exc


@contextmanager
def core_errors() -> Iterator[None]:
    """Raises what the engine raises inside the block the package's way."""
    try:
        yield
    except QuillStoreError as exc:
        translated = from_core(exc)
        if translated is exc:
            raise
        raise translated from None


def named(exc: BaseException, where: object, tensor: str | None = None, *,
          head: bytes | None = None) -> BaseException:
    """`exc` raised again naming what it is about: " (tensor 'T' of WHERE)" or
    " (WHERE)" after its message, unless the message names `where` already; an
    OSError has `filename` set to it. Class, `kind` and `errno` stay. `head`, the
    first bytes of the file an opening failed on, marks a failure to read a header
    that is no quillstore file's at all (`foreign`: not damage, nothing to check)."""
    if not isinstance(exc, (QuillStoreError, OSError)) or isinstance(exc, SharedTensorsError):
        return exc
    place = str(where)
    text = str(exc)
    if getattr(exc, "kind", None) == "ChecksumMismatch":
        tensor = None  # a digest is the whole file's, whichever tensor was read
    if not place:
        pass  # nothing to name (bytes given in memory)
    elif tensor is not None and f"'{tensor}'" not in text:
        text = f"{text} (tensor '{tensor}' of {place})" if place not in text else \
            f"{text} (tensor '{tensor}')"
    elif place not in text:
        text = f"{text} ({place})"
    code = getattr(exc, "errno", None)
    out: BaseException
    if isinstance(exc, OSError) and (code or isinstance(exc, QuillStoreOSError)):
        out = os_error(code, text)
        if place:
            out.filename = place
    elif type(exc) is QuillStoreError:
        out = QuillStoreError(text)
        for attr in ("kind", "errno"):
            if hasattr(exc, attr):
                setattr(out, attr, getattr(exc, attr))
    else:
        return exc
    if getattr(exc, "foreign", False):
        out.foreign = True  # type: ignore[attr-defined]
    if head is not None and getattr(exc, "kind", None) == "MalformedHeader" and \
            (not head or not MAGIC.startswith(head[:len(MAGIC)])):
        out.foreign = True  # type: ignore[attr-defined]
    out.__traceback__ = exc.__traceback__
    out.__cause__ = exc.__cause__
    return out


class SafetensorError(ValueError):
    """Using a `safe_open` handle after it was closed: named like the class safetensors
    raises for it, so code written for that library reads the same, and a ValueError
    as every refused use of a closed file here is."""

    __module__ = "quillstore"
