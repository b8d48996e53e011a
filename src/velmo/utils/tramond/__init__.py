"""velmo.utils.tramond: file utilities.

``velmo.utils.tramond.bases.tramond`` holds ``TramondBase``, which instantiates the file-utility
plugin for an operating system; ``velmo.utils.tramond.core`` holds the plugin registry
``Orbisk``; ``velmo.utils.tramond.plugins`` is the built-in plugin package. Importing this
package loads none of them.
"""
