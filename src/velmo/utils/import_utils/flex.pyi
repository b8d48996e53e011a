"""Loading modules from names, module objects and source files."""
import logging
from types import ModuleType
from typing import Any

logger: logging.Logger

class FlexImporter:
    module_prefix: str
    def __init__(self, module_prefix: str = "") -> None: ...
    def load(self, obj: Any) -> ModuleType: ...
    def load_module_from_file(self, target: str) -> ModuleType: ...
