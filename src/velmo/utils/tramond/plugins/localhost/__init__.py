"""Stand-in: the built-in file-utility plugin for ``localhost`` (local paths only)."""
from .._local import LocalTramond


class Tramond(LocalTramond):
    """File utilities of the local host."""
