"""Where written files go: the write side of `quillstore.sources`.

A destination receives one file, whose bytes the core's writer produces (prefix,
header, padding, blob, footer: the format's bytes are never made in Python), and
makes it visible whole or not at all. Every writer of the package — `save`, the
framework modules' `save_file`, sharded and distributed checkpoints, `convert`, the
report — writes through one: `write_tensors` for tensors, `Destination.put` for
whole small files such as a checkpoint's committed document.

- `LocalDestination`: a path on this machine. The core writes a temporary file
  beside the target under the writer's lock, flushes it to disk and renames it over
  the target; a failed write leaves the old file and nothing else.
- `MemoryDestination`: the bytes a file would hold, in memory (an anonymous memory
  file; nothing touches the disk).
- `StreamedDestination`: the interface of destinations that receive a file as an
  ordered stream of parts and commit it at the end, with a precondition (object
  stores: a multipart upload completed, or a conditional PUT): `begin()` gives an
  `Upload` with `write(part)`, `commit(precondition)` and `abort()`.
- `ObjectStoreDestination` (`_objstore`): an object in S3 or Google Cloud Storage,
  streamed as a multipart upload while the core writes the file, or one PUT.
"""
from ._base import (Cancelled, Destination, Precondition, SaveOptions, Saved,
                    StreamedDestination, Upload, write_tensors)
from ._local import LocalDestination
from ._memory import MemoryDestination
from ._open import open_destination

__all__ = ["Cancelled", "Destination", "LocalDestination", "MemoryDestination", "Precondition",
           "SaveOptions", "Saved", "StreamedDestination", "Upload", "open_destination",
           "write_tensors"]
