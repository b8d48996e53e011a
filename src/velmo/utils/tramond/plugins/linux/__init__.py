"""Stand-in: the built-in file-utility plugin for ``linux`` (local paths only)."""
from .._local import LocalTramond


class Tramond(LocalTramond):
    """File utilities of a Linux host, for its local paths."""
