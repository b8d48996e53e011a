"""The build targets of the checkout's Makefile say what is wrong and rebuild when they must."""
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
pytestmark = pytest.mark.skipif(shutil.which("make") is None or not (ROOT / "Makefile").is_file(),
                                reason="needs make and the checkout's Makefile")


def make(*arguments):
    return subprocess.run(["make", "--no-print-directory", "-C", str(ROOT), *arguments],
                          capture_output=True, text=True, timeout=120)


def test_an_interpreter_that_does_not_run_is_named_in_one_line(tmp_path):
    missing = str(tmp_path / "python3.99")
    done = make("-n", "test", "PYTHON=" + missing)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and missing + " does not run" in done.stderr, done.stderr


def test_other_build_flags_make_the_build_again(tmp_path):
    # The stamp that the installed build depends on changes only when the flags change.
    venv = tmp_path / "venv"
    stamp = venv / ".build-flags"
    flags = "BUILD_FLAGS=-C cmake.define.VELMO_WERROR=ON"
    assert make("VENV=" + str(venv), str(stamp), flags).returncode == 0
    assert stamp.read_text() == "-C cmake.define.VELMO_WERROR=ON\n"
    before = stamp.stat().st_mtime_ns
    assert make("VENV=" + str(venv), str(stamp), flags).returncode == 0
    assert stamp.stat().st_mtime_ns == before
    assert make("VENV=" + str(venv), str(stamp), "BUILD_FLAGS=").returncode == 0
    assert stamp.read_text() == "\n"
    # and the installed build depends on it
    rules = make("-p", "-n", "VENV=" + str(venv), str(stamp)).stdout.splitlines()
    installed = [line for line in rules if line.startswith(f"{venv}/.installed:")]
    assert installed and str(stamp) in installed[0].split()
