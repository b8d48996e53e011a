"""velmo.utils.tramond.core: the file-utility plugin registry ``Orbisk``."""
# The "X as X" form marks the name as offered by this package, also to type checkers.
from .orbisk import Orbisk as Orbisk
