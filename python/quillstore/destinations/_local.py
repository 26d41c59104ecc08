"""A file on this machine's file systems, written by the core: a temporary file
`{target}.qs.tmp.{pid}` beside the target, locked while it is written, flushed to
disk and renamed over the target, the rename made durable. A crash leaves the old
file or the new one; the temporary file of a writer that died is removed by the
next write of the same target or by a checkpoint's sweep."""
from __future__ import annotations

import os
from collections.abc import Buffer, Sequence
from typing import TYPE_CHECKING

import _qsengine
import _quillstore

from .._errors import QuillStoreError, core_errors, os_error
from .._local_files import file_digest
from ._base import Destination, Precondition, SaveOptions, Saved

if TYPE_CHECKING:
    from _qsengine import _Input


class LocalDestination(Destination):
    def __init__(self, path: str) -> None:
        self.name = path

    def save(self, records: Sequence[_Input], metadata: dict[str, str] | None,
             options: SaveOptions) -> Saved:
        head: int | None = None
        digests: list[int] | None = None
        if options.fresh:
            head, digests = self._save_fresh(records, metadata, options)
        elif options.digests:
            with core_errors():
                head, digests = _qsengine.save_tensors(
                    self.name, records, metadata, options.checksum, options.compress,
                    options.compress_level)
        else:
            _quillstore.save_file(self.name, list(records), metadata,  # type: ignore[arg-type]
                                  bool(options.checksum), bool(options.compress),
                                  options.compress_level)
        return Saved(os.stat(self.name).st_size, head, digests,
                     file_digest(self.name) if options.sha256 else None)

    def _save_fresh(self, records: Sequence[_Input], metadata: dict[str, str] | None,
                    options: SaveOptions) -> tuple[int | None, list[int] | None]:
        # A new name nothing reads yet: no temporary file or rename, and the commit
        # naming the file flushes the directory. A crash leaves a partial file under
        # a name no commit uses, which the checkpoint's sweep removes.
        try:
            fd = os.open(self.name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
                         | os.O_NOFOLLOW, 0o666)
        except OSError as e:
            raise os_error(e.errno, f"quillstore: cannot create '{self.name}': "
                                    f"{e.strerror}") from None
        try:
            with core_errors():
                out = _qsengine.save_to(fd, records, metadata, options.checksum,
                                        options.compress, options.compress_level,
                                        options.digests)
            os.fsync(fd)
        except BaseException as exc:
            os.close(fd)
            self.remove()
            if isinstance(exc, OSError) and not isinstance(exc, QuillStoreError):
                raise os_error(exc.errno, f"quillstore: cannot write '{self.name}': "
                                          f"{exc.strerror}") from None
            raise
        os.close(fd)
        return out if out is not None else (None, None)

    def append(self, records: Sequence[_Input], metadata: dict[str, str] | None) -> None:
        _quillstore.append_file(self.name, list(records), metadata)  # type: ignore[arg-type]

    def put(self, data: Buffer, precondition: Precondition | None = None) -> None:
        # A local commit is ordered by the checkpoint's own protocol (one writer per
        # directory); no precondition is checked here.
        with core_errors():
            _qsengine.write_atomic(self.name, data)

    def remove(self) -> None:
        try:
            os.unlink(self.name)
        except OSError:
            pass

    def remove_if_abandoned(self) -> None:
        # The core's one rule: removed only if its writer's lock can be taken.
        with core_errors():
            _qsengine.remove_if_abandoned(self.name)
