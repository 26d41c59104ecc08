"""Storage for PyTorch distributed checkpointing (``torch.distributed.checkpoint``).

    import torch.distributed.checkpoint as dcp
    from quillstore.dcp import QuillstoreWriter, QuillstoreReader

    dcp.save(state_dict, storage_writer=QuillstoreWriter("ckpt"))
    dcp.load(state_dict, storage_reader=QuillstoreReader("ckpt"))

Every rank writes its items into one checksummed quillstore file of its own
(``data-0000r-<tag>.quillstore``, a fresh tag per save), straight from the
tensors' memory and in one pass that also computes each item's checksum. The coordinator then
writes ``checkpoint.quillstore.json`` atomically and durably: that is the
commit point of the protocol in `quillstore._checkpoint`. The previous
checkpoint's files are removed only afterwards, so a save that dies at any
moment leaves the previous checkpoint loadable. Both take an s3:// or gs://
prefix with ``storage_options`` too: there the metadata is written under a
precondition taken when the save begins (see `quillstore._checkpoint`).

The checkpoint metadata is plain JSON (no pickle): the tensors' types,
shapes and chunks, where each item lives with its XXH3-64 (a CRC-32 in
checkpoints of earlier versions, which still load), and the planner's key
mapping.

For saving in the background use `async_save`: it defaults to the
process-based checkpointer, which keeps all of the save out of the training
process. Rank files are written without the interpreter lock, so with the
thread-based one the training loop waits only while the save runs Python code
(staging, planning), not while the bytes are written.
"""
from .._deps import require

require("torch", "quillstore.dcp")

from .._names import METADATA_NAME  # noqa: E402
from ._async import async_save  # noqa: E402
from ._consolidate import consolidate  # noqa: E402
from ._reader import QuillstoreReader  # noqa: E402
from ._verify import verify  # noqa: E402
from ._writer import QuillstoreWriter  # noqa: E402

__all__ = ["METADATA_NAME", "QuillstoreWriter", "QuillstoreReader", "async_save", "consolidate",
           "verify"]
