"""Stand-in: what the built-in ``localhost`` and ``linux`` plugins share: ``stat`` of a local
path (a plain path or a ``file:`` URL). The other file operations are left to the real plugins."""
import os
from urllib.parse import urlparse

from velmo.utils.tramond.bases.tramond import TramondBase


class LocalTramond(TramondBase):
    """File utilities that reach local paths only."""

    def stat(self, target, timeout_seconds, *args, **kwargs):
        """The ``os.stat`` result of the local file *target*; a remote URL is refused."""
        if not self.is_local(target):
            raise Exception("{} handles local files only, not {}.".format(type(self).__module__, target))
        parsed = urlparse(target)
        return os.stat(parsed.path if parsed.scheme == "file" else target)
