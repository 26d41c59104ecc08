"""Load test: one writer saves generation after generation of a checkpoint
while readers load it with verify=True in a loop, and the writer is killed
at random moments. Every load must return one whole generation, the only
error allowed is "nothing committed yet", and once a save has succeeded
after the last kill no temporary byte is left.

Short in CI; for a longer run, e.g.:
QS_LOAD_SECONDS=600 QS_LOAD_READERS=3 nice pytest -s test_checkpoint_load.py
"""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from quillstore._names import INDEX_NAME, METADATA_NAME

SECONDS = float(os.environ.get("QS_LOAD_SECONDS", "8"))
READERS = int(os.environ.get("QS_LOAD_READERS", "2"))

# What generation g holds, in both the writer and the readers: tensors whose
# every element is g, and for a sharded checkpoint a set of names and shapes
# that changes with g, so a load mixing two generations cannot look whole.
COMMON = textwrap.dedent("""
    import json, os, random, sys, time
    import numpy as np
    kind, directory = sys.argv[1], sys.argv[2]
    ROWS = 16384

    def sharded_generation(g):
        return {f"t{k}": np.full((1 + (k + g) % 3) * ROWS, g, np.float32)
                for k in range(3 + g % 3)}

    if kind == "dcp":
        import logging
        import torch
        import torch.distributed.checkpoint as dcp
        from quillstore.dcp import QuillstoreReader, QuillstoreWriter
        logging.disable(logging.CRITICAL)  # torch logs each failed metadata read

        def dcp_state(g):
            return {"model": {f"w{k}": torch.full((ROWS,), float(g)) for k in range(3)},
                    "gen": torch.tensor([g]), "step": g}
    else:
        from quillstore.sharded import load_sharded, open_sharded, read_index, save_sharded
""")

# One writer at a time, forked from a process that has imported everything
# already, so that a killed writer is replaced at once: "go" starts one that
# saves generations until it is killed, "once" one that saves one and ends.
WRITER = COMMON + textwrap.dedent("""
    import traceback, warnings
    warnings.simplefilter("ignore")
    document = sys.argv[3]

    def say(line):
        os.write(1, (line + "\\n").encode())  # one write: whole lines from either process

    def committed():
        try:
            if kind == "dcp":
                state = {"gen": torch.tensor([0])}
                dcp.load(state, storage_reader=QuillstoreReader(directory), no_dist=True)
                return int(state["gen"][0])
            index = read_index(directory)
            index.close()
            return int(index.global_metadata["generation"])
        except BaseException:  # torch's CheckpointException is not an Exception
            if os.path.exists(os.path.join(directory, document)):
                raise
            return 0

    def run(once):
        g = committed() + 1
        say("ready")
        while True:
            if kind == "dcp":
                dcp.save(dcp_state(g), storage_writer=QuillstoreWriter(directory), no_dist=True)
            else:
                save_sharded(directory, sharded_generation(g), {"generation": str(g)},
                             max_shard_size=2 * 4 * ROWS)
            say(f"committed {g}")
            if once:
                return
            g += 1

    for line in sys.stdin:
        pid = os.fork()
        if pid == 0:
            try:
                run(line.strip() == "once")
                os._exit(0)
            except BaseException:
                traceback.print_exc()
                os._exit(1)
        say(f"pid {pid}")
        say(f"exit {os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])}")
""")

READER = COMMON + textwrap.dedent("""
    import warnings
    warnings.simplefilter("ignore")
    stop = sys.argv[3]
    rng = random.Random(os.getpid())
    counts = {"loads": 0, "mixed_or_damaged": 0, "nothing_committed_yet": 0, "errors": 0}
    seen, problems = set(), []
    NOTHING = ("quillstore: no sharded index at",
               "quillstore: no distributed checkpoint metadata at")

    def whole(g, got):
        want = sharded_generation(g)
        return list(got) == list(want) and all(
            got[n].shape == want[n].shape and (got[n] == g).all() for n in want)

    def load_once():
        if kind == "dcp":
            state = dcp_state(-1)
            dcp.load(state, storage_reader=QuillstoreReader(directory, verify=True), no_dist=True)
            g = int(state["gen"][0])
            ok = state["step"] == g and all((t == g).all() for t in state["model"].values())
        elif rng.random() < 0.5:
            got = load_sharded(directory, verify=True)
            g = int(next(iter(got.values()))[0])
            ok = whole(g, got)
        else:
            # A lazy handle, read slowly, while the writer commits.
            with open_sharded(directory, verify=True) as f:
                g = int(f.metadata()["generation"])
                time.sleep(rng.uniform(0, 0.05))
                ok = whole(g, {n: f.get_tensor(n) for n in f.keys()})
        return g, ok

    print("ready", flush=True)
    fds = None
    while not os.path.exists(stop):
        try:
            g, ok = load_once()
        except BaseException as e:  # torch's CheckpointException is not an Exception
            text = f"{type(e).__name__}: {e}"
            if any(n in text for n in NOTHING) and not seen:
                counts["nothing_committed_yet"] += 1
                time.sleep(0.01)
            else:
                counts["errors"] += 1
                problems.append(text[:2000])
            continue
        counts["loads"] += 1
        seen.add(g)
        if not ok:
            counts["mixed_or_damaged"] += 1
            problems.append(f"generation {g} loaded mixed or damaged")
        if fds is None:
            fds = len(os.listdir("/proc/self/fd"))
    counts["generations_seen"] = len(seen)
    counts["descriptors_leaked"] = len(os.listdir("/proc/self/fd")) - (fds or 0) if fds else 0
    print(json.dumps({**counts, "problems": problems[:5]}), flush=True)
""")


def temporary_bytes(directory):
    total = 0
    for name in os.listdir(directory):
        if ".qs.tmp." in name or ".tmp." in name:
            try:
                total += os.lstat(os.path.join(directory, name)).st_size
            except FileNotFoundError:
                pass
    return total


@pytest.mark.timeout(SECONDS * 4 + 300)
@pytest.mark.parametrize("kind", ["sharded", "dcp"])
def test_readers_racing_a_killed_writer(tmp_path, kind):
    if kind == "dcp":
        pytest.importorskip("torch")
    directory = str(tmp_path / "ckpt")
    document = METADATA_NAME if kind == "dcp" else INDEX_NAME
    stop = str(tmp_path / "stop")
    rng = random.Random(int(SECONDS) * 7 + len(kind))
    forker = subprocess.Popen([sys.executable, "-c", WRITER, kind, directory, document],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def start(mode):
        """Starts a writer; returns its process id once it is about to save."""
        forker.stdin.write(mode + "\n")
        forker.stdin.flush()
        pid, ready = None, False
        while pid is None or not ready:
            line = forker.stdout.readline()
            assert line, "the writers' forker ended"
            pid = int(line.split()[1]) if line.startswith("pid ") else pid
            ready = ready or line == "ready\n"
        return pid

    def ended():
        """The last generation the writer committed, and its exit status."""
        last = None
        while not (line := forker.stdout.readline()).startswith("exit "):
            assert line, "the writers' forker ended"
            last = int(line.split()[1]) if line.startswith("committed ") else last
        return last, int(line.split()[1])

    readers = [subprocess.Popen([sys.executable, "-c", READER, kind, directory, stop],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(READERS)]
    kills, most_temporary = 0, 0
    try:
        for reader in readers:
            assert reader.stdout.readline() == "ready\n"
        pid = start("go")
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            if pid is None:
                pid = start("go")
            time.sleep(rng.uniform(0, 0.6))
            os.kill(pid, signal.SIGKILL)
            assert ended()[1] == -signal.SIGKILL
            pid = None
            kills += 1
            most_temporary = max(most_temporary, temporary_bytes(directory))
        left_by_kills = temporary_bytes(directory)
        # The next save after the last kill, while the readers go on.
        start("once")
        generations, code = ended()
        assert code == 0
        time.sleep(0.5)
    finally:
        with open(stop, "w"):
            pass
        forker.stdin.close()
        forker.wait(timeout=60)
        results = [child.communicate(timeout=120) + (child.returncode,) for child in readers]
    counts = {"loads": 0, "mixed_or_damaged": 0, "nothing_committed_yet": 0, "errors": 0,
              "descriptors_leaked": 0}
    problems = []
    for out, err, code in results:
        assert code == 0, err[-3000:]
        got = json.loads(out)
        for k in counts:
            counts[k] += got[k]
        problems += got["problems"]
    print(f"\n{kind}: {SECONDS:.0f} s, {READERS} readers: {generations} generations written, "
          f"{kills} kills survived, {counts['loads']} loads completed, "
          f"{counts['mixed_or_damaged']} mixed or damaged, {counts['errors']} errors, "
          f"{counts['nothing_committed_yet']} before the first commit; temporary bytes: "
          f"at most {most_temporary} between kills, {left_by_kills} after the last kill, "
          f"{temporary_bytes(directory)} after the next save")
    assert counts["mixed_or_damaged"] == 0 and counts["errors"] == 0, problems
    assert counts["descriptors_leaked"] == 0
    assert counts["loads"] > 0 and generations > 0
    assert temporary_bytes(directory) == 0
