"""Settings of the generated-input tests.

Two hypothesis profiles:

- "ci" (the default): a fixed, bounded number of examples per test, generated from a fixed seed
  (``derandomize``), so that every run tries the same inputs and a failure is repeatable.
- "long" (``VELMO_FUZZ=long``, as ``make fuzz`` sets it): many more examples, freshly random on
  every run; a failure prints the ``@reproduce_failure`` blob that replays it.

Every example must end, with a result or with an ordinary exception, within the hypothesis
deadline; a run that hangs or crashes the interpreter is the fault these tests look for. A hang
would never reach the deadline check (hypothesis measures an example only once it has returned),
so the ``bounded`` fixture also arms a watchdog around each example that dumps every thread's
stack and ends the process when an example runs far past its deadline.
"""
import contextlib
import faulthandler
import os
import sys

import pytest
from hypothesis import HealthCheck, settings

# The tests here share their fault shapes through fuzz_shapes.py beside them.
sys.path.insert(0, os.path.dirname(__file__))

# The sanitizer build (see `make sanitize`) runs the same code up to ten times slower.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
SLOWDOWN = 10 if SANITIZED else 1

# One example of any test here; past this, on a quiet machine, it would be a fault (of speed, or
# a loop that merely ended). Only the long campaign holds examples to it: in the suite, on a
# machine busy with other builds, a timing is no verdict (a pure-Python parse of 1,000 nested
# brackets alone can pass two seconds there).
DEADLINE_MS = 2000 * SLOWDOWN
# Far past that: the example is taken to hang, and the run is ended with a stack dump.
HANG_SECONDS = 120 * SLOWDOWN

# Suppressed health checks, and why:
# - too_slow / data_too_large: the seeded fault shapes (5000 levels of nesting, cycles) and the
#   include files are deliberately large or slow to generate; the budget bounds the run anyway.
# Any health check left on fails the test, which pytest's filterwarnings=error would not excuse.
QUIET = [HealthCheck.too_slow, HealthCheck.data_too_large]

settings.register_profile(
    "ci",
    max_examples=100,
    derandomize=True,
    database=None,           # no example database: every run starts from the same seed
    deadline=None,
    suppress_health_check=QUIET,
    print_blob=False,
)
settings.register_profile(
    "long",
    max_examples=10000,
    derandomize=False,
    database=None,
    deadline=DEADLINE_MS,
    suppress_health_check=QUIET,
    print_blob=True,
)
settings.load_profile("long" if os.environ.get("VELMO_FUZZ") == "long" else "ci")


_watchdog = {}


def pytest_configure(config):
    # The stack dump must reach the terminal, past pytest's capture of the test's own output:
    # standard error is not captured while pytest configures itself.
    _watchdog["fd"] = os.dup(2)


def pytest_unconfigure(config):
    if "fd" in _watchdog:
        os.close(_watchdog.pop("fd"))


@pytest.fixture(scope="session")
def bounded():
    """``with bounded(): ...`` ends the process with a stack dump when the block hangs.

    Session-scoped: hypothesis refuses function-scoped fixtures in its tests, since they would not
    be reset between examples (this one holds no state)."""

    @contextlib.contextmanager
    def watch():
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=_watchdog.get("fd", 2))
        try:
            yield
        finally:
            faulthandler.cancel_dump_traceback_later()

    return watch
