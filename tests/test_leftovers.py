"""Temporary files of writers that died: the next write of the same target
removes them, and never a live writer's file, another target's, or anything
that is not a regular file. A writer holds an open-file-description lock on
its temporary file; the kernel drops it when the writer dies."""
import fcntl
import os
import select
import signal
import socket
import stat
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import _quillstore as qs

OLD = [("old", "U8", [3], b"abc", {})]
NEW = [("new", "F32", [2], bytes(8), {})]


def flock(kind):
    """struct flock for the whole file (l_start 0, l_len 0), l_pid 0 as OFD locks need."""
    return struct.pack("hhxxxxqqixxxx", kind, os.SEEK_SET, 0, 0, 0)


HOLDER = textwrap.dedent(f"""
    import fcntl, os, sys
    fd = os.open(sys.argv[1], os.O_WRONLY)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, {flock(fcntl.F_WRLCK)!r})
    print("held", flush=True)
    sys.stdin.read()
""")


def write(op, target, tensors):
    if op == "save":
        qs.save_file(str(target), tensors)
    else:
        qs.append_file(str(target), tensors)


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if ".qs.tmp." in n)


def killed_writer(target):
    """Runs a save of `target` that the file size limit kills mid-write, holding
    its lock; returns the name of the temporary file it leaves."""
    before = set(os.listdir(target.parent))
    code = textwrap.dedent(f"""
        import resource, signal
        import _quillstore as qs
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))
        qs.save_file({str(target)!r}, [("big", "U8", [1000], bytes(1000), {{}})])
    """)
    run = subprocess.run([sys.executable, "-c", code], env=os.environ)
    assert run.returncode == -signal.SIGXFSZ
    (made,) = set(os.listdir(target.parent)) - before
    return made


@pytest.fixture
def hold():
    """Starts a process that holds the writer's lock on a file, as a live writer
    (on this host or, through a shared file system, another) does. Stopping
    the process releases it; the test's end stops them all."""
    children = []

    def start(path):
        child = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        children.append(child)
        assert child.stdout.readline() == b"held\n"
        return child

    yield start
    for child in children:
        child.kill()
        child.wait()


def stop(child):
    child.kill()
    child.wait()


@pytest.mark.parametrize("name", ["t.qs", "\u00e9" * 127 + "x"], ids=["plain", "shortened"])
@pytest.mark.parametrize("op", ["save", "append"])
def test_next_write_removes_only_its_targets_dead_leftovers(tmp_path, hold, op, name):
    target = tmp_path / name
    qs.save_file(str(target), OLD)
    ours, holders = [], []
    for _ in range(3):
        # Held before the next writer runs, which would remove it otherwise.
        ours.append(killed_writer(target))
        holders.append(hold(tmp_path / ours[-1]))
    live, dead = ours[0], ours[1:]
    for holder in holders[1:]:
        stop(holder)
    # Another target whose shortened name shares our prefix, and names close
    # to ours that no writer of this target makes, nobody holding them.
    others = [killed_writer(tmp_path / (name[:-1] + "y"))]
    if name == "t.qs":
        others += ["t.qs.qs.tmp.", "t.qs.qs.tmp.0123", "t.qs.qs.tmp.12a", "xt.qs.qs.tmp.123",
                   "t.qs~0badcafe.qs.tmp.123", "t.qs.qs.tmp.123.qs.tmp.5"]
    else:
        prefix, rest = dead[0].split("~")
        others.append(prefix + "~00000000" + rest[8:])
    for other in others[1:]:
        (tmp_path / other).write_bytes(b"not ours")
    assert leftovers(tmp_path) == sorted([*ours, *others])

    write(op, target, NEW)
    assert leftovers(tmp_path) == sorted([live, *others])
    assert qs.QsFile(str(target)).keys() == (["new"] if op == "save" else ["old", "new"])


def fifo_with_reader(path):
    os.mkfifo(path)
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


def link_to_fifo_with_reader(path):
    elsewhere = os.path.join(os.path.dirname(path), "elsewhere")
    os.symlink(elsewhere, path)
    return fifo_with_reader(elsewhere)


def link_to_file(path):
    elsewhere = os.path.join(os.path.dirname(path), "elsewhere")
    with open(elsewhere, "wb") as f:
        f.write(b"unrelated")
    os.symlink(elsewhere, path)


def directory(path):
    os.mkdir(path)


def unix_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    return s


@pytest.mark.parametrize("plant", [fifo_with_reader, link_to_fifo_with_reader, link_to_file,
                                   directory, unix_socket])
def test_non_files_at_leftover_names_are_never_opened(tmp_path, plant):
    target = tmp_path / "t.qs"
    qs.save_file(str(target), OLD)
    planted = str(tmp_path / "t.qs.qs.tmp.4242")
    held = plant(planted)
    kind = stat.S_IFMT(os.lstat(planted).st_mode)
    try:
        qs.save_file(str(target), NEW)
        assert stat.S_IFMT(os.lstat(planted).st_mode) == kind
        if isinstance(held, int):
            # A FIFO's reader sees a hang-up once any writer has opened it.
            poll = select.poll()
            poll.register(held, select.POLLIN)
            assert poll.poll(0) == []
        if plant is link_to_file:
            assert (tmp_path / "elsewhere").read_bytes() == b"unrelated"
    finally:
        if isinstance(held, int):
            os.close(held)
        elif held is not None:
            held.close()


@pytest.mark.parametrize("holder", ["this process", "another process"])
@pytest.mark.parametrize("op", ["save", "append"])
def test_our_name_held_by_a_live_writer_is_refused(tmp_path, hold, op, holder):
    # Another thread of this process writing the same target, or a process
    # with our id on another host: its file is neither truncated nor reused.
    target = tmp_path / "t.qs"
    qs.save_file(str(target), OLD)
    before = target.read_bytes()
    temp = tmp_path / f"t.qs.qs.tmp.{os.getpid()}"
    temp.write_bytes(b"being written")
    if holder == "this process":
        fd = os.open(temp, os.O_WRONLY)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, flock(fcntl.F_WRLCK))
    else:
        child = hold(temp)
    with pytest.raises(qs.QuillStoreError) as info:
        write(op, target, NEW)
    assert str(info.value) == "quillstore: io error: Device or resource busy (os error 16)"
    assert target.read_bytes() == before
    assert temp.read_bytes() == b"being written"

    if holder == "this process":
        os.close(fd)
    else:
        stop(child)
    write(op, target, NEW)  # its writer gone, the name is ours again
    assert leftovers(tmp_path) == []


def held_lock(directory):
    """(name, lock record) of the one temporary file in `directory` once its
    writer holds a lock on it, else None."""
    names = leftovers(directory)
    if len(names) != 1:
        return None
    try:
        fd = os.open(directory / names[0], os.O_RDONLY)
    except FileNotFoundError:
        return None
    try:
        got = struct.unpack("hhxxxxqqixxxx",
                            fcntl.fcntl(fd, fcntl.F_OFD_GETLK, flock(fcntl.F_WRLCK)))
    finally:
        os.close(fd)
    return None if got[0] == fcntl.F_UNLCK else (names[0], got)


def test_a_writer_holds_its_lock_while_it_writes(tmp_path):
    target = tmp_path / "t.qs"
    qs.save_file(str(target), OLD)
    data = os.urandom(8 << 20)
    code = ("import sys\nimport _quillstore as qs\n"
            f"qs.save_file({str(target)!r}, [('slow', 'U8', [{len(data)}], sys.stdin.buffer.read(),"
            " {})], compress=True, compress_level=19)")
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE)
    try:
        child.stdin.write(data)
        child.stdin.close()
        # The file exists a moment before its lock is taken: wait for the lock.
        deadline = time.monotonic() + 60
        while (lock := held_lock(tmp_path)) is None:
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.001)
        # Frozen mid-write, its lock held (it is released only after the rename).
        child.send_signal(signal.SIGSTOP)
        temp, got = lock
        assert got[:4] == (fcntl.F_WRLCK, os.SEEK_SET, 0, 0)
        qs.save_file(str(target), NEW)
        assert leftovers(tmp_path) == [temp]
    finally:
        child.send_signal(signal.SIGCONT)
    assert child.wait() == 0
    assert leftovers(tmp_path) == []
    assert qs.QsFile(str(target)).get_all_bytes() == {"slow": data}


def test_a_read_only_targets_leftover_is_removable_by_its_owner(tmp_path):
    # Bits that take away the owner's write are set only at the commit: a
    # file its owner cannot open for writing cannot have its lock probed.
    if os.geteuid() != 0:
        pytest.skip("dropping to another user needs root")
    os.chown(tmp_path, 65534, 65534)
    # The parents of tmp_path are root's own (and so is the interpreter): the
    # child enters it first and forks the writer that gets killed.
    code = textwrap.dedent(f"""
        import os, resource, signal
        import _quillstore as qs
        os.chdir({str(tmp_path)!r})
        os.setgroups([]); os.setgid(65534); os.setuid(65534)
        qs.save_file("t.qs", {OLD!r})
        os.chmod("t.qs", 0o444)
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))
            qs.save_file("t.qs", [("big", "U8", [1000], bytes(1000), {{}})])
            os._exit(0)
        assert os.waitpid(pid, 0)[1] == signal.SIGXFSZ
        print([n for n in os.listdir() if ".qs.tmp." in n] != [])
        qs.save_file("t.qs", {NEW!r})
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=os.environ)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "True\n"
    assert leftovers(tmp_path) == []
    assert stat.S_IMODE(os.stat(tmp_path / "t.qs").st_mode) == 0o444
    assert qs.QsFile(str(tmp_path / "t.qs")).keys() == ["new"]
