import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from velmo.utils import quellor

PID_LINE = "DEBUG PID-{pid} received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt this process"
RESET_LINE = "DEBUG Resetting SIGINT handler"

# Each case arms (or not) the guard in a fresh interpreter and sends itself real SIGINTs; the
# log records of velmo.utils.quellor and what the code sees are printed line by line.
CHILD = r'''
import logging, os, signal, sys, time
from velmo.utils import quellor

class Show(logging.Handler):
    def emit(self, record):
        print(record.levelname, record.getMessage(), flush=True)

log = logging.getLogger("velmo.utils.quellor")
log.addHandler(Show())
log.setLevel(logging.DEBUG)
print("pid", os.getpid(), flush=True)

def interrupt():
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.05)
    print("survived", flush=True)

def interrupt_twice():
    interrupt()
    try:
        interrupt()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)

def show(frame):
    print("callback", type(frame).__name__, frame.f_code.co_name, flush=True)

def normal_handling():
    print("normal", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)

def case_no_callback():
    quellor.enable_double_ctrl_c()
    interrupt_twice()

def case_callback():
    quellor.enable_double_ctrl_c(show)
    interrupt()
    normal_handling()
    try:
        interrupt()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)

def case_falsy_callback():
    class Falsy:
        def __bool__(self):
            return False
        def __call__(self, frame):
            print("called", flush=True)
    quellor.enable_double_ctrl_c(callback=Falsy())
    interrupt_twice()

def case_raising_callback():
    def fail(frame):
        print("callback", frame.f_code.co_name, flush=True)
        raise RuntimeError("stop here")
    quellor.enable_double_ctrl_c(fail)
    for _ in range(2):
        try:
            interrupt()
        except RuntimeError as error:
            print("RuntimeError", error, flush=True)
        normal_handling()

def case_armed_twice():
    quellor.enable_double_ctrl_c(lambda frame: print("first", flush=True))
    quellor.enable_double_ctrl_c(lambda frame: print("second", flush=True))
    interrupt_twice()

def case_restore_only():
    quellor.restore_sigint_handler()
    normal_handling()

def case_fallback():
    # The normal handler cannot be had: the guard falls back to the system's default action.
    del signal.default_int_handler
    quellor.enable_double_ctrl_c()
    interrupt()
    print("default", signal.getsignal(signal.SIGINT) == signal.SIG_DFL, flush=True)
    interrupt()
    print("not reached", flush=True)

globals()["case_" + sys.argv[1]]()
'''

CASES = {
    "no_callback": (0, [PID_LINE, RESET_LINE, "survived", "KeyboardInterrupt"]),
    "callback": (0, [PID_LINE, "callback frame interrupt", RESET_LINE, "survived", "normal True", "KeyboardInterrupt"]),
    "falsy_callback": (0, [PID_LINE, RESET_LINE, "survived", "KeyboardInterrupt"]),
    # The callback's error surfaces in the interrupted code and leaves the guard armed.
    "raising_callback": (0, [PID_LINE, "callback interrupt", "RuntimeError stop here", "normal False",
                             PID_LINE, "callback interrupt", "RuntimeError stop here", "normal False"]),
    "armed_twice": (0, [PID_LINE, "second", RESET_LINE, "survived", "KeyboardInterrupt"]),
    "restore_only": (0, [RESET_LINE, "normal True"]),
    "fallback": (-signal.SIGINT, [PID_LINE, RESET_LINE, "WARNING Failed to re-use signal.default_int_handler",
                                  "WARNING Reverting to signal.SIG_DFL instead...", "survived", "default True"]),
}


def run_child(case, interruptible):
    proc = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), **interruptible)
    first, *lines = proc.stdout.splitlines()
    pid = int(first.split()[1])
    return proc, pid, lines


@pytest.mark.parametrize("case", sorted(CASES))
def test_sigint_in_a_child_process(case, interruptible):
    returncode, expected = CASES[case]
    proc, pid, lines = run_child(case, interruptible)
    assert proc.returncode == returncode, proc.stderr
    assert lines == [line.format(pid=pid) for line in expected], proc.stderr


def test_ctrl_c_twice_from_outside(interruptible):
    code = textwrap.dedent("""
        import logging, sys, time
        from velmo.utils.quellor import enable_double_ctrl_c
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(name)s %(message)s")

        seen = []

        def callback(frame):
            seen.append(frame)
            print("callback", frame.f_code.co_name, flush=True)

        def working():
            print("armed", flush=True)
            while not seen:
                time.sleep(0.01)
            # The handler has returned: the next Ctrl-C meets the normal handling.
            print("resumed", flush=True)
            while True:
                time.sleep(0.01)

        enable_double_ctrl_c(callback)
        working()
    """)
    with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), **interruptible) as proc:
        watchdog = threading.Timer(60, proc.kill)
        watchdog.start()
        try:
            assert proc.stdout.readline() == "armed\n"
            proc.send_signal(signal.SIGINT)
            lines = [proc.stdout.readline() for _ in range(4)]
            assert lines == [
                f"velmo.utils.quellor PID-{proc.pid} received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt "
                "this process\n",
                "callback working\n",
                "velmo.utils.quellor Resetting SIGINT handler\n",
                "resumed\n",
            ]
            assert proc.poll() is None, "the first Ctrl-C must not stop the process"
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=60)
        finally:
            watchdog.cancel()
            if proc.poll() is None:
                proc.kill()
    # An uncaught KeyboardInterrupt: the traceback, then the interpreter ends by SIGINT.
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert proc.returncode == -signal.SIGINT


def test_guard_outside_the_main_thread(caplog):
    """Registration is refused outside the main thread: arming fails at once, and restoring
    warns, falls back and raises the fallback's error chained to the dropped one."""
    before = signal.getsignal(signal.SIGINT)
    errors = []

    def run():
        for function in (quellor.enable_double_ctrl_c, quellor.restore_sigint_handler):
            try:
                function()
            except ValueError as error:
                errors.append(error)

    caplog.set_level(logging.DEBUG, logger="velmo.utils.quellor")
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()

    assert len(errors) == 2
    assert errors[0].__context__ is None
    assert isinstance(errors[1].__context__, ValueError) and errors[1].__cause__ is None
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("velmo.utils.quellor", "DEBUG", "Resetting SIGINT handler"),
        ("velmo.utils.quellor", "WARNING", "Failed to re-use signal.default_int_handler"),
        ("velmo.utils.quellor", "WARNING", "Reverting to signal.SIG_DFL instead..."),
    ]
    assert signal.getsignal(signal.SIGINT) is before


def test_module_namespace():
    public = [name for name in vars(quellor) if not name.startswith("__")]
    assert public == ["os", "signal", "logging", "logger", "enable_double_ctrl_c", "restore_sigint_handler"]
    assert quellor.logger is logging.getLogger("velmo.utils.quellor")
    assert "two Ctrl-C" in quellor.enable_double_ctrl_c.__doc__
