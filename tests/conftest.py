"""Process-wide state that a test may change through the package, put back after every test, and
the type checker as the suite runs it."""
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

_ABSENT = object()


@pytest.fixture(autouse=True)
def _representer_warning_flags():
    # The markup processor warns once per process for each representer class that decodes with
    # the fallback key, and marks the class; a test that decodes must not silence the next one.
    from velmo.utils import glimmet

    classes = [c for c in vars(glimmet).values() if isinstance(c, type) and hasattr(c, "LOGGED_KEY_WARNING")]
    saved = [(c, vars(c).get("LOGGED_KEY_WARNING", _ABSENT)) for c in classes]
    yield
    for cls, value in saved:
        if value is _ABSENT:
            if "LOGGED_KEY_WARNING" in vars(cls):
                delattr(cls, "LOGGED_KEY_WARNING")
        else:
            cls.LOGGED_KEY_WARNING = value


def _sigint_at_default():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture
def interruptible():
    """Keyword arguments of `subprocess` for a child that is sent SIGINT: it starts with SIGINT at
    its default action, so that the interpreter there installs its own handler and the Ctrl-C
    arrives, whatever the suite was started with (a job started with `&` by a script that is not
    interactive, some CI runners, ignore SIGINT, and a child inherits that)."""
    return {"preexec_fn": _sigint_at_default}


@pytest.fixture
def mypy(tmp_path):
    """mypy(*arguments): runs `python -m <arguments>` (mypy, mypy.stubtest) from an empty directory,
    so that no configuration file of the checkout or the user applies, with the package under test
    first on the path; returns the finished process. Skips where mypy is not installed."""
    pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra: pip install '.[test]')")
    import velmo

    path = [str(Path(velmo.__file__).resolve().parents[1])]
    path += [str(Path(entry).resolve()) for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry]
    env = {name: value for name, value in os.environ.items() if name not in ("MYPYPATH", "PYTHONPATH")}
    env.update(PYTHONPATH=os.pathsep.join(path), VELMO_CONFIG=os.devnull)
    work = tmp_path / "mypy-work"
    work.mkdir()

    def run(*arguments):
        return subprocess.run([sys.executable, "-m", *arguments], cwd=work, env=env,
                              capture_output=True, text=True, timeout=600)

    return run


class _FailsOnce(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        if not getattr(self, "failed", False):
            self.failed = True
            raise ZeroDivisionError("compared")
        return False


@pytest.fixture
def fails_once():
    """A str subclass whose instances hash as their text, raise ZeroDivisionError the first time
    they are compared and compare unequal afterwards: as a key of an instance or class dict, it
    breaks one look-up of the name it is made from."""
    return _FailsOnce
