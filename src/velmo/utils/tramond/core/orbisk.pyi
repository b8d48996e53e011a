""" Plugin manager for velmo.utils.tramond """
import logging
from collections.abc import Callable, Iterable, Iterator
from types import ModuleType
from typing import Any

__all__ = ["ENTRYPOINT_GROUP", "Orbisk"]

ENTRYPOINT_GROUP: str
DEPRECATED_ENTRYPOINT_GROUP: str
logger: logging.Logger
iter_entry_points: Callable[..., Iterator[Any]]
import_module: Callable[[str], ModuleType]
walk_packages: Callable[..., Iterable[Any]]

class Orbisk:
    _plugins: dict[str, ModuleType]
    _subplugins: dict[str, dict[str, ModuleType]]
    _plugins_loaded: bool
    def __init__(self) -> None: ...
    def get_plugin(self, os: str) -> ModuleType | None: ...
    def get_subplugin(self, os: str, subplugin_dotted_name: str) -> ModuleType | None: ...
    def populate_builtin_plugins(self) -> None:
        """Register all built-in os-level plugins and their subplugins."""
    def discover_external_plugins(self) -> None:
        """Register the plugins advertised as entry points of ENTRYPOINT_GROUP (and, with a
        DeprecationWarning, of DEPRECATED_ENTRYPOINT_GROUP) and every sub-plugin package below them."""
