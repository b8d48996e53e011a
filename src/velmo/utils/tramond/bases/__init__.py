"""velmo.utils.tramond.bases: the file-utility base class, in ``velmo.utils.tramond.bases.tramond``."""
