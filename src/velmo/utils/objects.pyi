"""Searching nested objects, dictionaries and lists for the items that satisfy requirements."""
import copy as copy
import logging as logging
import re as re
from collections.abc import Iterable as Iterable
from typing import Any

from velmo.datastructures.logic import BaseLogic as BaseLogic
from velmo.topology.bases import TopologyObject as TopologyObject

logger: logging.Logger

class Find:
    def _formalize_loopable(self, obj: Any) -> Any: ...
    def _match(self, obj: Any, wanted: Any, use__syntax: Any = True, filter_: Any = True) -> Any: ...
    def _unhashable_intersection(self, unhashables_lists: Any) -> list[Any]: ...
    def _unhashable_remove(self, unhashables: Any) -> list[Any]: ...
    def reset_keys(self) -> None: ...
    def find(
        self,
        from_: Any,
        *requirements: R,
        type_: Any = None,
        filter_: Any = True,
        index: Any = None,
        _first: Any = True,
        all_keys: Any = False,
        **kwargs: Any,
    ) -> list[Any]: ...
    def _populate_path(
        self, path: Any, keys: Any, device: Any = None, _cur_path: Any = None, _first: Any = True
    ) -> Any: ...
    def _normalize_r(self, requirements: Any) -> Any: ...
    def _build_dict(self, from_: Any, keys: Any, index: Any) -> Any: ...

class R:
    args: tuple[Any, ...]
    kwargs: dict[str, Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

class Operator:
    value: Any
    regex: re.Pattern[str] | None
    parent: Any
    def __init__(self, value: Any = None) -> None: ...
    def __hash__(self) -> int: ...
    def match(self, other: Any) -> Any: ...
    def __eq__(self, other: Any) -> Any: ...
    def __deepcopy__(self, memo: dict[int, Any]) -> Operator: ...

class Not(Operator):
    def __eq__(self, other: Any) -> bool: ...

class Contains(Operator):
    def __eq__(self, other: Any) -> Any: ...

class NotExists(Operator):
    def __eq__(self, other: Any) -> bool: ...

class GroupKeys:
    @classmethod
    def group_keys(cls, source: Any, reqs: Any, ret_num: Any = None, all_keys: Any = False) -> list[dict[Any, Any]]: ...

def find(
    from_: Any,
    *requirements: R,
    type_: Any = None,
    filter_: Any = True,
    index: Any = None,
    _first: Any = True,
    all_keys: Any = False,
    **kwargs: Any,
) -> list[Any]: ...
