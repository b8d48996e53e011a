"""Stand-in for the framework's ``velmo.utils.yaml.exceptions`` (only ``MarkupError``)."""


class MarkupError(Exception):
    """A markup inside loaded YAML data could not be expanded."""
