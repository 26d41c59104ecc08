"""Saving a distributed checkpoint in the background."""
from __future__ import annotations

import os
from typing import Any

from torch.distributed.checkpoint.state_dict_saver import AsyncCheckpointerType
from torch.distributed.checkpoint.state_dict_saver import async_save as _async_save

from ._writer import QuillstoreWriter

_CHECKPOINTERS = {"process": AsyncCheckpointerType.PROCESS,
                  "thread": AsyncCheckpointerType.THREAD}


def async_save(state_dict: dict[str, Any], checkpoint_id: str | os.PathLike[str], *,
               process_group: Any = None, checkpointer: str = "process",
               compress: bool = False) -> Any:
    """Saves in the background with `QuillstoreWriter`; returns a future.

    The default, checkpointer="process", writes from a separate process, so
    the training loop keeps running. "thread" saves from a thread of this
    process: the files are written without the interpreter lock, but the
    save's Python steps (staging, planning) still compete with the caller's
    Python code."""
    if checkpointer not in _CHECKPOINTERS:
        raise ValueError(f"quillstore: checkpointer is 'process' or 'thread', "
                         f"not {checkpointer!r}")
    return _async_save(state_dict,
                       storage_writer=QuillstoreWriter(checkpoint_id, compress=compress),
                       process_group=process_group,
                       async_checkpointer_type=_CHECKPOINTERS[checkpointer])
