"""Stand-in for the framework's command-line base ``velmo.cli.base``: the ``Subcommand`` base
class that every command of the ``velmo`` front end derives from, and the ``ERROR`` code.

A subcommand describes itself by the class attributes ``name``, ``help``, ``usage`` (with the
placeholder ``{prog}``) and ``description``; its constructor gives ``self.parser``, on which the
subclass declares its arguments; the front end parses the command line with that parser and calls
``run(args)``, which returns None for success or ``ERROR`` for a failure it has reported::

    class Hello(Subcommand):
        name = "hello"
        help = "say hello"
        usage = "{prog} [options]"
        description = "Says hello."

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.parser.add_argument("--who", default="world")

        def run(self, args):
            print("hello", args.who)

    command = Hello()                          # a parser of its own, prog "hello"
    command.run(command.parser.parse_args(["--who", "lab"]))
"""
import argparse
from typing import Optional

__all__ = ["ERROR", "CommandParser", "Subcommand"]

#: What ``run`` returns after a failure that it has reported; the front end exits with it.
ERROR = 1


def formatter_class():
    """The help formatter of the framework's parsers: ``Velmo_HelpFormatter`` of
    ``velmo.utils.parser`` when that module offers it, else argparse's default formatter."""
    try:
        from velmo.utils.parser import Velmo_HelpFormatter
    except ImportError:
        return argparse.HelpFormatter
    return Velmo_HelpFormatter


class CommandParser(argparse.ArgumentParser):
    """The argument parser of the front end and its subcommands.

    An option whose type converter imports something by name (``--schema``) raises ImportError
    when the name imports nothing; that is a mistake in the command line, reported as a usage
    error (message on standard error, exit status 2) by the innermost parser that met it, with
    the import's own error (a missing module, a misspelt name, a failing import inside the module)
    after the message."""

    def parse_known_args(self, args=None, namespace=None):
        try:
            return super().parse_known_args(args, namespace)
        except ImportError as error:
            message, cause = str(error), error.__cause__
            if cause is not None and str(cause):
                message = "%s: %s" % (message, cause)
            self.error(message)


class Subcommand:
    """Base of the front end's subcommands; see the module documentation."""

    name: Optional[str] = None
    help: Optional[str] = None
    usage: Optional[str] = None
    description: Optional[str] = None

    def __init__(self, subparsers=None, prog=None):
        """Make ``self.parser``: a parser added under ``name`` to *subparsers* (the result of a
        parser's ``add_subparsers()``), or a parser of its own whose program name is *prog*
        (default ``name``)."""
        settings = {
            "usage": None if self.usage is None else self.usage.format(prog="%(prog)s"),
            "description": self.description,
            "formatter_class": formatter_class(),
        }
        if subparsers is None:
            self.parser = CommandParser(prog=prog or self.name, **settings)
        else:
            self.parser = subparsers.add_parser(self.name, help=self.help, **settings)

    def run(self, args):
        """Do the command's work with the parsed arguments *args*; None for success, ``ERROR``
        for a reported failure."""
        raise NotImplementedError("%s.run" % type(self).__name__)
