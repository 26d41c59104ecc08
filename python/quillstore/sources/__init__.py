"""Reading bytes of a file from wherever it is: a local path, HTTP(S), S3 and
compatibles, Google Cloud Storage, or any fsspec file system.

A source (`open_source`) knows its object's size and version and reads byte ranges into
buffers the caller owns. `fetch` plans the reads above every source: it joins
neighbouring pieces, splits large ones into blocks, reads the blocks concurrently
straight into the destinations, retries transient failures, checks what came back and
can hash a byte range in file order while the blocks land.

    with open_source("s3://bucket/model.quillstore", {"anon": True}) as src:
        prefix = bytearray(24)
        fetch(src, [Piece(0, 24, prefix)])

The remote libraries are the extra `quillstore[remote]`; local paths and HTTP(S) need
nothing beyond the standard library.
"""
from ._base import ReadFault, Request, Source
from ._fetch import fetch, fetch_grown
from ._open import open_source
from ._plan import Piece
from ._retry import RetryPolicy

__all__ = ["Piece", "ReadFault", "Request", "RetryPolicy", "Source", "fetch", "fetch_grown",
           "open_source"]
