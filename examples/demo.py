"""Writes sample container files, opens them again and prints what they hold.

Run after set-up:  .venv/bin/python examples/demo.py [output-dir]
"""
import os
import struct
import sys

import quillstore


def sample_tensors():
    return [
        ("weights", "F32", [2, 3], struct.pack("<6f", 0.5, -1.25, 2.0, 3.5, -0.0, 8.0),
         {"layer": "dense_1"}),
        ("bias", "F64", [3], struct.pack("<3d", 0.1, 0.2, 0.3), {}),
        ("steps", "I64", [], struct.pack("<q", 1200), {"unit": "iterations"}),
        ("mask", "BOOL", [4], bytes([1, 0, 1, 1]), {}),
        ("pixels", "U8", [2, 2], bytes([0, 64, 128, 255]), {}),
        ("half", "F16", [2], struct.pack("<2e", 1.5, -2.0), {}),
        ("phase", "C64", [1], struct.pack("<2f", 3.0, 4.0), {}),
    ]


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "sample_out"
    os.makedirs(out_dir, exist_ok=True)
    files = {
        "plain" + quillstore.CANONICAL_EXTENSION: {},
        "packed" + quillstore.CANONICAL_EXTENSION: {"compress": True, "checksum": True},
    }
    for name, options in files.items():
        path = os.path.join(out_dir, name)
        quillstore.save_file(path, sample_tensors(), {"run": "demo", "author": "quillstore"},
                             **options)
        print(f"wrote {path}: {os.path.getsize(path)} bytes, options {options or 'none'}")

    for name in files:
        path = os.path.join(out_dir, name)
        with quillstore.open(path, verify=True) as f:
            print(f"\n{f!r} from {path}")
            print(f"  compressed={f.is_compressed()} checksum={f.has_checksum()}"
                  f" metadata={f.metadata()}")
            if f.has_checksum() and not f.is_compressed():
                print(f"  verify() -> {f.verify()}")
            for key in f.keys():
                info = f.info(key)
                st = f.stats(key)
                print(f"  {key:8} {info['dtype']:5} shape={info['shape']!s:8}"
                      f" bytes={f.get_bytes(key).hex()}"
                      f" min={st['min']:g} max={st['max']:g} mean={st['mean']:g} nnz={st['nnz']}")

    path = os.path.join(out_dir, "plain" + quillstore.CANONICAL_EXTENSION)
    quillstore.append_file(path, [("extra", "U16", [2], struct.pack("<2H", 7, 9), {})],
                           {"appended": "yes"})
    with quillstore.open(path) as f:
        print(f"\nafter append: {f!r}, keys={f.keys()}, metadata={f.metadata()}")


if __name__ == "__main__":
    main()
