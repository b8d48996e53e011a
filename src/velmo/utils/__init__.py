"""velmo.utils: the framework's utilities.

Submodules are imported on demand; importing this package loads none of them.
"""


def __getattr__(name):
    # TramondBase is offered as Tramond; its module loads at the first use of the name.
    if name == "Tramond":
        from .tramond.bases.tramond import TramondBase

        return TramondBase
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
