"""Shared test helpers: byte-level file building and the C++ test tools."""
import contextlib
import hashlib
import json
import os
import struct
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

# nginx, S3 and fault-proxy fixtures for network reads; headless Chromium for pages
pytest_plugins = ["servers", "browser"]

ROOT = Path(__file__).resolve().parent.parent
DATA = Path(__file__).resolve().parent / "data"

MAGIC = b"QSGUILDS"

# Set by scripts/test-sanitized.sh. ASan reserves terabytes of address space
# for its shadow memory and reports a failed operator new instead of letting
# it throw, so address-space limits and impossible allocations cannot be
# tested under it.
unsanitized_allocation = pytest.mark.skipif(
    bool(os.environ.get("QS_SANITIZED")),
    reason="needs the real allocator: ASan aborts where it would raise MemoryError")
# The build takes the library version from pyproject.toml; so do the tests.
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
CREATED_BY = f"quillstore {VERSION} (amber guild)"


def canonical_header(tensors=(), global_metadata=None, *, fmt="quillstore", version=1,
                     created_by=CREATED_BY):
    """The header text the writer emits for `tensors` = [(name, dtype, shape, begin, end, md)]."""
    doc = {
        "format": fmt,
        "format_version": version,
        "created_by": created_by,
        "global_metadata": dict(sorted((global_metadata or {}).items(),
                                       key=lambda kv: kv[0].encode())),
        "tensors": {
            name: {
                "dtype": dtype,
                "shape": list(shape),
                "data_offsets": [begin, end],
                "metadata": dict(sorted(md.items(), key=lambda kv: kv[0].encode())),
            }
            for name, dtype, shape, begin, end, md in tensors
        },
    }
    return json.dumps(doc, indent=2, ensure_ascii=False).encode()


def make_file(header, blob=b"", *, magic=MAGIC, version=1, flags=0, header_length=None,
              padding=None, footer=None, checksum=None):
    """Builds container bytes with full control over every region.

    header: bytes or str of the header text. padding: bytes to put between
    header and blob (default: the zero padding). checksum: when true, sets
    FLAG_CHECKSUM and appends the correct footer unless `footer` is given.
    """
    if isinstance(header, str):
        header = header.encode()
    if checksum:
        flags |= 2
    n = len(header) if header_length is None else header_length
    if padding is None:
        padding = b"\0" * ((8 - len(header) % 8) % 8)
    body = header + padding + blob
    out = magic + struct.pack("<IIQ", version, flags, n) + body
    if footer is None and checksum:
        footer = hashlib.sha256(body).digest()
    if footer is not None:
        out += footer
    return out


ZSTD_BLOCK = 1 << 17


def safetensors_bytes(header, data=b"", *, pad=False):
    """A safetensors file: the 8-byte length, `header` (a dict, as JSON) and `data`;
    with `pad` the header is padded with spaces to a multiple of 8, as its writer pads it."""
    text = json.dumps(header).encode()
    if pad:
        text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


def rle_frame(total, *, stated=False):
    """A zstd frame of `total` zero bytes in run-length blocks of 128 KiB, four stored
    bytes each: a bomb. `stated`: the frame header states the content size."""
    magic = struct.pack("<I", 0xFD2FB528)
    # Window descriptor 0x38: a 128 KiB window; descriptor 0xC0: an 8-byte content size.
    head = magic + (b"\xc0\x38" + struct.pack("<Q", total) if stated else b"\x00\x38")
    count, rest = divmod(total, ZSTD_BLOCK)
    sizes = [ZSTD_BLOCK] * count + ([rest] if rest or not count else [])
    return head + b"".join(((i == len(sizes) - 1) | 1 << 1 | n << 3).to_bytes(3, "little") + b"\0"
                           for i, n in enumerate(sizes))


def rle_frames(total):
    """`total` zero bytes as one small frame per 128 KiB: a bomb of many frames."""
    return rle_frame(ZSTD_BLOCK) * (total // ZSTD_BLOCK)


def descriptors_on(path):
    """Descriptors of this process that refer to `path`, and whether any mapping of it remains."""
    real = os.path.realpath(path)
    fds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target == real or target == real + " (deleted)":
            fds.append(fd)
    with open("/proc/self/maps") as maps:
        mapped = any(line.rstrip("\n").endswith((real, real + " (deleted)")) for line in maps)
    return len(fds), mapped


def parse_file(raw):
    """Independent reading of a written file: (flags, header dict, stored blob, footer)."""
    assert raw[:8] == MAGIC
    version, flags, n = struct.unpack_from("<IIQ", raw, 8)
    assert version == 1
    header_text = raw[24:24 + n]
    start = (24 + n + 7) & ~7
    assert raw[24 + n:start] == b"\0" * (start - 24 - n)
    end = len(raw) - 32 if flags & 2 else len(raw)
    footer = raw[end:] if flags & 2 else None
    if footer is not None:
        assert hashlib.sha256(raw[24:end]).digest() == footer
    return flags, json.loads(header_text), raw[start:end], footer


@pytest.fixture(scope="session")
def cpp_tools():
    """Directory of the C++ test tools: QS_TEST_BIN_DIR, else where the build script puts them."""
    tools = Path(os.environ.get("QS_TEST_BIN_DIR") or ROOT / "build" / "cpp-tests")
    if not (tools / "header_probe").exists():
        pytest.fail(f"no C++ test tools in {tools}: run bash scripts/build-cpp-tests.sh",
                    pytrace=False)
    return tools


def run_cli(*args, cwd=None, timeout=300):
    """Runs the command line as a person does, as a separate process; it never
    prints a traceback."""
    proc = subprocess.run([sys.executable, "-m", "quillstore", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, timeout=timeout)
    assert "Traceback" not in proc.stderr, proc.stderr
    return proc


def fails_in_one_line(proc, status=2):
    """The command failed with `status` and said why in one line on stderr."""
    assert proc.returncode == status
    assert proc.stderr.startswith("quillstore") and proc.stderr.count("\n") == 1, proc.stderr
    return proc.stderr


# Rewrites the file in place again and again: cut to one page, cut to
# nothing, the original bytes again, which then stay for a moment.
_SHRINKER = """
import os, sys, time
path = sys.argv[1]
raw = open(path, "rb").read()
print("ready", flush=True)
while True:
    fd = os.open(path, os.O_WRONLY)
    os.ftruncate(fd, 4096)
    os.ftruncate(fd, 0)
    os.pwrite(fd, raw, 0)
    os.close(fd)
    time.sleep(0.003)
"""


@contextlib.contextmanager
def shrinking(path):
    """A child process shrinking and restoring `path` until the block is left."""
    child = subprocess.Popen([sys.executable, "-c", _SHRINKER, str(path)], stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"ready\n"
        yield child
    finally:
        child.kill()
        child.wait()
