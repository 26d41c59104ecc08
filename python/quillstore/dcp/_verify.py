"""Checking every file of a distributed checkpoint."""
from __future__ import annotations

import os
from collections.abc import Mapping
from functools import partial
from typing import Any

from .._errors import QuillStoreError
from .._location import Location
from ._files import RankFiles
from ._metadata import Checkpoint


def verify(path: str | os.PathLike[str] | Location, *, storage_options: Mapping[str, Any] | None = None,
           filesystem: Any = None) -> list[str]:
    """Checks every file of a distributed checkpoint: its recorded size, the
    digest of its head and of every item the metadata recorded, and the file's
    own SHA-256 footer where it has one. Returns a list of problems
    (empty when the checkpoint is sound), each naming the file and, for
    damaged data, the tensor. `path` is a local directory, or a URL (or a path in
    `filesystem`) of the directory or of its metadata document."""
    ckpt = Checkpoint(path, storage_options, filesystem)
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
                    # The file's own footer, where it has one: read through once more.
                    f.verify_footer()
            except QuillStoreError as e:
                problems.append(f"quillstore: checkpoint file '{name}': {e}")
    finally:
        files.close()
        ckpt.close()
    return problems
