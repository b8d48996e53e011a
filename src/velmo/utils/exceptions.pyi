"""The errors with which a schema validator reports loaded YAML data that does not match
its schema. Each builds its whole message when constructed; given the locations tree
of the data (velmo.utils.locations), it names the file, line and column of every
offending item in the message and keeps those positions (0-based) in `locations`."""
from typing import Any, Iterable, MutableMapping, Optional, Sequence

from .locations import Location as Location
from .utils import chainget as chainget

_Path = Sequence[Any]
_Tree = Optional[MutableMapping[Any, Any]]
_Position = dict[str, Any]

def safe_chainget(d: Any, path: _Path) -> Any: ...

class SchemaError(Exception):
    """Error during Schema validation."""

    locations: list[_Position]
    def __init__(self, *args: Any, locations: Optional[Iterable[Location]] = None, **kwargs: Any) -> None: ...
    def joinPath(self, path: Optional[Iterable[Any]]) -> Optional[str]: ...

class SchemaMissingKeyError(SchemaError):
    path: Optional[Sequence[list[Any]]]
    keys: Iterable[Any]
    missing_list: list[Any]
    def __init__(self, path: Optional[Sequence[list[Any]]], keys: Iterable[Any], locations: _Tree = None) -> None: ...
    def format(self, path: Optional[Sequence[list[Any]]], keys: Iterable[Any], locations: _Tree) -> str: ...

class SchemaTypeError(SchemaError):
    path: Optional[list[Any]]
    data: Any
    type: Any
    def __init__(self, path: Optional[list[Any]], schema: Any, data: Any, detail: Any = None,
                 locations: _Tree = None) -> None: ...
    def format(self, path: Optional[list[Any]], schema: Any, data: Any, detail: Any, locations: _Tree) -> str: ...

class SchemaValueError(SchemaError):
    def __init__(self, path: Optional[list[Any]], schema: Any, data: Any, detail: Any = None,
                 locations: _Tree = None) -> None: ...
    def format(self, path: Optional[list[Any]], schema: Any, data: Any, detail: Any, locations: _Tree) -> str: ...

class SchemaUnsupportedKeyError(SchemaError):
    path: Optional[list[Any]]
    keys: Iterable[Any]
    unsupported_keys: list[Any]
    def __init__(self, path: Optional[list[Any]], keys: Iterable[Any], locations: _Tree = None) -> None: ...
    def format(self, path: Optional[list[Any]], keys: Iterable[Any], locations: _Tree) -> str: ...

class SchemaClassError(SchemaError):
    def __init__(self, path: Optional[list[Any]], cls: Any, data: Any, detail: Any = None,
                 locations: _Tree = None) -> None: ...
    def format(self, path: Optional[list[Any]], cls: Any, data: Any, detail: Any, locations: _Tree) -> str: ...

class SchemaFallbackError(SchemaError):
    def __init__(self, path: Optional[_Path], data: Any) -> None: ...
    def format(self, path: Any, data: Any) -> str: ...

class SchemaFallbackLoopError(SchemaError):
    def __init__(self, a: Optional[_Path], b: Optional[_Path]) -> None: ...
    def format(self, a: Any, b: Any) -> str: ...

class SchemaFallbackCall(SchemaError):
    def __init__(self, path: Optional[_Path], diff_context_retry: Any) -> None: ...
    def format(self, path: Any, diff_context_retry: Any) -> str: ...

class SchemaEmptyParserError(Exception):
    def __init__(self, data: Any) -> None: ...
