"""Stand-in for the framework's command-line front end: the ``velmo`` command (also
``python -m velmo``), offering the subcommands of ``velmo.utils.commands``::

    velmo secret keygen [--prefix P]
    velmo secret encode [--string S] [--prefix P]
    velmo secret decode ENCODED [--prefix P]
    velmo datafile FILE [--schema DOTTED.NAME | --json] [--no-lint]

Log records of INFO and above (the subcommands' results, lint lines, failures) go to standard
error, the datafile content to standard output. Exit status: 0 for success, 1 when the subcommand
reports a failure, 2 for a usage error, 130 after Ctrl-C. A reader that closes standard output
early (``velmo datafile big.yaml | head -1``) ends the command quietly, with status 1. A subcommand
that writes to a standard output closed before the command started (``velmo datafile x.yaml >&-``)
fails with an ERROR line and status 1, as on a full disk; so does one that reads a standard
input closed before the command started (``velmo secret encode <&-``). Standard error carries the
secret subcommands' results: a log record that cannot be written there (closed with ``2>&-``, or
on a full disk) ends the command with status 1, though nothing can say so.
"""
import errno
import io
import logging
import os
import sys

from velmo.cli.base import ERROR, CommandParser, formatter_class

#: The command groups and their subcommands (class names of velmo.utils.commands). A group of
#: None puts the subcommand directly under ``velmo``.
COMMANDS = (
    ("secret", "encode, decode and key secret strings", ("EncodeSecret", "DecodeSecret", "KeyGenSecret")),
    (None, None, ("ValidateDatafile",)),
)


class _TerminalFormatter(logging.Formatter):
    """The message alone, after "LEVEL: " from WARNING up; terminal colour sequences (yamllint's
    problem lines) only where the stream is a terminal."""

    def __init__(self, stream):
        super().__init__()
        self.stream = stream

    def format(self, record):
        text = super().format(record)
        if record.levelno >= logging.WARNING:
            text = "%s: %s" % (record.levelname, text)
        isatty = getattr(self.stream, "isatty", None)
        if not (isatty and isatty()):
            from velmo.utils.ansi import escape

            text = escape(text)
        return text


class _TerminalHandler(logging.StreamHandler):
    """Log records to standard error, noting whether one could not be written there: with standard
    error closed from the start (``sys.stderr`` None) or full, a subcommand's result is lost."""

    lost = False

    def handleError(self, record):
        self.lost = True
        super().handleError(record)


def _log_to_terminal():
    handler = _TerminalHandler(sys.stderr)
    handler.setFormatter(_TerminalFormatter(sys.stderr))
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    return handler


def _stdout_to_devnull():
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)


class _ClosedOutput(io.TextIOBase):
    """Standard output when the command started with it closed: the interpreter sets
    ``sys.stdout`` to None, where ``print`` drops the text without a word. A write fails here as a
    write to the closed descriptor would, so lost content is reported; a subcommand that writes
    nothing to standard output still succeeds."""

    def write(self, text):
        raise OSError(errno.EBADF, "standard output is closed")

    def flush(self):
        pass


class _ClosedInput(io.TextIOBase):
    """Standard input when the command started with it closed (``sys.stdin`` None): a read fails
    as a read of the closed descriptor would, and says so, where reading None would fail with an
    AttributeError."""

    def read(self, size=-1):
        raise OSError(errno.EBADF, "standard input is closed")

    def readline(self, size=-1):
        raise OSError(errno.EBADF, "standard input is closed")


def build_parser():
    """The ``velmo`` parser, each subcommand's namespace carrying its object as ``_subcommand``."""
    from velmo.utils import commands

    parser = CommandParser(prog="velmo", description="The velmo command line.", formatter_class=formatter_class())
    groups = parser.add_subparsers(title="commands", metavar="<command>")
    groups.required = True
    for group, text, names in COMMANDS:
        subparsers = groups
        if group is not None:
            group_parser = groups.add_parser(group, help=text, description=text, formatter_class=formatter_class())
            subparsers = group_parser.add_subparsers(title="commands", metavar="<command>")
            subparsers.required = True
        for name in names:
            subcommand = getattr(commands, name)(subparsers)
            subcommand.parser.set_defaults(_subcommand=subcommand)
    return parser


def main(argv=None):
    """Run the ``velmo`` command with *argv* (default: the process arguments); return its exit
    status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    terminal = _log_to_terminal()
    if sys.stdout is None:
        sys.stdout = _ClosedOutput()
    if sys.stdin is None:
        sys.stdin = _ClosedInput()
    try:
        result = args._subcommand.run(args)
        # What is still buffered goes out here, where a reader that has gone is met below.
        if sys.stdout is not None:
            sys.stdout.flush()
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of standard output closed it early, as `| head` does: normal use, so no
        # message. The interpreter flushes standard output again at exit; pointed at the null
        # device, that flush cannot fail a second time. Status 1: the output was not all delivered.
        _stdout_to_devnull()
        return ERROR
    except Exception as error:
        # What a subcommand lets out (a datafile that does not exist, a file that cannot be read
        # or printed) is reported as a failure, not as a traceback.
        logging.getLogger("velmo").error(str(error) or type(error).__name__)
        return ERROR
    # A result reported on a standard error that could not take it is lost: never a silent 0.
    return 0 if result is None and not terminal.lost else ERROR


if __name__ == "__main__":
    sys.exit(main())
