"""Failed writes: the target stays byte-identical, no temporary file is left,
the error is the exact Io message; and what a successful write leaves behind."""
import os
import signal
import socket
import stat
import subprocess
import sys
import textwrap

import pytest

import _quillstore as qs

OLD = [("old", "U8", [3], b"abc", {})]
NEW = [("new", "F32", [2], bytes(8), {})]


def io(text, code):
    return f"quillstore: io error: {text} (os error {code})"


def write(op, target, tensors):
    if op == "save":
        qs.save_file(str(target), tensors)
    else:
        qs.append_file(str(target), tensors)


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if ".qs.tmp." in n)


def in_child(code, *, user=None):
    """Runs `code` (which may raise QuillStoreError) in a fresh interpreter;
    returns the error message it printed, or "" when it raised nothing."""
    script = "import os, resource, signal, sys\nimport _quillstore as qs\n"
    if user:
        script += "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
    script += "try:\n" + textwrap.indent(textwrap.dedent(code), "    ") + (
        "\nexcept qs.QuillStoreError as e:\n    print(e)\n")
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=os.environ, check=True).stdout.strip()


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 1 MiB tmpfs mounted for the test, so that the disk really fills up."""
    where = tmp_path / "mnt"
    where.mkdir()
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(where)],
                           capture_output=True, text=True)
    if mount.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mount.stderr.strip() or 'not permitted'}")
    yield where
    subprocess.run(["umount", "-l", str(where)], check=False)


@pytest.mark.parametrize("op", ["save", "append"])
def test_full_disk_leaves_room_for_the_next_write(small_tmpfs, op):
    target = small_tmpfs / "t.qs"
    qs.save_file(str(target), [("old", "U8", [300_000], bytes(300_000), {})])
    before = target.read_bytes()
    big = [("big", "U8", [800_000], bytes(800_000), {})]
    with pytest.raises(qs.QuillStoreError) as info:
        write(op, target, big)
    assert str(info.value) == io("No space left on device", 28)
    assert target.read_bytes() == before
    assert leftovers(small_tmpfs) == []
    # With the partial file gone there is room again for a smaller write.
    write(op, target, [("small", "U8", [100_000], bytes(100_000), {})])


def exhaust_descriptors(call):
    return f"""
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    {call}
    """


FAULTS = {
    # name: (child code around the write, expected message, needs a non-root user)
    "fsize": ("signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))\n"
              "{call}", io("File too large", 27), False),
    "emfile": (exhaust_descriptors("{call}"), io("Too many open files", 24), False),
    "eacces": ("{call}", io("Permission denied", 13), True),
}


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("op", ["save", "append"])
def test_write_fault(tmp_path, op, fault):
    code, message, needs_user = FAULTS[fault]
    target = tmp_path / "t.qs"
    qs.save_file(str(target), OLD)
    os.chmod(target, 0o644)
    before = target.read_bytes()
    if needs_user:
        if os.geteuid() != 0:
            pytest.skip("dropping to another user needs root")
        os.chmod(tmp_path, 0o755)  # readable, not writable, by that user
    call = f"qs.{op}_file({str(target)!r}, [('big', 'U8', [100000], bytes(100000), {{}})])"
    assert in_child(code.replace("{call}", call).replace("    {call}", call),
                    user=needs_user) == message
    assert target.read_bytes() == before
    assert leftovers(tmp_path) == []


def temp_of(target, pid=None):
    return f"{target}.qs.tmp.{pid or os.getpid()}"


def fifo(path):
    os.mkfifo(path)


def fifo_with_reader(path):
    os.mkfifo(path)
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


def unix_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    return s


def directory(path):
    os.mkdir(path)


def symlink(path):
    os.symlink(os.path.join(os.path.dirname(path), "elsewhere"), path)


@pytest.mark.parametrize("plant,message", [
    (fifo, io("No such device or address", 6)),
    (fifo_with_reader, io("No such device or address", 6)),
    (unix_socket, io("No such device or address", 6)),
    (directory, io("Is a directory", 21)),
    (symlink, io("Too many levels of symbolic links", 40)),
])
@pytest.mark.parametrize("op", ["save", "append"])
def test_only_a_regular_file_is_used_as_the_temporary_file(tmp_path, op, plant, message):
    target = tmp_path / "t.qs"
    qs.save_file(str(target), OLD)
    before = target.read_bytes()
    temp = temp_of(target)
    held = plant(temp)
    try:
        with pytest.raises(qs.QuillStoreError) as info:
            write(op, target, NEW)
        assert str(info.value) == message
        assert target.read_bytes() == before
        assert os.path.lexists(temp) and not stat.S_ISREG(os.lstat(temp).st_mode)
        assert not os.path.exists(tmp_path / "elsewhere")
    finally:
        if isinstance(held, int):
            os.close(held)
        elif held is not None:
            held.close()


@pytest.mark.parametrize("op", ["save", "append"])
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o750])
def test_rewritten_file_keeps_its_permission_bits(tmp_path, op, mode):
    target = tmp_path / "t.qs"
    qs.save_file(str(target), OLD)
    os.chmod(target, mode)
    write(op, target, NEW)
    assert stat.S_IMODE(os.stat(target).st_mode) == mode


@pytest.mark.parametrize("stale", [False, True])
def test_new_file_gets_0666_minus_umask(tmp_path, stale):
    target = tmp_path / "t.qs"
    if stale:
        with open(temp_of(target), "wb") as f:  # left by a killed process with our id
            f.write(b"\xff" * 100)
        os.chmod(temp_of(target), 0o600)
    old = os.umask(0o022)
    try:
        qs.save_file(str(target), OLD)
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o644
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("name", [
    "a" * 243, "b" * 255, "\u00e9" * 127 + "x", "\u20ac" * 85,
])
def test_longest_names_can_be_saved_and_appended(tmp_path, name):
    target = tmp_path / name
    qs.save_file(str(target), OLD)
    qs.append_file(str(target), NEW)
    assert qs.QsFile(str(target)).keys() == ["old", "new"]
    assert os.listdir(tmp_path) == [name]


def test_shortened_temporary_names(tmp_path):
    # A child killed by the file size limit mid-write leaves its temporary file
    # behind, which shows the name used.
    names = ["\u00e9" * 127 + "x", "\u00e9" * 127 + "y", "short"]
    for name in names:
        target = tmp_path / name
        code = ("import resource, signal\nimport _quillstore as qs\n"
                "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                "resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))\n"
                f"qs.save_file({str(target)!r}, {OLD!r})")
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, env=os.environ)
        assert run.returncode == -signal.SIGXFSZ
    temps = leftovers(tmp_path)
    assert len(temps) == 3
    for temp in temps:
        assert len(os.fsencode(temp)) <= 255
        os.fsencode(temp).decode()  # cut between characters
        assert temp.split(".qs.tmp.")[1].isdigit()
    short = [t for t in temps if t.startswith("short.qs.tmp.")]
    assert len(short) == 1
    long_ = [t for t in temps if t not in short]
    assert long_[0].split("~")[0] == long_[1].split("~")[0] != long_[0].split(".qs.tmp.")[0]


@pytest.mark.parametrize("op", ["save", "append"])
def test_target_is_a_directory(tmp_path, op):
    target = tmp_path / "dir.qs"
    target.mkdir()
    (target / "inside").write_bytes(b"keep")
    with pytest.raises(qs.QuillStoreError) as info:
        write(op, target, NEW)
    assert str(info.value) == io("Is a directory", 21)
    assert os.listdir(target) == ["inside"] and (target / "inside").read_bytes() == b"keep"
    assert leftovers(tmp_path) == []
