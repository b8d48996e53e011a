"""Stand-in for the framework's ``velmo.datastructures.logic`` (only ``BaseLogic``)."""


class BaseLogic:
    """Base of the framework's logic objects (And, Or, Not): called with one value, a logic
    object answers whether the value satisfies it; only the truth of the answer counts."""

    def __init__(self, *things):
        self.things = things

    def __call__(self, value):
        raise NotImplementedError
