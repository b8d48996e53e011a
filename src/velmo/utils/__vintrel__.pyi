"""Importing this module enables legacy imports: the legacy module names that installed packages
advertise import as their current modules."""
import warnings as warnings
from collections.abc import Mapping as Mapping
from types import ModuleType

from .import_utils import LegacyImporter as LegacyImporter
from .import_utils import on_import as on_import

pkg_resources: ModuleType
LEGACY_IMPORT_ENTRYPOINT: str

def _initialize() -> None: ...
