"""A small program using the package's public types; mypy --strict must accept it."""
import sys
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

import quillstore
import quillstore.numpy


def write(path: Path) -> None:
    arrays: dict[str, NDArray[Any]] = {"w": np.zeros((2, 3), dtype=np.float32)}
    quillstore.save(path, arrays, {"run": "1"}, tensor_metadata={"w": {"unit": "m"}},
                    checksum=True, compress=False, compress_level=3)
    quillstore.append(path, {"b": np.ones(3)})
    quillstore.numpy.save_file(arrays, path.with_suffix(".qs"), metadata=None)


def read(path: Path) -> float:
    total = 0.0
    for name, array in quillstore.load(path, mmap=True, verify=True).items():
        total += float(array.sum()) + len(name)
    with quillstore.open(str(path), verify=True) as f:
        info = f.info("w")
        stats = f.stats("w")
        shape: list[int] = info["shape"]
        total += stats["mean"] + len(shape) + len(f.get_bytes("w")) + int(f.verify())
    with quillstore.safe_open(path, framework="np") as lazy:
        part = lazy.get_slice("w")
        total += len(part.get_shape()) + len(lazy.keys()) + len(lazy.metadata() or {})
    try:
        quillstore.load(path.with_suffix(".missing"))
    except quillstore.QuillStoreError as exc:
        total += len(str(exc)) > 0
    return total


if __name__ == "__main__":
    target = Path(sys.argv[1])
    write(target)
    print(read(target))
