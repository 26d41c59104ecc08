"""The shipped types: a typed program passes mypy --strict and runs."""
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")
pytest.importorskip("numpy")

EXAMPLE = Path(__file__).resolve().parent / "typed" / "example.py"
ENGINE_EXAMPLE = Path(__file__).resolve().parent / "typed" / "engine.py"


def test_package_and_typed_example_pass_strict_mypy(tmp_path):
    # The installed package, as its users' type checker sees it, and a program using it.
    for target in (["-p", "quillstore"], [str(EXAMPLE)], [str(ENGINE_EXAMPLE)]):
        check = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                                str(tmp_path / "cache"), "--no-error-summary", *target],
                               capture_output=True, text=True, cwd=tmp_path)
        assert check.returncode == 0, check.stdout + check.stderr
    ran = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path / "t.quillstore")],
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    ran = subprocess.run([sys.executable, str(ENGINE_EXAMPLE), str(tmp_path / "t.quillstore")],
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr


def test_second_module_stub_matches_the_module(tmp_path):
    check = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_qsengine"],
                           capture_output=True, text=True, cwd=tmp_path)
    assert check.returncode == 0, check.stdout + check.stderr
