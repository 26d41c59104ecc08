"""A small program using the second module's types; mypy --strict must accept it."""
import sys

import numpy as np

import _qsengine


def total_bytes(path: str) -> int:
    with _qsengine.File(path, verify=True) as f:
        total = f.file_size + f.stored_blob + int(f.has_checksum) + len(f)
        for name, dtype, shape, begin, end, metadata in f.tensors():
            out = np.empty(end - begin, np.uint8)
            f.read_into(name, out)
            total += len(dtype) + len(shape) + len(metadata) + int(out.sum())
        total += int(f.stats(f.keys()[0])["mean"]) if len(f) else 0
        for name in f.keys():
            total += sum(_qsengine.histogram(f, name, [0.0, 1.0, 2.0])["counts"])
            total += _qsengine.compare(f, name, f)["changed"]
    total += _qsengine.compare_values("F32", bytes(8), "F32", bytearray(8))["count"]
    raw = open(path, "rb").read()
    start = _qsengine.header_span(raw[:24], len(raw))
    blob_length = None
    if raw[12] & 1:
        end = len(raw) - 32 if raw[12] & 2 else len(raw)
        blob_length = len(_qsengine.decompress(memoryview(raw)[start:end]))
    header = _qsengine.parse_header(raw[:start], len(raw), blob_length)
    total += sum(end - begin for _, _, _, begin, end, _ in header.tensors())
    try:
        _qsengine.File(path + ".missing")
    except _qsengine.QuillStoreError as exc:
        kind: object = getattr(exc, "kind")
        total += int(kind in _qsengine.ERROR_KINDS)
    return total


if __name__ == "__main__":
    print(total_bytes(sys.argv[1]))
