"""Helpers for the value lists of command-line options that take several values."""
import itertools as itertools
from typing import Hashable, Iterable, Optional, TypeVar

__all__ = ["expand_nargs_list", "remove_dups_from_multiple_nargs_list"]

_H = TypeVar("_H", bound=Hashable)

def expand_nargs_list(nargs_list: Optional[Iterable[Optional[str]]]) -> Optional[list[str]]:
    """Expand a list of option values into the single values it holds, split at blanks and
    stripped of surrounding quotes, each once, in no defined order. An empty input is
    returned as it is."""

def remove_dups_from_multiple_nargs_list(multiple_nargs_list: Iterable[Iterable[_H]]) -> list[list[_H]]:
    """Remove the values repeated across the value lists of an option given several times;
    lists left empty are dropped, and nothing left at all gives ``[[]]``."""
