"""velmo.utils.tramond.core: the file-utility plugin registry ``Orbisk``."""
from .orbisk import Orbisk  # noqa: F401
