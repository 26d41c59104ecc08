"""A writer killed at a random moment: the target opens verified and holds
exactly the old or the new tensors, and the next write removes what it left."""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import _quillstore as qs

KILLS = int(os.environ.get("QS_CRASH_KILLS", "8"))
BIG = 4 << 20

WRITER = """
import sys
import _quillstore as qs
op, path, checksum, compress = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4] == "1"
new = [("new", "U8", [%d], bytes([7]) * %d, {"k": "v"})]
print("go", flush=True)
if op == "save":
    qs.save_file(path, new, checksum=checksum, compress=compress)
else:
    qs.append_file(path, new)
print("done", flush=True)
""" % (BIG, BIG)


@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize("op", ["save", "append"])
def test_killed_writer_leaves_old_or_new(tmp_path, op, compress):
    target = str(tmp_path / "t.qs")
    old = [("old", "F32", [4], bytes(range(16)), {})]
    expected_new = {"save": {"new": bytes([7]) * BIG},
                    "append": {"old": bytes(range(16)), "new": bytes([7]) * BIG}}[op]
    rng = random.Random(KILLS * 31 + len(op) + compress)
    # How long one uninterrupted write takes, so the kills spread over it.
    qs.save_file(target, old, checksum=True, compress=compress)
    child = subprocess.Popen([sys.executable, "-c", WRITER, op, target, "1", str(int(compress))],
                             stdout=subprocess.PIPE)
    assert child.stdout.readline() == b"go\n"
    started = time.monotonic()
    assert child.stdout.readline() == b"done\n"
    span = time.monotonic() - started
    assert child.wait() == 0
    outcomes = {"old": 0, "new": 0}
    killed_pids = []
    for _ in range(KILLS):
        qs.save_file(target, old, checksum=True, compress=compress)
        child = subprocess.Popen([sys.executable, "-c", WRITER, op, target, "1",
                                  str(int(compress))], stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"go\n"
        time.sleep(rng.uniform(0, span))
        child.send_signal(signal.SIGKILL)
        child.wait()
        killed_pids.append(child.pid)
        f = qs.QsFile(target, verify=True)
        got = f.get_all_bytes()
        if got == {"old": bytes(range(16))}:
            outcomes["old"] += 1
        else:
            assert got == expected_new
            outcomes["new"] += 1
    leftovers = [n for n in os.listdir(tmp_path) if ".qs.tmp." in n]
    # Only a killed writer may leave its temporary file, never a finished one.
    assert {int(n.rsplit(".", 1)[1]) for n in leftovers} <= set(killed_pids)
    # Each save in the loop removed what the kills before it left.
    assert len(leftovers) <= 1
    qs.save_file(target, old, checksum=True, compress=compress)
    after = [n for n in os.listdir(tmp_path) if ".qs.tmp." in n]
    assert after == []
    print(f"\n{op} compress={compress}: {KILLS} kills, {outcomes['old']} old, "
          f"{outcomes['new']} new, {len(leftovers)} temporary files left before the next "
          f"save, {len(after)} after it")
