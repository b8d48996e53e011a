"""The tests that send Ctrl-C to a child check the package, not how the suite was started: they
pass when the suite runs with SIGINT ignored, as a job started with `&` by a script that is not
interactive does."""
import re
import signal
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).parent
INTERRUPTING = [
    "utils/test_commands.py::test_ctrl_c_at_the_prompt_interrupts",
    "utils/test_quellor.py::test_ctrl_c_twice_from_outside",
    "utils/test_quellor.py::test_sigint_in_a_child_process",
]


def test_interrupting_tests_pass_with_sigint_ignored():
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", *INTERRUPTING], cwd=HERE,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-2000:]
    # Every one of them ran and passed: none skipped.
    assert re.search(r"^\d+ passed in ", done.stdout, re.M), done.stdout[-2000:]
