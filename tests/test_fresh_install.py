"""A fresh virtual environment with nothing but `pip install .` imports the package and
runs the command line; features that need an optional package name the extra."""
import os
import subprocess
import venv

import pytest

import quillstore

from conftest import ROOT

np = pytest.importorskip("numpy")


@pytest.fixture(scope="module")
def fresh_python(tmp_path_factory):
    base = tmp_path_factory.mktemp("fresh")
    venv.create(base / "env", with_pip=True)
    python = base / "env" / "bin" / "python"
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="2")
    # An own build directory: the project's build tree belongs to the set-up.
    proc = subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                           f"--config-settings=build-dir={base / 'build'}", str(ROOT)],
                          capture_output=True, text=True, env=env, timeout=1500)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    return python


def test_fresh_install_imports_and_inspects(fresh_python, tmp_path):
    path = tmp_path / "a.quillstore"
    quillstore.save(path, {"w": np.arange(6, dtype=np.float32).reshape(2, 3)}, checksum=True)
    probe = subprocess.run(
        [fresh_python, "-c",
         "import sys, quillstore, _qsengine; print(quillstore.__version__, 'numpy' in sys.modules)"],
        capture_output=True, text=True, cwd=tmp_path)
    assert probe.stdout.split() == [quillstore.__version__, "False"], probe.stderr
    script = fresh_python.with_name("quillstore")
    shown = subprocess.run([script, "inspect", path], capture_output=True, text=True)
    assert shown.returncode == 0, shown.stderr
    assert "w" in shown.stdout and "[2, 3]" in shown.stdout
    assert subprocess.run([script, "verify", path], capture_output=True).returncode == 0


def test_missing_extra_is_named(fresh_python, tmp_path):
    path = tmp_path / "a.quillstore"
    quillstore.save(path, {"w": np.zeros(2)})
    proc = subprocess.run([fresh_python, "-c", f"import quillstore; quillstore.load({str(path)!r})"],
                          capture_output=True, text=True)
    assert proc.returncode == 1
    assert ("ImportError: quillstore: reading tensors as NumPy arrays needs the package 'numpy'; "
            "install it with: pip install 'quillstore[numpy]'") in proc.stderr
