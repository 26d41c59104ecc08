"""An object in S3 (or an S3-compatible store) or Google Cloud Storage, written
through obstore.

A file is streamed: the core writes it front to back into a pipe from a thread of its
own (without the interpreter lock), and the bytes are cut into parts that go out as a
multipart upload while later tensors are still being written. Only the parts in
flight are held, never the file; a file smaller than one part goes as one PUT. The
object appears under its name only when the upload completes, so nothing partial is
ever readable there, and any failure — an error, a store that refuses, Ctrl-C — aborts
the upload, leaving whatever the name held before. (An abort waits for the parts in
flight; Ctrl-C after the last part was handed over lets the upload complete, as a local
save interrupted after its rename keeps the new file.)

Parts: 16 MiB, 8 uploading at once (tunable by the storage options `block_size` and
`concurrency`); the part size grows so that a file needs at most 10,000 parts. Each
part is retried by obstore with backoff (throttling, 5xx answers, dropped
connections) up to 4 attempts, as reads are.

Each part (and a file of one PUT) carries its SHA-256 (`x-amz-checksum-sha256`) on S3,
which the store checks against what it received: a part damaged on the way is refused,
never stored. obstore does not retry such a refusal, so the save is written again
whole (up to CHECKSUM_ATTEMPTS times) after its upload was aborted. The storage option
`checksum_algorithm` chooses another of obstore's algorithms, or None for none.
"""
from __future__ import annotations

import datetime
import errno
import fcntl
import hashlib
import os
import posixpath
import queue
import re
import signal
import threading
import urllib.parse
import uuid
import warnings
from collections.abc import Buffer, Iterator, Sequence
from typing import TYPE_CHECKING, Any

import _qsengine

from .. import _deps
from .._errors import QuillStoreError, core_errors, os_error
from ..sources._objstore import GCS_SCHEMES, S3_SCHEMES, first_line, store_for_url
from ..sources._retry import DEFAULT_RETRY
from ._base import Cancelled, Precondition, SaveOptions, Saved, StreamedDestination, Upload

if TYPE_CHECKING:
    from _qsengine import _Input

    from .._location import Location

FEATURE = "writing to object stores"
MiB = 1 << 20
PART_SIZE = 16 * MiB
CONCURRENCY = 8
# S3's limits: at most 10,000 parts, each but the last at least 5 MiB.
MAX_PARTS = 10_000
MIN_PART = 5 * MiB
# Slowest upload a part is given time for, beyond the connect and answer timeout.
MIN_RATE = 1 * MiB
# The pipe the core writes into (Linux's largest without privileges).
PIPE_SIZE = 1 * MiB
SCHEMES = S3_SCHEMES + GCS_SCHEMES
# The checksum each part of an S3 upload carries unless the storage options say otherwise.
PART_CHECKSUM = "sha256"
CHECKSUM_KEYS = ("checksum_algorithm", "aws_checksum_algorithm")
# How often a save is written when the store refuses a part as damaged.
CHECKSUM_ATTEMPTS = 3
# The codes an S3-compatible store answers a part with whose checksum does not match.
DAMAGED_RE = re.compile(r"<Code>(BadDigest|InvalidDigest|XAmzContentChecksumMismatch|"
                        r"XAmzContentSHA256Mismatch)</Code>")
# What a checkpoint save spares of what it finds beside its commit and did not write:
# objects and multipart uploads begun less than this long (seconds) before the commit.
SWEEP_GRACE = 600.0
# The same where the store ignores preconditions: there nothing tells that a writer
# can no longer commit, so the grace must outlast the longest save.
UNCONDITIONAL_SWEEP_GRACE = 86400.0


def object_destination(where: Location) -> ObjectStoreDestination:
    """The destination of an object: an s3:// or gs:// URL with its storage options,
    or a path in an obstore store the caller opened."""
    part = where.block_size or PART_SIZE
    concurrency = where.concurrency or CONCURRENCY
    if where.filesystem is not None:
        if type(where.filesystem).__module__.split(".")[0] != "obstore":
            raise ValueError(f"quillstore: files are written to local paths, object store "
                             f"URLs and obstore stores, not to a "
                             f"{type(where.filesystem).__name__}")
        return ObjectStoreDestination(where.filesystem, where.target, name=where.target,
                                      part_size=part, concurrency=concurrency,
                                      conditional=where.conditional_writes)
    scheme = urllib.parse.urlsplit(where.target).scheme.lower()
    if scheme not in SCHEMES:
        raise ValueError(f"quillstore: files are written to local paths and "
                         f"{', '.join(s + '://' for s in SCHEMES)} URLs, not '{where}'")
    timeout = where.timeout + part / MIN_RATE
    options = dict(where.options or {})
    if scheme in S3_SCHEMES:
        chosen = [options.pop(key) for key in CHECKSUM_KEYS if key in options]
        algorithm = chosen[0] if chosen else PART_CHECKSUM
        if algorithm is not None:
            options["checksum_algorithm"] = algorithm
    retries = {"max_retries": DEFAULT_RETRY.attempts - 1,
               "backoff": {"init_backoff": datetime.timedelta(seconds=DEFAULT_RETRY.backoff),
                           "max_backoff": datetime.timedelta(seconds=DEFAULT_RETRY.max_pause),
                           "base": 2},
               "retry_timeout": datetime.timedelta(seconds=timeout * DEFAULT_RETRY.attempts)}
    store, key = store_for_url(where.target, options, timeout, retry_config=retries,
                               connect_timeout=where.timeout)
    return ObjectStoreDestination(store, key, name=where.target, part_size=part,
                                  concurrency=concurrency, conditional=where.conditional_writes)


def part_size_for(size: int, part_size: int) -> int:
    """The part size for a file of at most `size` bytes: `part_size` (at least S3's
    least part), grown in whole MiB until the file takes at most MAX_PARTS parts."""
    part = max(part_size, MIN_PART)
    need = -(-size // MAX_PARTS)
    if need > part:
        part = -(-need // MiB) * MiB
    return part


def size_bound(records: Sequence[_Input], metadata: dict[str, str] | None,
               options: SaveOptions) -> int:
    """At least the size of the file these records make (its header escaped at worst,
    a compressed blob at zstd's bound)."""
    def text(s: str) -> int:
        return 6 * len(s.encode("utf-8", "surrogatepass")) + 8
    data = header = 0
    try:
        for name, dtype, shape, buf, meta in records:
            data += memoryview(buf).nbytes
            header += text(name) + len(dtype) + 24 * len(shape) + 128
            header += sum(text(k) + text(v) for k, v in meta.items())
        header += sum(text(k) + text(v) for k, v in (metadata or {}).items()) + 4096
    except (TypeError, ValueError, AttributeError):
        return 0  # the core refuses such records before writing a byte, in its words
    if options.compress:
        data += data // 255 + MiB
    return data + header


class ObjectStoreDestination(StreamedDestination):
    def __init__(self, store: Any, path: str, *, name: str, part_size: int = PART_SIZE,
                 concurrency: int = CONCURRENCY, conditional: bool = True) -> None:
        self._obstore = _deps.require("obstore", FEATURE)
        self.conditional = conditional
        self._store = store
        self._path = path
        self.name = name
        self.part_size = part_size
        self.concurrency = concurrency

    def save(self, records: Sequence[_Input], metadata: dict[str, str] | None,
             options: SaveOptions) -> Saved:
        for attempt in range(1, CHECKSUM_ATTEMPTS + 1):
            try:
                return self._save_once(records, metadata, options)
            except _Damaged as exc:
                if attempt == CHECKSUM_ATTEMPTS:
                    raise exc.error from None
        raise AssertionError("unreachable")

    def _save_once(self, records: Sequence[_Input], metadata: dict[str, str] | None,
                   options: SaveOptions) -> Saved:
        part = part_size_for(size_bound(records, metadata, options), self.part_size)
        hasher = hashlib.sha256() if options.sha256 else None
        read_end, write_end = os.pipe()  # not inherited by child processes
        if hasattr(fcntl, "F_SETPIPE_SZ"):  # Linux
            try:
                fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
            except OSError:
                pass  # a smaller pipe only means more reads
        outcome: dict[str, Any] = {}

        def produce() -> None:
            try:
                with core_errors():
                    outcome["digests"] = _qsengine.save_to(
                        write_end, records, metadata, bool(options.checksum),
                        bool(options.compress), options.compress_level,
                        digests=bool(options.digests))
            except BaseException as exc:  # handed to the caller's thread
                outcome["error"] = exc
            finally:
                os.close(write_end)

        def produced() -> None:
            """Waits for the core; its failure is raised (into obstore: the upload
            is aborted)."""
            _wait(producer)
            if "error" in outcome:
                raise outcome["error"]

        producer = threading.Thread(target=produce, name="quillstore-save", daemon=True)
        producer.start()
        pipe = _PipeParts(read_end, part, hasher, self.cancel)
        try:
            first = [pipe.read_part()]
            if first[0].nbytes < part:
                produced()
                self._put(first[0], None)
            else:
                self._multipart(pipe.parts(first, produced), part)
        except OSError as exc:
            _stop(producer, read_end)
            if getattr(exc, "damaged_part", False):
                raise _Damaged(exc) from None
            raise
        except BaseException:
            _stop(producer, read_end)
            raise
        finally:
            os.close(read_end)
        digests = outcome.get("digests")
        head, pieces = digests if digests is not None else (None, None)
        return Saved(pipe.size, head, pieces, hasher.hexdigest() if hasher else None)

    def append(self, records: Sequence[_Input], metadata: dict[str, str] | None) -> None:
        raise ValueError(f"quillstore: cannot append to '{self.name}': objects are written "
                         f"whole; load it and save it again with the new tensors")

    def put(self, data: Buffer, precondition: Precondition | None = None) -> str | None:
        return self._put(memoryview(data).cast("B"), precondition)

    def remove(self) -> None:
        try:
            self._obstore.delete(self._store, self._path)
        except (FileNotFoundError, self._obstore.exceptions.NotFoundError):
            pass
        except self._obstore.exceptions.BaseError as exc:
            raise self._error(exc, "remove") from None

    def precondition(self) -> Precondition | None:
        if not self.conditional:
            return None  # the store would ignore it: commits are plain PUTs
        try:
            meta = self._obstore.head(self._store, self._path)
        except (FileNotFoundError, self._obstore.exceptions.NotFoundError):
            return Precondition(absent=True)
        except self._obstore.exceptions.BaseError as exc:
            raise self._error(exc, "read") from None
        return Precondition(version=_etag(meta))

    def begin(self, size: int | None = None) -> ObjectUpload:
        """An upload of a file of at most `size` bytes (unknown: None, taken as one
        of at most 10,000 parts of `part_size`)."""
        part = part_size_for(size or 0, self.part_size)
        return ObjectUpload(self, part)

    def _put(self, data: memoryview, precondition: Precondition | None) -> str | None:
        mode: Any = "overwrite"
        if precondition is not None and precondition.absent:
            mode = "create"
        elif precondition is not None and precondition.version is not None:
            mode = {"e_tag": precondition.version}
        try:
            result = self._obstore.put(self._store, self._path, data, mode=mode,
                                       use_multipart=False)
        except BaseException as exc:
            raise self._error(exc) from None
        return _etag(result)

    def _multipart(self, parts: Iterator[Buffer], part_size: int) -> str | None:
        """Uploads `parts` (each of `part_size` bytes but the last) as one multipart
        upload, completed when they end; an exception out of `parts` (Ctrl-C too)
        makes obstore abort it, and then comes out of here."""
        try:
            result = self._obstore.put(self._store, self._path, parts, use_multipart=True,
                                       chunk_size=part_size, max_concurrency=self.concurrency)
        except (self._obstore.exceptions.BaseError, OSError) as exc:
            raise self._error(exc) from None
        return _etag(result)

    def _error(self, exc: BaseException, doing: str = "write") -> BaseException:
        """obstore's failure as the package's exception naming the object."""
        errors = self._obstore.exceptions
        if not isinstance(exc, (errors.BaseError, OSError)):
            return exc
        detail = first_line(exc)
        if isinstance(exc, (errors.AlreadyExistsError, errors.PreconditionError)):
            return QuillStoreError(f"quillstore: cannot {doing} {self.name}: another writer "
                                   f"changed it first ({detail})")
        code = errno.EIO
        if DAMAGED_RE.search(str(exc)):
            damaged = os_error(code, f"quillstore: cannot {doing} {self.name}: the store "
                                     f"refused a part as damaged on the way (its checksum "
                                     f"did not match)")
            damaged.damaged_part = True  # type: ignore[attr-defined]
            return damaged
        if isinstance(exc, (FileNotFoundError, errors.NotFoundError)):
            code = errno.ENOENT
        elif isinstance(exc, (PermissionError, errors.PermissionDeniedError,
                              errors.UnauthenticatedError)):
            code = errno.EACCES
        return os_error(code, f"quillstore: cannot {doing} {self.name}: {detail}")


def _stop(producer: threading.Thread, read_end: int) -> None:
    """Ends the core's write into the pipe after a failure: it stops at once on a
    closed pipe when SIGPIPE is ignored (as Python sets it); otherwise what it still
    writes is read and dropped."""
    if signal.getsignal(signal.SIGPIPE) == signal.SIG_IGN:
        # The pipe's end is closed in place, so the caller's descriptor stays valid.
        null = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
        os.dup2(null, read_end, inheritable=False)
        os.close(null)
    else:
        while os.read(read_end, PIPE_SIZE):
            pass
    _wait(producer)


def _wait(thread: threading.Thread) -> None:
    """Joins `thread` in short waits, so that Ctrl-C is seen meanwhile (a plain join
    would take it only once the thread ends)."""
    while thread.is_alive():
        thread.join(0.05)


def _etag(result: Any) -> str | None:
    tag = result.get("e_tag")
    return None if tag is None else str(tag)


class _PipeParts:
    """The parts of a file read from a pipe, each into a buffer of its own (obstore
    holds the buffers it is given until their part is sent, without copying them)."""

    def __init__(self, fd: int, part_size: int, hasher: Any,
                 cancel: threading.Event | None = None) -> None:
        self.fd, self.part_size, self.hasher, self.cancel = fd, part_size, hasher, cancel
        self.size = 0

    def read_part(self) -> memoryview:
        """The next `part_size` bytes, fewer only at the end of the file."""
        buf = memoryview(bytearray(self.part_size))
        filled = 0
        while filled < self.part_size:
            n = os.readv(self.fd, [buf[filled:]])
            if n == 0:
                break
            filled += n
        if self.hasher is not None:
            self.hasher.update(buf[:filled])
        self.size += filled
        return buf[:filled]

    def parts(self, first: list[memoryview], before_end: Any) -> Iterator[Buffer]:
        """The part in `first` (taken out of it), then every part to the end of the
        file; `before_end()` runs before the parts end, so a failure of the writer
        still aborts the upload. No part is kept here once given: obstore holds those
        in flight."""
        part = first.pop()
        while True:
            short = part.nbytes < self.part_size
            yield part
            del part
            if short:
                break
            if self.cancel is not None and self.cancel.is_set():
                raise Cancelled
            part = self.read_part()
            if not part.nbytes:
                break
        before_end()


_END = object()
_ABORT = object()


class _Damaged(Exception):
    """A save the store refused as damaged on the way, to be written again."""

    def __init__(self, error: OSError) -> None:
        super().__init__(str(error))
        self.error = error


class _Aborted(Exception):
    """Raised into obstore's upload so that it aborts the multipart upload."""


class ObjectUpload(Upload):
    """A file received in order and cut into parts of `part_size` bytes. Until the
    first part is full nothing is sent; then a thread runs obstore's multipart upload
    over the parts handed to it (one waiting at most, so the file is never held)."""

    def __init__(self, destination: ObjectStoreDestination, part_size: int) -> None:
        self._dest = destination
        self.part_size = part_size
        self._buf = bytearray(part_size)
        self._filled = 0
        self._parts: queue.Queue[Any] = queue.Queue(maxsize=1)
        self._thread: threading.Thread | None = None
        self._failure: BaseException | None = None
        self._version: str | None = None
        self._done = False
        self._completing = False

    def write(self, part: memoryview) -> None:
        data = memoryview(part).cast("B")
        while data.nbytes:
            n = min(data.nbytes, self.part_size - self._filled)
            self._buf[self._filled:self._filled + n] = data[:n]
            self._filled += n
            data = data[n:]
            if self._filled == self.part_size:
                self._hand_off()

    def commit(self, precondition: Precondition | None = None) -> str | None:
        if self._thread is None:
            # One PUT for a file that fits in one part.
            self._version = self._dest._put(memoryview(self._buf)[:self._filled], precondition)
        else:
            if precondition is not None:
                raise ValueError("quillstore: a file of more than one part cannot be "
                                 "committed under a precondition")
            if self._filled:
                self._send(memoryview(self._buf)[:self._filled])
            self._send(_END)
            # From here obstore completes the upload once the parts in flight are in:
            # it can no longer be aborted, only waited for.
            self._completing = True
            _wait(self._thread)
            if self._failure is not None:
                raise self._failure
        self._done = True
        self._buf = bytearray()
        return self._version

    def abort(self) -> None:
        """Aborts the multipart upload (waiting for the parts in flight to end). Once
        commit() has handed over the last part the upload can only complete or fail:
        this waits for that."""
        if self._done:
            return
        self._done = True
        self._buf = bytearray()
        if self._thread is None:
            return
        if self._completing:
            self._thread.join()
            return
        while True:  # make room: the part waiting is dropped
            try:
                self._parts.get_nowait()
            except queue.Empty:
                break
        self._parts.put(_ABORT)
        self._thread.join()

    def _hand_off(self) -> None:
        full, self._buf, self._filled = self._buf, bytearray(), 0
        if self._thread is None:
            self._thread = threading.Thread(target=self._upload, name="quillstore-upload",
                                            daemon=True)
            self._thread.start()
        self._send(full)
        self._buf = bytearray(self.part_size)

    def _send(self, item: Any) -> None:
        assert self._thread is not None
        while True:
            try:
                self._parts.put(item, timeout=0.05)
                return
            except queue.Full:
                if not self._thread.is_alive():
                    raise self._failure or QuillStoreError(
                        f"quillstore: the upload of {self._dest.name} stopped")

    def _next_parts(self) -> Iterator[Any]:
        while True:
            item = self._parts.get()
            if item is _END:
                return
            if item is _ABORT:
                raise _Aborted
            yield item

    def _upload(self) -> None:
        try:
            self._version = self._dest._multipart(self._next_parts(), self.part_size)
        except _Aborted:
            pass
        except BaseException as exc:
            self._failure = exc


def _folder(directory: Location) -> tuple[Any, str]:
    """The store of a directory (prefix) and its path there, without '/' at the end."""
    destination = object_destination(directory.joined("_"))
    return destination._store, posixpath.dirname(destination._path)


# Whether the store of a bucket honours preconditions on writes, by (endpoint, bucket):
# found by a probe at the first checkpoint save there in this process.
_HONOURS: dict[tuple[str, str], bool] = {}
_HONOURS_LOCK = threading.Lock()


def honours_preconditions(directory: Location) -> bool:
    """Whether checkpoint commits under `directory` can be conditional writes: not
    where the storage options say the store ignores them (`conditional_writes=False`),
    nor where a probe finds that it does (once per bucket; a warning says so). A store
    that cannot be probed (no permission, unreachable) is taken at its word: the
    commit itself then fails or succeeds as it would have."""
    if not directory.conditional_writes:
        return False
    store, folder = _folder(directory)
    config = getattr(store, "config", None)
    if type(store).__name__ != "S3Store" or not isinstance(config, dict):
        return True  # Google Cloud Storage honours them
    key = (str(config.get("endpoint") or ""), str(config.get("bucket")))
    with _HONOURS_LOCK:
        if key not in _HONOURS:
            found = _probe_preconditions(store, folder)
            if found is None:
                return True
            _HONOURS[key] = found
            if not found:
                warnings.warn(f"quillstore: the store of '{directory}' ignores preconditions "
                              f"on writes: checkpoints there commit by plain PUTs (the last "
                              f"writer wins) and leftovers go by age alone; say "
                              f"conditional_writes=False to confirm", stacklevel=4)
        return _HONOURS[key]


def _probe_preconditions(store: Any, folder: str) -> bool | None:
    """Whether the store refuses a create over an existing object and an update under
    a stale ETag (None: cannot be told). Uses one small object, removed again."""
    obstore = _deps.require("obstore", FEATURE)
    errors = obstore.exceptions
    refused = (errors.AlreadyExistsError, errors.PreconditionError)
    path = posixpath.join(folder, f".quillstore-probe-{uuid.uuid4().hex}")
    try:
        obstore.put(store, path, b"", mode="create", use_multipart=False)
    except (OSError, errors.BaseError):
        return None
    try:
        for mode in ("create", {"e_tag": '"quillstore-probe"'}):
            try:
                obstore.put(store, path, b"", mode=mode, use_multipart=False)
                return False
            except refused:
                pass
        return True
    except (OSError, errors.BaseError):
        return None
    finally:
        try:
            obstore.delete(store, path)
        except (OSError, errors.BaseError):
            pass


def open_uploads(directory: Location, owned: re.Pattern[str]) -> set[str] | None:
    """The ids of the multipart uploads of data file names (`owned`) directly in
    `directory` now, taken as a save begins: their writers began before this save's
    precondition, so once it commits they can no longer commit. None where uploads
    cannot be listed."""
    store, folder = _folder(directory)
    uploads = _S3Uploads.of(store, folder)
    if uploads is None:
        return None
    try:
        return {upload for upload, (name, _) in uploads.listed().items()
                if owned.fullmatch(name)}
    except uploads.failures:
        return None


def remove_leftovers(directory: Location, document: str, version: str | None,
                     keep: set[str], owned: re.Pattern[str],
                     uploads_before: set[str] | None = None, *,
                     conditional: bool | None = None) -> None:
    """After a commit to a prefix: removes the data files (names `owned` matches) not
    in `keep` (what the committed document and the one it replaced name), and aborts the multipart uploads of such names
    that were open when the save began (`uploads_before`, from `open_uploads`), when
    they were begun before the commit by more than the grace period.

    Their writers can no longer commit: each took its precondition before writing, so
    it is older than the document committed since. The times compared are the
    store's. The grace (`sweep_grace`, SWEEP_GRACE by default) lets a losing writer
    still running end with its own error and clean up after itself. Where the store
    ignores preconditions (`conditional` False; by default `conditional_writes`) that
    reasoning fails: only the
    grace spares a running writer, UNCONDITIONAL_SWEEP_GRACE by default. Nothing is removed
    when the document there is no longer the one committed (`version`): the newer
    commit sweeps. Best effort: what fails stays for the next save."""
    if version is None:
        return
    grace = directory.sweep_grace
    if grace is None:
        if conditional is None:
            conditional = directory.conditional_writes
        grace = SWEEP_GRACE if conditional else UNCONDITIONAL_SWEEP_GRACE
    obstore = _deps.require("obstore", FEATURE)
    store, folder = _folder(directory)
    try:
        listing = obstore.list_with_delimiter(store, folder or None)
        objects = {posixpath.basename(m["path"]): m for m in listing["objects"]}
        committed = objects.get(document)
        if committed is None or _etag(committed) != version:
            return
        # Stamps may be whole seconds: what began in the commit's second stays.
        cutoff = committed["last_modified"].replace(microsecond=0) - \
            datetime.timedelta(seconds=grace)
        for name, meta in objects.items():
            if name not in keep and owned.fullmatch(name) and meta["last_modified"] < cutoff:
                obstore.delete(store, meta["path"])
    except (OSError, obstore.exceptions.BaseError):
        return
    uploads = _S3Uploads.of(store, folder)
    if uploads is None or not uploads_before:
        return
    try:
        for upload, (name, begun) in uploads.listed().items():
            if upload in uploads_before and name not in keep and begun < cutoff:
                uploads.abort(name, upload)
    except uploads.failures:
        return


class _S3Uploads:
    """The multipart uploads directly under a folder of an S3 bucket. obstore cannot
    list or abort them by id: botocore does, with the obstore store's endpoint and
    credentials (missing ones from the same environment). A Google Cloud bucket's
    uploads are left to its lifecycle rule."""

    _clients: dict[tuple[Any, ...], Any] = {}

    def __init__(self, client: Any, bucket: str, prefix: str,
                 failures: tuple[type[BaseException], ...]) -> None:
        self.client, self.bucket, self.prefix, self.failures = client, bucket, prefix, failures

    @classmethod
    def of(cls, store: Any, folder: str) -> _S3Uploads | None:
        config = getattr(store, "config", None)
        if type(store).__name__ != "S3Store" or not isinstance(config, dict):
            return None
        try:
            botocore = _deps.require("botocore", FEATURE)
            _deps.require("botocore.config", FEATURE)
            _deps.require("botocore.exceptions", FEATURE)
            _deps.require("botocore.session", FEATURE)
        except ImportError:
            return None
        failures = (botocore.exceptions.BotoCoreError, botocore.exceptions.ClientError, OSError)
        prefix = "/".join(p.strip("/") for p in (getattr(store, "prefix", None) or "", folder)
                          if p)
        key = tuple(sorted((k, str(v)) for k, v in config.items()))
        client = cls._clients.get(key)
        if client is None:
            settings: dict[str, Any] = {"retries": {"max_attempts": DEFAULT_RETRY.attempts},
                                        "connect_timeout": 10, "read_timeout": 60}
            if str(config.get("skip_signature")).lower() == "true":
                settings["signature_version"] = botocore.UNSIGNED
            if config.get("endpoint") and \
                    str(config.get("virtual_hosted_style_request")).lower() != "true":
                settings["s3"] = {"addressing_style": "path"}
            given = {"region_name": config.get("region") or "us-east-1",
                     "endpoint_url": config.get("endpoint"),
                     "aws_access_key_id": config.get("access_key_id"),
                     "aws_secret_access_key": config.get("secret_access_key"),
                     "aws_session_token": config.get("session_token") or config.get("token")}
            try:
                client = botocore.session.get_session().create_client(
                    "s3", config=botocore.config.Config(**settings),
                    **{k: v for k, v in given.items() if v is not None})
            except failures:
                return None
            cls._clients[key] = client
        return cls(client, str(config.get("bucket")), prefix + "/" if prefix else "", failures)

    def listed(self) -> dict[str, tuple[str, datetime.datetime]]:
        """Each open upload's id: the name it writes, and when it began."""
        out = {}
        pages = self.client.get_paginator("list_multipart_uploads").paginate(
            Bucket=self.bucket, Prefix=self.prefix)
        for page in pages:
            for upload in page.get("Uploads", []):
                name = upload["Key"][len(self.prefix):]
                if "/" not in name:
                    out[upload["UploadId"]] = (name, upload["Initiated"])
        return out

    def abort(self, name: str, upload: str) -> None:
        self.client.abort_multipart_upload(Bucket=self.bucket, Key=self.prefix + name,
                                           UploadId=upload)
