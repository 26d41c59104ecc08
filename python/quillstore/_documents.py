"""A checkpoint's JSON documents (indexes, metadata) and what they record for the
files they name: the limits documents are read with, their parsing, and the
messages for a file that differs from its record."""
from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

from ._errors import QuillStoreError, with_kind

# An index or metadata document larger than this is refused unread: a
# million tensors take a few hundred MB.
MAX_DOCUMENT_BYTES = 1 << 30


def document_too_large(path: str, what: str) -> QuillStoreError:
    return QuillStoreError(f"quillstore: {what} '{path}' is larger than "
                           f"{MAX_DOCUMENT_BYTES >> 20} MiB")


def parse_document(raw: bytes, path: str, what: str) -> dict[str, Any]:
    """The JSON object `raw` holds, refused with a message naming `what` at `path` when
    it is not JSON or not an object."""
    try:
        doc = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as e:
        raise malformed(f"quillstore: {what} '{path}' is not valid JSON: {e}") from None
    except RecursionError:
        raise malformed(f"quillstore: {what} '{path}' is nested too deeply") from None
    if not isinstance(doc, dict):
        raise malformed(f"quillstore: {what} '{path}' is not a JSON object")
    return doc


def malformed(message: str) -> QuillStoreError:
    """A checkpoint's document that is not what it records: damage, sorted as the
    core sorts a malformed header."""
    return with_kind("MalformedHeader", message)


def encode_document(document: dict[str, Any], indent: int) -> bytes:
    return json.dumps(document, indent=indent, ensure_ascii=False).encode() + b"\n"


def size_mismatch(label: str, recorder: str, found: int, size: int) -> QuillStoreError:
    return QuillStoreError(f"quillstore: {label} has {found} bytes, {recorder} records {size}")


def digest_mismatch(label: str, recorder: str) -> QuillStoreError:
    return QuillStoreError(f"quillstore: {label} does not match the SHA-256 digest in {recorder}")


@dataclass(frozen=True)
class Recorded:
    """What an index or a checkpoint's metadata recorded for a file, held against the
    file as it is read: its size on opening, and with verification the SHA-256 of all
    its bytes, which then stands in for the footer. `label` names the file and
    `recorder` the document in messages."""

    label: str
    recorder: str
    size: int | None = None
    sha256: str | None = None

    def check_size(self, found: int) -> None:
        if self.size is not None and found != self.size:
            raise size_mismatch(self.label, self.recorder, found, self.size)
