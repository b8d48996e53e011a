"""Running import-utility scenarios in a fresh interpreter, and making installed distributions
that advertise entry points, for the tests that change the meta path or the module registry."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velmo.utils

SOURCE_ROOT = Path(velmo.utils.__file__).resolve().parents[2]
FIXTURES = Path(__file__).resolve().parents[2] / "fixtures" / "legacy"


@pytest.fixture
def fixtures_dir():
    return FIXTURES


@pytest.fixture
def python():
    """run(code, *paths, flags=(), env=None, cwd=None, ok=True): runs `code` in a new
    interpreter with the package, the fixture modules and `paths` importable; asserts a clean
    exit unless ok=False, and returns the completed process."""

    def run(code, *paths, flags=(), env=None, cwd=None, ok=True):
        environ = dict(os.environ, **(env or {}))
        environ["PYTHONPATH"] = os.pathsep.join([*map(str, paths), str(SOURCE_ROOT), str(FIXTURES)])
        proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], env=environ,
                              cwd=cwd, capture_output=True, text=True, timeout=120)
        if ok:
            assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc

    return run


@pytest.fixture
def distribution(tmp_path):
    """install(source, entry_points, group=...): writes the module vtl_advert with `source` and
    an installed distribution whose entry points (name, "module:attr") are in that group, into
    a directory that is returned for the module search path."""

    def install(source, entry_points, group="velmo.utils.__vintrel__"):
        site = tmp_path / "site"
        site.mkdir()
        (site / "vtl_advert.py").write_text(textwrap.dedent(source))
        info = site / "vtl_advert-1.0.dist-info"
        info.mkdir()
        (info / "METADATA").write_text("Metadata-Version: 2.1\nName: vtl-advert\nVersion: 1.0\n")
        lines = "".join(f"{name} = {target}\n" for name, target in entry_points)
        (info / "entry_points.txt").write_text(f"[{group}]\n{lines}")
        return site

    return install
