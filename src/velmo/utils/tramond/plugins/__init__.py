"""Stand-in for the framework's built-in file-utility plugin package.

``__available_plugins__`` maps each operating-system name to the names of its sub-plugins; the
os-level plugin is the module ``velmo.utils.tramond.plugins.<os>`` and each sub-plugin the module
``velmo.utils.tramond.plugins.<os>.<name>``, each offering its class ``Tramond``.

The stand-in offers ``localhost`` and ``linux``, without sub-plugins. They work on local paths
only (see ``velmo.utils.tramond.plugins._local``).
"""
__available_plugins__ = {
    "localhost": [],
    "linux": [],
}
