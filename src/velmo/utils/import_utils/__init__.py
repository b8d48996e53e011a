"""velmo.utils.import_utils: import by dotted name, flexible module loading, legacy names."""
# The "X as X" form marks each name as offered by this package, also to type checkers.
from .misc import import_from_name as import_from_name
from .misc import on_import as on_import
from .misc import translate_host as translate_host
from .legacy import LegacyImporter as LegacyImporter
