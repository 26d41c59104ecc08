"""Files that shrink under their mapping: the process lives, the read fails with EIO."""
import os
import signal
import subprocess
import time

import pytest

from _quillstore import QsFile, QuillStoreError, append_file, save_file
from conftest import shrinking

EIO = "quillstore: io error: Input/output error (os error 5)"


@pytest.mark.parametrize("scenario,returncode", [
    ("absorbed", 0), ("reader", 0), ("threads", 0),
    ("nested", -signal.SIGBUS), ("default", -signal.SIGBUS), ("chained", 3), ("replaced", 3),
])
def test_guard(cpp_tools, tmp_path, scenario, returncode):
    run = subprocess.run([str(cpp_tools / "bus_probe"), scenario, str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stderr) == (returncode, "")
    assert run.stdout == {0: "ok\n", 3: "chained\n"}.get(returncode, "")


@pytest.mark.parametrize("compress", [False, True])
def test_reads_race_a_shrinking_file(tmp_path, compress):
    path = str(tmp_path / "f.qs")
    big = os.urandom(4 << 20)
    save_file(path, [("big", "U8", [len(big)], big, {}), ("small", "F32", [2], bytes(8), {})],
              checksum=not compress, compress=compress)
    opened = [QsFile(path) for _ in range(4)]
    calls = [lambda f: f.get_bytes("big"), lambda f: f.get_buffer("small"),
             lambda f: f.get_all_bytes(), lambda f: f.stats("big"), lambda f: f.all_stats(),
             lambda f: f.verify()]
    failures = {}
    succeeded = 0
    with shrinking(path):
        deadline = time.monotonic() + float(os.environ.get("QS_RACE_SECONDS", "3"))
        round_ = 0
        while time.monotonic() < deadline:
            for f in opened:
                for call in calls:
                    try:
                        call(f)
                        succeeded += 1
                    except QuillStoreError as e:
                        failures[str(e)] = failures.get(str(e), 0) + 1
            # Opening and appending meet the file in whatever state the
            # rewriting left it: any clear error will do, a crash will not. A
            # fresh handle replaces one that may have lost its pages for good.
            try:
                opened[round_ % len(opened)] = QsFile(path, verify=True)
            except QuillStoreError:
                pass
            try:
                append_file(path, [(f"n{round_}", "U8", [1], b"x", {})])
            except QuillStoreError:
                pass
            round_ += 1
    print(f"\ncompress={compress}: {round_} rounds, {succeeded} reads, failures {failures}")
    # A compressed file's tensors were decompressed at open: nothing to lose.
    assert set(failures) <= {EIO}
    if not compress:
        assert failures
