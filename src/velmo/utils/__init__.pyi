"""velmo.utils: the framework's utilities.

Submodules are imported on demand; importing this package loads none of them.
"""
from .tramond.bases.tramond import TramondBase

# Offered by the package's module-level __getattr__, which imports the class at its first use.
Tramond = TramondBase
