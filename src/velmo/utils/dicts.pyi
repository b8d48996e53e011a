"""Recursive merging of nested mappings, with the %EXTEND_LIST{name} key markup."""
import re as re
from collections.abc import Mapping as Mapping
from collections.abc import MutableSequence as MutableSequence
from typing import Any, Callable, TypeVar

_T = TypeVar("_T")

LIST_EXTEND_PATTERN: re.Pattern[str]

def recursive_update(a: Any, b: _T, *, list_extend: bool = False) -> Any: ...
def recursive_setdefault(a: _T, b: Any) -> _T: ...
def recursive_cast(d: Any, type_: Callable[[Any], _T]) -> _T: ...
