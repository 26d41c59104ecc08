"""Checking every file of a distributed checkpoint."""
from __future__ import annotations

import os
from collections.abc import Mapping
from functools import partial
from typing import Any

from _qsengine import File

from .._errors import QuillStoreError, core_errors
from .._location import Location
from .._reader import Reader
from ._files import RankFiles
from ._metadata import open_checkpoint


def verify(path: str | os.PathLike[str], *, storage_options: Mapping[str, Any] | None = None,
           filesystem: Any = None) -> list[str]:
    """Checks every file of a distributed checkpoint: its recorded size, the
    digest of its head and of every item the metadata recorded, and the file's
    own SHA-256 footer where it has one. Returns a list of problems
    (empty when the checkpoint is sound), each naming the file and, for
    damaged data, the tensor. `path` is a local directory, or a URL (or a path in
    `filesystem`) of the directory or of its metadata document."""
    ckpt = open_checkpoint(path, storage_options, filesystem)
    files, problems = RankFiles(ckpt), []
    by_file: dict[str, list[dict[str, str]]] = {}
    for loc in ckpt.metadata.storage_data.values():
        by_file.setdefault(loc["file"], []).append(loc)
    try:
        for name in ckpt.files:
            try:
                f = files.get(name)
                damaged = False
                checks = [partial(files.check_head, name)]
                checks += [partial(files.check, loc) for loc in by_file.get(name, [])]
                for check in checks:
                    try:
                        check()
                    except QuillStoreError as e:
                        problems.append(str(e))
                        damaged = True
                if not damaged:
                    _check_footer(f, ckpt.target(name))
            except QuillStoreError as e:
                problems.append(f"quillstore: checkpoint file '{name}': {e}")
    finally:
        files.close()
    return problems


def _check_footer(f: File | Reader, target: str | Location) -> None:
    """The file's own SHA-256 footer, where it has one."""
    if isinstance(f, File):
        with core_errors():
            f.verify()
    elif f.has_checksum:
        # A remote file is read through once more, hashed as it streams in.
        Reader(target, verify=True, mapping=False).close()
