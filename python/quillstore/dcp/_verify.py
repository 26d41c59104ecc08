"""Checking every file of a distributed checkpoint."""
from __future__ import annotations

import os

from .._errors import QuillStoreError, core_errors
from ._files import RankFiles
from ._metadata import Checkpoint


def verify(path: str | os.PathLike[str]) -> list[str]:
    """Checks every file of a distributed checkpoint: its recorded size, every
    item's recorded checksum and the file's own SHA-256 footer. Returns a list of problems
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
                f = files.get(name)
                damaged = False
                for loc in by_file.get(name, []):
                    try:
                        files.check(loc)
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
