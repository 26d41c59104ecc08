"""Checkpoints: a directory (or URL prefix) of data files plus one committed JSON
document that names them — a sharded checkpoint's index, a distributed
checkpoint's metadata. Both kinds are formats over this one protocol.

Saving writes every data file under a name the committed document does not use
(`_names`), then replaces the document atomically and durably (the commit point),
and only then removes what it no longer names (in an object store: what neither
it nor the document it replaced names, so that readers of the replaced one still
find their files). A crash at any moment leaves the old checkpoint or the new one,
complete.

Reading takes one generation (`read_generation`): the document, and every file it
names held against a later commit (locally by open descriptors; remotely every file
is held against the size and digest the document records as it is read), so a load
never mixes two saves.

In an object store the commit is a conditional write of the document (the store
refuses it when another writer committed since this save began), so racing writers
cannot both win. A store that ignores preconditions (`conditional_writes=False`, or
found so by a probe at the first save to its bucket) gets a weaker protocol: a
plain PUT, the last writer wins, and leftovers are removed by age alone
(`destinations._objstore.remove_leftovers`).
"""
from __future__ import annotations

import re
import time
import weakref
from collections.abc import Callable, Iterable
from typing import Any, TypeVar

from . import _names
from ._documents import Recorded, encode_document
from ._errors import QuillStoreError
from ._location import Held, Location
from ._reader import Reader
from .destinations import Destination, open_destination

# How often a reader reads the document again when a commit replaced it
# while the files it names were being opened.
GENERATION_ATTEMPTS = 20

T = TypeVar("T")


class Generation:
    """The files of one committed checkpoint, as its document named them when read.
    Released by close(), or when the object goes."""

    def __init__(self, document: Location, held: Held) -> None:
        self.document = document
        self.directory = held.directory
        self._held = held
        self._release = weakref.finalize(self, held.close)

    def target(self, name: str) -> Location:
        """Where file `name` of this generation is read from."""
        if not self._release.alive:
            raise ValueError(f"quillstore: the checkpoint in '{self.directory}' is closed")
        return self._held.target(name)

    def path(self, name: str) -> str:
        """Where file `name` is, as messages show it."""
        return str(self.target(name))

    def precheck(self, name: str, recorded: Recorded, *, digest: bool = False) -> None:
        """Refuses file `name` before it is opened when it differs from `recorded`
        as far as can be told without reading it (see `Held.precheck`)."""
        self.target(name)
        self._held.precheck(name, recorded, digest=digest)

    def open(self, name: str, recorded: Recorded, *, verify: bool = False,
             mapping: bool = False, verify_later: bool = False) -> Reader:
        """A Reader of file `name`, held against `recorded` (its size on opening, and
        with `verify` its digest while read, or the file's footer where none is
        recorded)."""
        self.precheck(name, recorded)
        return Reader(self.target(name), verify, mapping=mapping, verify_later=verify_later,
                      recorded=recorded)

    def close(self) -> None:
        self._release()


def read_generation(document: Location, what: str, parse: Callable[[dict[str, Any]], T],
                    names: Callable[[T], Iterable[str]]) -> tuple[T, Generation]:
    """The committed document at `document` parsed by `parse`, and every file
    `names(parsed)` lists, as one generation.

    The files are held after the document was read; if by then a commit has
    replaced the document, some of them may belong to a newer save, so all is
    read again (up to GENERATION_ATTEMPTS times). The document read stays open
    meanwhile, so its inode cannot be reused for a newer one."""
    directory = document.parent()
    for attempt in range(GENERATION_ATTEMPTS):
        if attempt:
            time.sleep(0.001 * attempt)
        with document.open_document(what) as doc:
            parsed = parse(doc.parse())
            held = directory.hold(names(parsed), what, str(document))
            if doc.current():
                return parsed, Generation(document, held)
            held.close()
    raise QuillStoreError(f"quillstore: {what} '{document}' was replaced by newer commits "
                          f"{GENERATION_ATTEMPTS} times while its files were being opened")


class CheckpointWriter:
    """A save into the checkpoint at `directory`: fresh file names, each file's
    destination, and the commit that makes the save the checkpoint."""

    def __init__(self, directory: Location, document_name: str, owned: re.Pattern[str]) -> None:
        self.directory = directory
        self.document_name = document_name
        self.owned = owned
        self.written: list[str] = []
        # An object store orders commits by a conditional write: the document must
        # still be the one there now (or still be absent), so of two writers racing
        # on one prefix only the first to commit wins. Taken before the old document
        # is read, so a commit in between makes ours fail rather than drop files.
        # A store found to ignore preconditions gets the weaker protocol.
        self.conditional = True
        self.uploads_before: set[str] | None = None
        if not directory.is_local:
            from .destinations._objstore import honours_preconditions
            self.conditional = honours_preconditions(directory)
        self.base = None
        if self.conditional:
            self.base = open_destination(directory.joined(document_name)).precondition()
        # The uploads open now are older than that precondition: once this save
        # commits, their writers cannot, and the sweep may abort them.
        if not directory.is_local:
            from .destinations._objstore import open_uploads
            self.uploads_before = open_uploads(directory, owned)

    def taken(self) -> set[str]:
        """The names in the directory now, which a new file must not take."""
        return self.directory.names()

    def file(self, name: str) -> Destination:
        """The destination of data file `name`, removed again if the save fails."""
        self.written.append(name)
        return open_destination(self.directory.joined(name))

    def commit(self, document: dict[str, Any], *, indent: int, keep: Iterable[str],
               old: Iterable[str] = ()) -> None:
        """The commit point: writes `document` atomically and durably, then sweeps
        the files the new checkpoint no longer uses. A commit refused because
        another writer committed first removes this save's files."""
        data = encode_document(document, indent)
        version = None
        try:
            version = open_destination(self.directory.joined(self.document_name)).put(
                data, self.base)
        except BaseException as exc:
            # The write may have taken effect all the same: a store whose answer was
            # lost (a retry then fails its own precondition), Ctrl-C arriving as a
            # local rename returns. Files a committed document names are never
            # removed, and where that cannot be told they stay.
            ours = self._committed(data)
            if ours is False:
                self.abandon()
            if not (ours and isinstance(exc, Exception)):
                raise
        if self.directory.is_local:
            self.sweep(set(keep), set(old))
        else:
            # A remote reader holds nothing: one that read the replaced document
            # just before this commit still finds its files, which go with the
            # next commit instead.
            from .destinations._objstore import remove_leftovers
            remove_leftovers(self.directory, self.document_name, version,
                             set(keep) | set(old), self.owned, self.uploads_before,
                             conditional=self.conditional)

    def _committed(self, data: bytes) -> bool | None:
        """Whether the document there now is `data` (None: cannot be told)."""
        try:
            with self.directory.joined(self.document_name).open_document(
                    "committed document") as doc:
                return doc.raw == data
        except FileNotFoundError:
            return False
        except (OSError, QuillStoreError):
            return None

    def sweep(self, keep: set[str], old: set[str]) -> None:
        """Removes, after a commit, every file not in `keep` that the previous
        checkpoint named (`old`) or that has the name of a data file of this kind,
        and the temporary files of interrupted writes whose writers are gone. A live
        writer's temporary file stays, on this host or, on a shared file system that
        keeps locks on its server (NFS), on another.

        Best effort: the commit is done, so what cannot be removed now stays for
        the next sweep.

        In an object store only the previous checkpoint's files go here; a commit
        there keeps them for the readers of that checkpoint and removes older
        generations and what dead or losing writers left by age instead
        (`remove_leftovers`), as a concurrent writer's files cannot be told apart
        by name."""
        if not self.directory.is_local:
            for entry in old - keep:
                try:
                    open_destination(self.directory.joined(entry)).remove()
                except (OSError, QuillStoreError):
                    pass
            return
        for entry in self.taken() - keep:
            destination = open_destination(self.directory.joined(entry))
            try:
                if _names.LEFTOVER_RE.fullmatch(entry):
                    destination.remove_if_abandoned()
                elif (entry in old or self.owned.fullmatch(entry)
                      or _names.UNLOCKED_LEFTOVER_RE.fullmatch(entry)):
                    destination.remove()
            except (OSError, QuillStoreError):
                pass

    def abandon(self) -> None:
        """Removes the data files of a save that failed before its commit: nothing
        refers to them."""
        for name in self.written:
            open_destination(self.directory.joined(name)).remove()
        self.written.clear()
