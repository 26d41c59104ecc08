"""Compressed files whose blob inflates far past what their header declares, read by
every path that decompresses: refused once past the header's largest end offset (and
the 1 MiB of trailing bytes a blob may hold), with the peak memory of a fresh
interpreter bounded by the declared size plus a little."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import canonical_header, make_file, rle_frame, rle_frames

MIB = 1 << 20
# The header's largest end offset and 1 MiB of trailing bytes that belong to no tensor.
EXCEEDS = ("quillstore: malformed header: zstd decompression failed: data blob inflates past "
           f"{2 * MIB} bytes, the most its header allows")

# Each reads the file at argv[1]; `fs` is an fsspec file system in memory holding it.
READERS = {
    "package": "quillstore.load(path)",
    "package-remote": "quillstore.load('/bomb.quillstore', filesystem=fs)",
    "engine": "_qsengine.parse_compressed(raw, len(raw), raw[start:])",
    "engine-decompress": f"_qsengine.decompress(raw[start:], limit={2 * MIB})",
}

CHILD = textwrap.dedent("""
    import resource, sys
    import fsspec, _qsengine, quillstore
    path = sys.argv[1]
    raw = open(path, "rb").read()
    start = _qsengine.header_span(raw, len(raw))
    fs = fsspec.filesystem("memory")
    fs.pipe("/bomb.quillstore", raw)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        {read}
        print("read")
    except Exception as e:
        print(type(e).__name__, e)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
""")


def read_in_child(reader, path):
    """What reading `path` printed in a fresh interpreter, and how far its peak resident
    memory rose meanwhile."""
    out = subprocess.run([sys.executable, "-c", CHILD.format(read=READERS[reader]), str(path)],
                         capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    *message, peak = out.stdout.splitlines()
    return "\n".join(message), int(peak)


@pytest.fixture(scope="module")
def bombs(tmp_path_factory):
    """A few KiB each, declaring one 1 MiB tensor and inflating to 1 GiB or more."""
    d = tmp_path_factory.mktemp("bombs")
    header = canonical_header([("t", "U8", [MIB], 0, MIB, {})])
    out = {}
    for name, stored in (("no-size", rle_frame(1 << 30)),
                         ("states-size", rle_frame(2 << 30, stated=True)),
                         ("many-frames", rle_frames(1 << 30))):
        out[name] = d / f"{name}.quillstore"
        out[name].write_bytes(make_file(header, stored, flags=1))
        assert out[name].stat().st_size < 200_000
    return out


@pytest.mark.parametrize("bomb", ["no-size", "states-size", "many-frames"])
@pytest.mark.parametrize("reader", list(READERS))
def test_bomb_is_refused_in_bounded_memory(bombs, reader, bomb):
    message, peak = read_in_child(reader, bombs[bomb])
    # The package names the file around the core's message.
    named = {"package": f" ({bombs[bomb]})", "package-remote": " (/bomb.quillstore)"}
    assert message == "QuillStoreError " + EXCEEDS + named.get(reader, "")
    assert peak < MIB + 64 * MIB


def test_declared_size_is_read_in_full(tmp_path):
    # The bound is the header's: a blob that inflates to exactly its largest end opens.
    path = tmp_path / "full.quillstore"
    path.write_bytes(make_file(canonical_header([("t", "U8", [MIB], 0, MIB, {})]),
                               rle_frame(MIB, stated=True), flags=1))
    for reader in READERS:
        assert read_in_child(reader, path)[0] == "read"
