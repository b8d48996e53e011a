"""Helpers for the value lists of command-line options that take several values."""
import itertools as itertools
from typing import Hashable, Iterable, Optional, TypeVar, overload

__all__ = ["expand_nargs_list", "remove_dups_from_multiple_nargs_list"]

_H = TypeVar("_H", bound=Hashable)
_I = TypeVar("_I", bound=Iterable[Optional[str]])

# A falsy input comes back as it is: None stays None, and an empty list is a list.
@overload
def expand_nargs_list(nargs_list: None) -> None: ...
@overload
def expand_nargs_list(nargs_list: list[str] | list[Optional[str]]) -> list[str]: ...
@overload
def expand_nargs_list(nargs_list: _I) -> list[str] | _I:
    """Expand a list of option values into the single values it holds, split at blanks and
    stripped of surrounding quotes, each once, in no defined order. An empty input is
    returned as it is."""

def remove_dups_from_multiple_nargs_list(multiple_nargs_list: Iterable[Iterable[_H]]) -> list[list[_H]]:
    """Remove the values repeated across the value lists of an option given several times;
    lists left empty are dropped, and nothing left at all gives ``[[]]``."""
