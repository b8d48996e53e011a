"""velmo.utils: the framework's utilities.

Submodules are imported on demand; importing this package loads none of them.
"""
