"""The one planner above every source: fills the caller's buffers from a source with
concurrent block reads, checks what came back, and optionally hashes a byte range.

Defaults come from the source (`Source.block_size`, `.concurrency`, `.gap`): 8 MiB
blocks, 8 at once, gaps up to 1 MiB joined (a request costs more than reading 1 MiB
more) for HTTP and fsspec; 16 MiB blocks, 16 at once, for S3 and GCS object stores;
64 MiB blocks on 2 threads, only touching ranges joined, for local files. Each
source's module gives the measurements.

Blocks are started in file order and finished in file order: at most `concurrency`
blocks beyond the oldest unfinished one are in flight, so the bytes read and dropped
(gaps, unrequested parts of a verified range) need at most `concurrency` scratch
buffers of one block each, reused. The digest is fed in file order as blocks finish;
hashlib releases the interpreter lock for large updates, so hashing overlaps the
reads. On the first failure nothing more is started, the reads in flight are waited
for (no thread writes into the caller's buffers after `fetch` returns), and the error
names the object, the byte range and the tensors it held: an OSError of the fault's
class, or a QuillStoreError of kind ChecksumMismatch for a digest that differs.
"""
from __future__ import annotations

import errno
import hashlib
from collections import deque
from collections.abc import Buffer, Iterable
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

from .._errors import QuillStoreError, QuillStoreOSError, os_error, with_kind
from ._base import ReadFault, Source
from ._plan import Block, Piece, plan
from ._retry import DEFAULT_RETRY, RetryPolicy, with_retries

# Bytes a buffer whose size only a server states grows by at a time (`fetch_grown`).
GROWTH = 64 << 20
CHECKSUM_MISMATCH = ("quillstore: SHA-256 checksum mismatch — file is corrupted or has "
                     "been tampered with")
_NAMES_SHOWN = 3
_AHEAD = 256 << 20


def fetch(source: Source, pieces: Iterable[Piece | tuple[Any, ...]], *,
          expected_size: int | None = None, verify: tuple[int, int] | None = None,
          expected_digest: Buffer | None = None, seed: Buffer | None = None,
          block_size: int | None = None, concurrency: int | None = None,
          gap: int | None = None, retry: RetryPolicy = DEFAULT_RETRY) -> bytes | None:
    """Read each piece's bytes of `source` into its buffer.

    `expected_size`: refuse an object of another size before reading. `verify=(start,
    end)`: SHA-256 over those bytes of the object, in file order, reading the ones no
    piece asks for too; returned, and compared with `expected_digest` when given (which
    may be the buffer of a piece of this same call: it is read after every block
    landed). `seed`: bytes the caller already holds that come just before `start`,
    hashed first (a header read earlier). Transient failures are retried by `retry`.
    """
    if (expected_digest is not None or seed is not None) and verify is None:
        raise ValueError("quillstore: expected_digest and seed need the verified range "
                         "(verify=)")
    if expected_size is not None and source.size != expected_size:
        raise QuillStoreError(f"quillstore: {source.name} is {source.size} bytes, "
                              f"expected {expected_size}")
    blocks = plan(source.name, source.size, pieces,
                  block_size=block_size or source.block_size,
                  gap=source.gap if gap is None else gap, digest_range=verify)
    digest = _Digest(verify, seed) if verify is not None else None
    workers = max(1, min(concurrency or source.concurrency, len(blocks)))
    _Run(source, retry, workers, digest).run(blocks)
    if digest is None:
        return None
    value = digest.hash.digest()
    if expected_digest is not None and bytes(expected_digest) != value:
        raise with_kind("ChecksumMismatch", f"{CHECKSUM_MISMATCH} ({source.name} bytes "
                                               f"[{digest.start}, {digest.end}))")
    return value


def fetch_grown(source: Source, offset: int, n: int) -> bytearray:
    """The `n` bytes of `source` from `offset` on, in a buffer grown `GROWTH` bytes at a
    time as they arrive: a size a server claims costs memory only as far as the server
    delivers it (a claim it does not keep costs at most one step)."""
    out = bytearray(min(n, GROWTH))
    fetch(source, [Piece(offset, len(out), out)])
    while len(out) < n:
        step = bytearray(min(n - len(out), GROWTH))
        fetch(source, [Piece(offset + len(out), len(step), step)])
        out += step
        del step
    return out


class _Digest:
    def __init__(self, span: tuple[int, int], seed: Buffer | None) -> None:
        self.start, self.end = span
        self.cursor = self.start
        self.hash = hashlib.sha256()
        if seed is not None:
            self.hash.update(seed)

    def feed(self, block: Block, views: list[memoryview]) -> None:
        """Hash the block's bytes inside the range that were not hashed yet (blocks of
        overlapping pieces cover some bytes twice)."""
        pos = block.offset
        for view in views:
            lo, hi = max(pos, self.cursor), min(pos + view.nbytes, self.end)
            if lo < hi:
                self.hash.update(view[lo - pos:hi - pos])
                self.cursor = hi
            pos += view.nbytes


# A block in flight: the block, its buffers, its scratch buffer and the read's future.
_Pending = tuple[Block, list[memoryview], "bytearray | None", "Future[str | None]"]


class _Run:
    def __init__(self, source: Source, retry: RetryPolicy, workers: int,
                 digest: _Digest | None) -> None:
        self.source = source
        self.retry = retry
        self.workers = workers
        self.digest = digest
        self.free: list[bytearray] = []   # scratch buffers not in use
        self.scratch_made = 0

    def run(self, blocks: list[Block]) -> None:
        if not blocks:
            return
        pool = ThreadPoolExecutor(self.workers, "quillstore-read") if self.workers > 1 else None
        pending: deque[_Pending] = deque()
        # Blocks are announced to the source this far ahead of the one started: about
        # _AHEAD bytes, so a local file not cached is being read from the disk well
        # before its bytes are copied. A cold 1 GiB load into a model, 4 interleaved
        # rounds on the loaded 2-core machine: 256 MiB ahead 0.47-0.94 s and 1.1-2.4 s,
        # two blocks 0.63-2.6 s, 128 MiB 1.7-2.1 s, 512 MiB 1.5-5.0 s, 1 GiB 1.2-1.5 s
        # (announcing that much holds up the first read), safetensors 1.1-1.6 s and
        # 1.7-2.6 s.
        ahead = max(self.workers, _AHEAD // max(max(b.length for b in blocks), 1))
        for block in blocks[:ahead]:
            self.source.will_need(block.offset, block.length)
        try:
            for i, block in enumerate(blocks):
                need = block.scratch
                while pending and (len(pending) > self.workers
                                   or (need and not self.free
                                       and self.scratch_made >= self.workers)):
                    self._finish(*pending.popleft())
                scratch = self._scratch(need) if need else None
                views = _views(block, scratch)
                later = blocks[i + ahead] if i + ahead < len(blocks) else None
                pending.append((block, views, scratch, self._start(pool, block, views, later)))
            while pending:
                self._finish(*pending.popleft())
        finally:
            if pool is not None:
                pool.shutdown(wait=True, cancel_futures=True)

    def _scratch(self, size: int) -> bytearray:
        """A free scratch buffer of at least `size` bytes; a new one only while fewer
        than `workers` exist (a free one too small is replaced)."""
        for i, buf in enumerate(self.free):
            if len(buf) >= size:
                return self.free.pop(i)
        if self.free:
            self.free.pop()
        else:
            self.scratch_made += 1
        return bytearray(size)

    def _start(self, pool: ThreadPoolExecutor | None, block: Block, views: list[memoryview],
               later: Block | None) -> Future[str | None]:
        def read() -> str | None:
            if later is not None:  # announced by the reading thread, not by the one starting
                self.source.will_need(later.offset, later.length)
            return with_retries(lambda: self.source.read_into([(block.offset, views)]),
                                self.retry)
        if pool is not None:
            return pool.submit(read)
        done: Future[str | None] = Future()
        try:
            done.set_result(read())
        except BaseException as exc:  # raised again, with context, in _finish
            done.set_exception(exc)
        return done

    def _finish(self, block: Block, views: list[memoryview], scratch: bytearray | None,
                done: Future[str | None]) -> None:
        try:
            version = done.result()
        except ReadFault as fault:
            raise self._error(block, fault.detail, fault.errno) from None
        if version is not None and self.source.version is not None \
                and version != self.source.version:
            raise self._error(block, f"the object changed while it was read (version "
                                     f"{self.source.version} when opened, now {version})")
        if self.digest is not None:
            self.digest.feed(block, views)
        if scratch is not None:
            self.free.append(scratch)

    def _error(self, block: Block, detail: str, code: int = errno.EIO) -> QuillStoreOSError:
        names = block.names
        shown = ", ".join(repr(n) for n in names[:_NAMES_SHOWN])
        if len(names) > _NAMES_SHOWN:
            shown += f" and {len(names) - _NAMES_SHOWN} more"
        held = f" ({'tensor' if len(names) == 1 else 'tensors'} {shown})" if names else ""
        return os_error(code, f"quillstore: reading {self.source.name} bytes "
                              f"[{block.offset}, {block.end}){held} failed: {detail}")


def _views(block: Block, scratch: bytearray | None) -> list[memoryview]:
    """The block's parts as buffers: the caller's, or slices of the scratch buffer."""
    out: list[memoryview] = []
    used = 0
    mem = memoryview(scratch) if scratch is not None else None
    for part in block.parts:
        if isinstance(part, int):
            assert mem is not None
            out.append(mem[used:used + part])
            used += part
        else:
            out.append(part)
    return out

