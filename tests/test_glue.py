"""The shared C++ layer as Python code meets it, with hostile but legal code at work: the package's
own generator type. Each case is reached through a public class or function of the package."""
import copy

import pytest

from velmo.utils.strings import wrap_split


# --- the generator type -----------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda G, g: G(),
    lambda G, g: G.__new__(G),
    lambda G, g: object.__new__(G),
    lambda G, g: copy.copy(g),
    lambda G, g: type("Sub", (G,), {})(),
], ids=["call", "__new__", "object.__new__", "copy", "subclass"])
def test_generator_type_makes_no_instance_of_itself(make):
    # As Python's generators come only from generator functions: an instance without a body
    # would have nothing to run.
    g = wrap_split("a.b.c", width=2)
    with pytest.raises(TypeError):
        make(type(g), g)
    assert list(g) == ["a.", "b.", "c"]
