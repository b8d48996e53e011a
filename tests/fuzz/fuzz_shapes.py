"""Fault shapes for explicit examples: values built afresh for every run (the entries change
their inputs) and shown by name (a 5000-level structure cannot be printed)."""


class Shape:
    def __init__(self, name, build):
        self.name, self.build = name, build

    def __repr__(self):
        return self.name


def real(value):
    """The value an example stands for: a Shape is built now, anything else is itself."""
    return value.build() if isinstance(value, Shape) else value
