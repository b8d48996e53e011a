"""The standard argparse vocabulary, with the framework's propagation parser for
multi-stage command lines and its help formatter."""
import re as re
import sys as sys
from argparse import (
    ONE_OR_MORE as ONE_OR_MORE,
    OPTIONAL as OPTIONAL,
    PARSER as PARSER,
    REMAINDER as REMAINDER,
    SUPPRESS as SUPPRESS,
    ZERO_OR_MORE as ZERO_OR_MORE,
    Action as Action,
    ArgumentDefaultsHelpFormatter as ArgumentDefaultsHelpFormatter,
    ArgumentError as ArgumentError,
    ArgumentParser as ArgumentParser,
    ArgumentTypeError as ArgumentTypeError,
    BooleanOptionalAction as BooleanOptionalAction,
    FileType as FileType,
    HelpFormatter as HelpFormatter,
    MetavarTypeHelpFormatter as MetavarTypeHelpFormatter,
    Namespace as Namespace,
    RawDescriptionHelpFormatter as RawDescriptionHelpFormatter,
    RawTextHelpFormatter as RawTextHelpFormatter,
)
from argparse import _MutuallyExclusiveGroup
from gettext import gettext as gettext
from typing import Any, Iterable, Optional, Sequence

class ArgsPropagationParser(ArgumentParser):
    def parse_args(  # type: ignore[override]
        self, args: Optional[Sequence[str]] = None, namespace: Optional[Namespace] = None
    ) -> Namespace:
        """Parse the arguments this parser knows and return the namespace.

        The arguments it does not recognise are not rejected: they are left for a later
        parser in sys.argv, which becomes the program name followed by them."""

class Velmo_HelpFormatter(RawTextHelpFormatter):
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Build the formatter as the raw-text formatter, with help texts starting at most
        30 columns in (``max_help_position`` cannot be given)."""
    def _format_usage(
        self,
        usage: Optional[str],
        actions: Iterable[Action],
        groups: Iterable[_MutuallyExclusiveGroup],
        prefix: Optional[str],
    ) -> str:
        """Format the usage text as the standard formatter does, except that the
        positionals come before the optionals: the parser of Sorvig is a multi-stage parser."""
    def _format_action_invocation(self, action: Action) -> str:
        """Name an option in the argument listing as -X, --xxx [FILE] instead of
        -X [FILE], --xxx [FILE]."""
