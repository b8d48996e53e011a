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


def nested(depth, leaf, key="a"):
    """`leaf` under `depth` levels of one-key mappings."""
    data = leaf
    for _ in range(depth):
        data = {key: data}
    return data


def containing_itself(kind=dict, key="a"):
    """A mapping (under `key`) or a list that holds itself."""
    data = kind()
    if kind is dict:
        data[key] = data
    else:
        data.append(data)
    return data


class Hostile:
    """A value whose equality, hashing, truth and text form all fail."""

    def __eq__(self, other):
        raise RuntimeError("hostile __eq__")

    def __hash__(self):
        raise RuntimeError("hostile __hash__")

    def __bool__(self):
        raise RuntimeError("hostile __bool__")

    def __str__(self):
        raise RuntimeError("hostile __str__")

    def __repr__(self):
        return "Hostile()"
