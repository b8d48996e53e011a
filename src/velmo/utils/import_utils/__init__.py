"""velmo.utils.import_utils: import by dotted name, flexible module loading, legacy names."""
from .misc import import_from_name, on_import, translate_host  # noqa: F401
from .legacy import LegacyImporter  # noqa: F401
