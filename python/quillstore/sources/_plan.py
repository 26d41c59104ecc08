"""Which requests fill a list of pieces: neighbours joined, long ranges split.

A piece is a byte range of the object and the caller's buffer that receives it. Pieces
are sorted, joined into runs when they touch or the gap between them is at most `gap`
bytes (the gap is read and dropped: one request instead of two), and runs are split into
blocks of at most `block_size` bytes, each one request. A verified range must reach the
digest whole, so the bytes nobody asked for inside it become pieces without a buffer.

Pieces that overlap (tensors may share bytes) go to separate runs, so each run is one
contiguous range scattered over its buffers in order.
"""
from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, NamedTuple

from _quillstore import QuillStoreError

# A part of a block: a caller's buffer to fill, or a count of bytes to read and drop.
Part = memoryview | int


class Piece(NamedTuple):
    """Bytes [offset, offset + length) of the object, to go into `dest` (any writable,
    C-contiguous buffer of at least `length` bytes). `name` (a tensor's) is shown in
    errors."""
    offset: int
    length: int
    dest: Any
    name: str | None = None


@dataclass
class Block:
    offset: int
    length: int = 0
    parts: list[Part] = field(default_factory=list)
    labels: list[str | None] = field(default_factory=list)  # the piece of each part

    @property
    def end(self) -> int:
        return self.offset + self.length

    @property
    def scratch(self) -> int:
        """Bytes of this block that go to no buffer."""
        return sum(p for p in self.parts if isinstance(p, int))

    @property
    def names(self) -> list[str]:
        """The named pieces this block serves, in order."""
        return list(dict.fromkeys(n for n in self.labels if n is not None))

    def add(self, part: Part, name: str | None) -> None:
        if isinstance(part, int):
            self.length += part
            if self.parts and isinstance(self.parts[-1], int):
                self.parts[-1] += part
                return
        else:
            self.length += part.nbytes
        self.parts.append(part)
        self.labels.append(name)


def check_range(name: str, size: int, offset: int, length: int, what: str | None) -> None:
    if offset < 0 or length < 0:
        raise ValueError(f"quillstore: invalid byte range [{offset}, {offset + length})")
    if offset + length > size:
        of = f" ({what})" if what else ""
        raise QuillStoreError(f"quillstore: {name}: bytes [{offset}, {offset + length}){of} "
                              f"lie beyond the end of the object ({size} bytes)")


def destination(piece: Piece) -> memoryview:
    """The piece's buffer as `length` writable bytes."""
    try:
        view = memoryview(piece.dest).cast("B")
    except TypeError as exc:
        raise ValueError(f"quillstore: the buffer for {piece.name or 'a piece'} must be "
                         f"C-contiguous: {exc}") from None
    if view.readonly:
        raise ValueError(f"quillstore: the buffer for {piece.name or 'a piece'} is read-only")
    if view.nbytes < piece.length:
        raise ValueError(f"quillstore: the buffer for {piece.name or 'a piece'} holds "
                         f"{view.nbytes} bytes, {piece.length} are to be read")
    return view[:piece.length]


def plan(name: str, size: int, pieces: Iterable[Piece | tuple[Any, ...]], *, block_size: int,
         gap: int, digest_range: tuple[int, int] | None = None) -> list[Block]:
    """The blocks that fill `pieces` (and cover `digest_range`), in file order.

    Every range is checked against `size` and every buffer against its length before
    anything is read, so a bad request costs nothing.
    """
    if block_size < 1 or gap < 0:
        raise ValueError("quillstore: block_size must be positive and gap not negative")
    given = [p if isinstance(p, Piece) else Piece(*p) for p in pieces]
    for p in given:
        check_range(name, size, p.offset, p.length, p.name and f"tensor {p.name!r}")
    if digest_range is not None:
        check_range(name, size, digest_range[0], digest_range[1] - digest_range[0], None)
    items: list[tuple[int, int, Part, str | None]] = [
        (p.offset, p.length, destination(p), p.name) for p in given if p.length]
    items.sort(key=lambda item: item[0])
    if digest_range is not None:
        items = _with_holes(items, digest_range)
    blocks: list[Block] = []
    for run in _runs(items, gap):
        blocks.extend(_split(run, block_size))
    blocks.sort(key=lambda b: b.offset)
    return blocks


def _with_holes(items: list[tuple[int, int, Part, str | None]],
                digest_range: tuple[int, int]) -> list[tuple[int, int, Part, str | None]]:
    """`items` (sorted) plus a bufferless item for every hole inside `digest_range`."""
    start, end = digest_range
    out: list[tuple[int, int, Part, str | None]] = []
    cursor = start
    for item in items:
        offset, length = item[0], item[1]
        if cursor < min(offset, end):
            out.append((cursor, min(offset, end) - cursor, min(offset, end) - cursor, None))
        cursor = max(cursor, offset + length)
        out.append(item)
    if cursor < end:
        out.append((cursor, end - cursor, end - cursor, None))
    return out


def _runs(items: Sequence[tuple[int, int, Part, str | None]], gap: int) -> list[Block]:
    runs: list[Block] = []
    current: Block | None = None
    for offset, length, part, name in items:
        if current is None or offset < current.end or offset - current.end > gap:
            current = Block(offset)
            runs.append(current)
        elif offset > current.end:
            current.add(offset - current.end, None)
        current.add(part, name)
    return runs


def _split(run: Block, block_size: int) -> list[Block]:
    """`run` cut into blocks of nearly equal size, none above `block_size`."""
    count = -(-run.length // block_size)
    if count <= 1:
        return [run]
    step, extra = divmod(run.length, count)
    sizes = [step + (1 if i < extra else 0) for i in range(count)]
    blocks = [Block(run.offset)]
    for part, name in zip(run.parts, run.labels):
        remaining = part if isinstance(part, int) else part.nbytes
        taken = 0
        while remaining:
            block = blocks[-1]
            room = sizes[len(blocks) - 1] - block.length
            if room == 0:
                blocks.append(Block(block.end))
                continue
            n = min(room, remaining)
            block.add(n if isinstance(part, int) else part[taken:taken + n], name)
            taken += n
            remaining -= n
    return blocks
