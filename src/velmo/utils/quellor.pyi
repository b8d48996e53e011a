"""A double Ctrl-C guard: the first SIGINT is survived, the second interrupts."""
import logging as logging
import os as os
import signal as signal
from types import FrameType
from typing import Any, Callable, Optional

logger: logging.Logger

def enable_double_ctrl_c(callback: Optional[Callable[[Optional[FrameType]], Any]] = None) -> None:
    """Make the process quit only after two Ctrl-C (SIGINT).

    The first Ctrl-C does nothing but log a DEBUG line and call *callback*, when one is
    given, with the current stack frame as its only argument; it then restores the normal
    SIGINT handling, so that the second Ctrl-C raises KeyboardInterrupt."""

def restore_sigint_handler() -> None:
    """Restore the normal SIGINT handling (signal.default_int_handler). Should that fail,
    fall back to signal.SIG_DFL after logging two warnings."""
