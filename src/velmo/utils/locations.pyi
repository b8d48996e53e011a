"""Source positions of loaded YAML data: LocSafeLoader records where every key, list
slot and scalar came from in a locations tree (nested Location dicts that mirror
the data); recursive_location_update and recursive_location_setdefault merge data
and trees side by side; location_deepcopy copies a tree."""
import os as os
import re
from collections.abc import MutableMapping as MutableMapping
from collections.abc import MutableSequence as MutableSequence
from typing import Any, TypeVar

from yaml import MappingNode as MappingNode
from yaml import SafeLoader as SafeLoader
from yaml import ScalarNode as ScalarNode
from yaml import SequenceNode as SequenceNode
from yaml.nodes import Node

_M = TypeVar("_M", bound=MutableMapping[Any, Any])
_T = TypeVar("_T")

LIST_EXTEND_PATTERN: re.Pattern[str]

class Location(dict[Any, Any]):
    file: Any
    line: int
    column: int
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def __str__(self) -> str: ...
    def extract(self) -> dict[str, Any]: ...

def location_deepcopy(d: _T) -> _T: ...
def recursive_location_update(
    data: _M,
    new_data: MutableMapping[Any, Any],
    locations: MutableMapping[Any, Any],
    new_locations: MutableMapping[Any, Any],
    list_extend: bool = False,
) -> _M: ...
def recursive_location_setdefault(
    data: _M,
    new_data: MutableMapping[Any, Any],
    locations: MutableMapping[Any, Any],
    new_locations: MutableMapping[Any, Any],
) -> _M: ...

class LocSafeLoader(SafeLoader):
    _file: Any
    _locations: MutableMapping[Any, Any] | None
    def __init__(
        self, stream: Any, *, locations: MutableMapping[Any, Any] | None = None, file_name: str | None = None
    ) -> None: ...
    def construct_document(self, node: Node) -> Any: ...
    def construct_object(self, node: Node, deep: bool = False) -> Any: ...
