"""Checking every file of a distributed checkpoint."""
from __future__ import annotations

import os

from .._errors import QuillStoreError
from .._reader import Reader
from ._files import RankFiles
from ._metadata import Checkpoint


def verify(path: str | os.PathLike[str]) -> list[str]:
    """Checks every file of a distributed checkpoint: its recorded size, every
    item's CRC-32 and the file's own SHA-256 footer. Returns a list of problems
    (empty when the checkpoint is sound), each naming the file and, for
    damaged data, the tensor."""
    ckpt = Checkpoint(path)
    files, problems = RankFiles(ckpt), []
    by_file: dict[str, list[dict[str, str]]] = {}
    for loc in ckpt.metadata.storage_data.values():
        by_file.setdefault(loc["file"], []).append(loc)
    for name in ckpt.files:
        try:
            files.get(name)
            damaged = False
            for loc in by_file.get(name, []):
                try:
                    files.item(loc, verify=True)
                except QuillStoreError as e:
                    problems.append(str(e))
                    damaged = True
            if not damaged:
                Reader(ckpt.path(name), verify=True)
        except QuillStoreError as e:
            problems.append(f"quillstore: checkpoint file '{name}': {e}")
    return problems
