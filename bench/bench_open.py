"""Opening a file whose header is several MB: 20,000 small tensors with metadata.

Writes the file once, then opens it repeatedly (each open reads the whole
header) and lists its keys. Prints the open and listing times and the
header-reading rate, header bytes over open time, which bounds the reader's
own rate from below (the open also maps and checks the file).

    .venv/bin/python bench/bench_open.py [--tensors 20000] [--repeat 7]
"""
import argparse
import json
import os
import statistics
import struct
import tempfile
import time

import _quillstore as qs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tensors", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=7, help="opens to time")
    ap.add_argument("--dir", default=None, help="where to write (default: a temporary directory)")
    args = ap.parse_args()

    tensors = [(f"model.layers.{i // 4}.param_{i % 4}", "F32", [4, 1 + i % 7],
                bytes(16 * (1 + i % 7)),
                {"layer": str(i // 4), "role": "bias" if i % 2 else "weight",
                 "note": f't\u00e9nsor "{i}"'})
               for i in range(args.tensors)]

    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        path = os.path.join(d, "many.quillstore")
        qs.save_file(path, tensors, {"license": "CC-BY-4.0", "source": "bench_open"})
        with open(path, "rb") as f:
            header_len = struct.unpack("<Q", f.read(24)[16:24])[0]
            header_text = f.read(header_len)
        size = os.path.getsize(path)

        open_s, keys_s = [], []
        for _ in range(args.repeat):
            t = time.perf_counter()
            f = qs.QsFile(path)
            open_s.append(time.perf_counter() - t)
            t = time.perf_counter()
            names = f.keys()
            keys_s.append(time.perf_counter() - t)
            assert len(names) == args.tensors
            del f

        # Peer: the standard library's JSON reader on the same header text,
        # which builds plain dicts and checks none of the format's rules.
        json_s = []
        for _ in range(args.repeat):
            t = time.perf_counter()
            json.loads(header_text)
            json_s.append(time.perf_counter() - t)

    mb = header_len / 1e6
    print(f"file {size / 1e6:.2f} MB, header {mb:.2f} MB, {args.tensors} tensors")
    for label, runs in (("open", open_s), ("keys", keys_s)):
        print(f"{label:5s} median {statistics.median(runs) * 1e3:7.2f} ms  "
              f"min {min(runs) * 1e3:7.2f} ms")
    print(f"header rate (header bytes / open time): first {mb / open_s[0]:.0f} MB/s, "
          f"median {mb / statistics.median(open_s):.0f} MB/s, best {mb / min(open_s):.0f} MB/s")
    ratio = statistics.median(json_s) / statistics.median(open_s)
    print(f"peer json.loads of the header text: median {statistics.median(json_s) * 1e3:7.2f} ms "
          f"({mb / statistics.median(json_s):.0f} MB/s); whole open is {ratio:.2f}x as fast")


if __name__ == "__main__":
    main()
