"""Checking every file of a distributed checkpoint."""
from __future__ import annotations

import os
from functools import partial

from .._errors import QuillStoreError, core_errors
from ._files import RankFiles
from ._metadata import Checkpoint


def verify(path: str | os.PathLike[str]) -> list[str]:
    """Checks every file of a distributed checkpoint: its recorded size, the
    digest of its head and of every item the metadata recorded, and the file's
    own SHA-256 footer where it has one. Returns a list of problems
    (empty when the checkpoint is sound), each naming the file and, for
    damaged data, the tensor."""
    ckpt = Checkpoint(path)
    files, problems = RankFiles(ckpt), []
    by_file: dict[str, list[dict[str, str]]] = {}
    for loc in ckpt.metadata.storage_data.values():
        by_file.setdefault(loc["file"], []).append(loc)
    try:
        for name in ckpt.files:
            try:
                f = files.local(name)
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
                    with core_errors():
                        f.verify()
            except QuillStoreError as e:
                problems.append(f"quillstore: checkpoint file '{name}': {e}")
    finally:
        files.close()
    return problems
