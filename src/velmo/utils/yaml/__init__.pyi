"""Stand-in for the framework's YAML datafile package entry ``velmo.utils.yaml``: the datafile
``Loader`` (see the module itself for what a load does)."""
import os
from collections.abc import Callable, MutableMapping
from typing import Any

__all__ = ["DatafileError", "Loader"]

class DatafileError(Exception):
    """A datafile could not be loaded, extended, processed or validated."""

class Loader:
    """Loads a datafile with source positions, ``extends:``, markups, order and schema."""

    schema: Callable[..., Any] | None
    enable_extensions: bool
    preserve_order: bool
    markupprocessor: Callable[..., Any] | None
    def __init__(
        self,
        schema: Callable[..., Any] | None = None,
        enable_extensions: bool = False,
        preserve_order: bool = False,
        markupprocessor: Callable[..., Any] | None = None,
    ) -> None: ...
    def load(self, path: str | os.PathLike[str], locations: MutableMapping[Any, Any] | None = None) -> Any:
        """The content of the datafile at *path*; its locations tree goes into *locations* (a
        dictionary; None records it nowhere)."""
